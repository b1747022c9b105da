#include "tools/vkt3_cli/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace vkt3 {
namespace {

// The file that `path` names: the end of a chain of links, so that the rename replaces the
// file the link points to and keeps the link.
std::string ResolveLinks(const std::string& path) {
    std::error_code error;
    std::filesystem::path resolved = path;
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(resolved, error); ++hops) {
        const std::filesystem::path target = std::filesystem::read_symlink(resolved, error);
        if (error) break;
        resolved = target.is_absolute() ? target : resolved.parent_path() / target;
    }
    return resolved.string();
}

}  // namespace

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int ReplaceFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                std::string& what) {
    const std::filesystem::path target = ResolveLinks(path);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        what = "cannot write " + path;
        errno = EISDIR;
        return -1;
    }
    if (exists && !S_ISREG(old.st_mode)) {
        // A device or a pipe cannot be replaced; it is written as it is.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            what = "cannot open " + path;
            return -1;
        }
        bool done = WriteAll(fd, bytes, size);
        const int error = errno;
        done = ::close(fd) == 0 && done;
        if (!done) {
            what = "writing " + path + " failed";
            errno = error != 0 ? error : errno;
            return -1;
        }
        return 0;
    }
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // A short name of its own, so that it fits wherever the file's own name fits (names up to
    // the folder's limit, 255 bytes on most).
    std::string temporary = (folder / ".vkt3-cli.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        what = "cannot create a file in " + folder.string();
        return -1;
    }
    // The new file gets the old one's permissions, or those of a new file.
    mode_t mode = 0;
    if (exists) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Past a file size limit the write fails with EFBIG instead of ending the process, so
    // that the temporary file is removed.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    bool done = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes, size) && ::fsync(fd) == 0;
    int error = errno;
    ::sigaction(SIGXFSZ, &previous, nullptr);
    done = ::close(fd) == 0 && done;
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
        done = false;
        error = errno;
        what = "cannot replace " + path;
    } else if (!done) {
        error = error != 0 ? error : errno;
        what = "writing " + path + " failed";
    }
    if (!done) {
        ::unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace vkt3
