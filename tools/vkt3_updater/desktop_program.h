// What both desktop programs do: start Qt, run the updater application on the Qt host, end.
#pragma once

#include <functional>

#include "tools/vkt3_updater/desktop_host.h"

namespace vkt3 {

class CRv3UpdatorApp;

struct DesktopRun {
    // Before the application starts, on the GUI thread: the host to prepare.
    std::function<void(CDesktopHost& host, CRv3UpdatorApp& app)> prepare;
    // Runs the application on the GUI thread and returns what it returned; when not set,
    // RunApplication.
    std::function<int(CDesktopHost& host, CRv3UpdatorApp& app)> run;
    // After the application has ended: the program's exit status, from what happened.
    std::function<int(int applicationStatus)> finish;
};

// Takes no arguments of the command line: only argv[0] goes to Qt.
int RunDesktopProgram(char* programPath, const DesktopRun& run);

}  // namespace vkt3
