/*
 * Runs a program as a child process with standard output and standard error sent to /dev/null and
 * the named environment variables removed. It then waits for the child and records whether it
 * started, its exit status, the wall-clock seconds and its peak resident memory from wait4's
 * resource usage.
 */
#include "bench/peak_memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace vkt3 {

ChildRun RunChild(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& unset) {
    ChildRun run;
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argvText) {
        // These pointers point into argvText, which has to stay alive until posix_spawn has been
        // called.
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        // A variable's name is the text before '='; for example, HOME=x has the name HOME and is
        // dropped when unset lists HOME.
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(unset.begin(), unset.end(), name) == unset.end()) {
            envp.push_back(*variable);
        }
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno; on failure, started stays
    // false and the other fields keep their defaults.
    if (spawned != 0) {
        return run;
    }
    run.started = true;
    int status = 0;
    rusage usage{};
    pid_t waited = 0;
    do {
        // A wait cut short by a signal is retried, so the child's status and usage are not lost.
        waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited == child) {
        // A child ended by a signal, rather than by exiting, gets exit status -1.
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.maxResidentKiB = usage.ru_maxrss;  // KiB on Linux
    }
    return run;
}

}  // namespace vkt3
