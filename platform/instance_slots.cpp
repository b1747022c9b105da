#include "platform/instance_slots.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

thread_local DWORD lastError = 0;

// Open handles, so that a stray or repeated CloseHandle does no harm. Built on first use, so
// that a named mutex may be created during static initialisation.
struct OpenHandles {
    std::mutex mutex;
    std::set<HANDLE> handles;
};
OpenHandles& Handles() {
    static OpenHandles handles;
    return handles;
}

struct NamedMutex {
    int fd;
};

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

// A directory that this user owns and that is not a link.
bool IsOwnDirectory(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

bool IsAbsoluteSetting(const char* value) {
    return value != nullptr && value[0] == '/';
}

std::string HexName(LPCSTR name) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// Longest name kept: its lock file name stays well below the file system's limit.
constexpr std::size_t kMaxNameLength = 100;

}  // namespace

std::string vkt3::ChooseRuntimeDirectory(const char* xdg, const char* tmpBase) {
    if (IsAbsoluteSetting(xdg) && IsOwnDirectory(xdg) && access(xdg, W_OK | X_OK) == 0) {
        return xdg;
    }
    if (tmpBase == nullptr) return {};
    const std::string dir = std::string(tmpBase) + "/vkt3-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (!IsOwnDirectory(dir)) return {};
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) return {};
    // Nobody else may see or plant lock files here.
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

std::string vkt3::NamedMutexPath(LPCSTR name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > kMaxNameLength) return {};
    const std::string dir = vkt3::ChooseRuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"), "/tmp");
    if (dir.empty()) return {};
    return dir + "/vkt3-mutex-" + HexName(name) + ".lock";
}

HANDLE CreateMutexA(void* /*securityAttributes*/, BOOL /*initialOwner*/, LPCSTR name) {
    // Unnamed mutexes are not used by this program.
    if (name == nullptr || name[0] == '\0') {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (std::strlen(name) > kMaxNameLength) {
        lastError = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    const std::string path = vkt3::NamedMutexPath(name);
    if (path.empty()) {
        lastError = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        lastError = ErrorFromErrno(errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    DWORD result = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            const DWORD error = ErrorFromErrno(errno);
            close(fd);
            lastError = error;
            return nullptr;
        }
        // Someone holds the name: the caller gets a handle to close, as with an existing mutex.
        close(fd);
        result = ERROR_ALREADY_EXISTS;
    }
    auto* handle = new NamedMutex{result == 0 ? fd : -1};
    {
        OpenHandles& open = Handles();
        std::lock_guard<std::mutex> lock(open.mutex);
        open.handles.insert(handle);
    }
    lastError = result;
    return handle;
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    {
        OpenHandles& open = Handles();
        std::lock_guard<std::mutex> lock(open.mutex);
        if (open.handles.erase(handle) == 0) {
            lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
    }
    auto* named = static_cast<NamedMutex*>(handle);
    if (named->fd >= 0) close(named->fd);
    delete named;
    return TRUE;
}

#endif
