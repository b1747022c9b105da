// Named mutexes, which the application uses to claim one of its instance slots. On Windows
// these are the system's calls. Elsewhere each name is a lock file in a per-user runtime
// directory, held with flock: creating it is atomic across processes, and the system lets go
// of it when the holding process ends, also by a crash.
//
// Runtime directory: $XDG_RUNTIME_DIR when it is a directory of this user, else
// /tmp/vkt3-<uid>, created 0700 and used only when it is this user's own directory and not a
// link. (Tests give each run a folder of its own through XDG_RUNTIME_DIR.)
#pragma once

#include <string>

#include "platform/win32_types.h"

#ifndef _WIN32
// Returns a handle, or null when the lock cannot be made. When another holder has the name
// already, the handle is not null and GetLastError() returns ERROR_ALREADY_EXISTS; close it
// with CloseHandle. The name is held until the handle is closed or the process ends.
HANDLE CreateMutexA(void* securityAttributes, BOOL initialOwner, LPCSTR name);
// The last error of the calling thread (set by CreateMutexA).
DWORD GetLastError();
void SetLastError(DWORD error);
BOOL CloseHandle(HANDLE handle);

constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

namespace vkt3 {

// The runtime directory chosen from these settings, or empty when none is usable. `xdg` may be
// null; `tmpBase` is the folder that holds vkt3-<uid>.
std::string ChooseRuntimeDirectory(const char* xdg, const char* tmpBase);
// The lock file for a mutex name in the current runtime directory; empty when there is none.
std::string NamedMutexPath(LPCSTR name);

}  // namespace vkt3
#endif
