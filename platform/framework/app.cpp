/*
 * Keeps the one application object in an atomic pointer that the constructor sets and the
 * destructor clears, and runs it through RunApplication with a host made current for the run.
 * Icons come from a fixed list of ids: on Windows through the system's icon calls, elsewhere as
 * pointers into that list, and IconResourceId maps either kind of handle back to its id. The
 * application's name falls back to the executable's file name without its directory and extension.
 */
#include "platform/framework/app.h"

#include <atomic>

#include "platform/framework/host.h"
#include "platform/framework/message_box.h"
#include "resources/resource_ids.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace {

std::atomic<CWinApp*> theApp{nullptr};

// Icon handles stand for the icon resources that the program has.
struct IconResource {
    int id;
};
const IconResource kIcons[] = {{vkt3::kAppIconId}};

std::string ExecutableBaseName() {
    std::string path;
#ifdef _WIN32
    char buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH) path.assign(buffer, length);
#else
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) path.assign(buffer, static_cast<std::size_t>(length));
#endif
    // With no separator, find_last_of gives npos and npos + 1 wraps to 0, so the whole text is
    // kept; a path that could not be read gives an empty name.
    std::string name = path.substr(path.find_last_of("/\\") + 1);
    const std::size_t dot = name.find_last_of('.');
    // A leading dot is not an extension: ".cfg" stays whole, while "tool.exe" becomes "tool".
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

}  // namespace

CWinApp::CWinApp(LPCSTR givenAppName)
    : appName(givenAppName != nullptr ? givenAppName : ExecutableBaseName()) {
    theApp.store(this);
}

CWinApp::~CWinApp() {
    CWinApp* self = this;
    // Clears the pointer only while it still names this object, so destroying an older object does
    // not unset a newer one.
    theApp.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::Run() {
    return ExitInstance();
}

int CWinApp::ExitInstance() {
    return 0;
}

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() {
    return theApp.load();
}

int RunApplication(CWinApp& app, vkt3::CHost& host) {
    vkt3::CHost* const previous = vkt3::CurrentHost();
    vkt3::SetCurrentHost(&host);
    // A failed InitInstance still runs ExitInstance and returns its code; the default Run also
    // ends in ExitInstance.
    const int code = app.InitInstance() ? app.Run() : app.ExitInstance();
    // The previous host comes back, so a nested or test run leaves the current host as it found
    // it.
    vkt3::SetCurrentHost(previous);
    return code;
}

void AfxEnableControlContainer() {}

#ifdef _WIN32
// The system's icons from the executable's resources: the handle is shared and stays valid for
// the life of the process.
HICON CWinApp::LoadIcon(UINT id) const {
    return ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id));
}

int IconResourceId(HICON icon) {
    for (const IconResource& known : kIcons) {
        // A null icon never matches, so it gives 0; the comparison holds because the system hands
        // back the same shared handle each time.
        if (icon != nullptr &&
            icon == ::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(known.id))) {
            return known.id;
        }
    }
    return 0;
}
#else
HICON CWinApp::LoadIcon(UINT id) const {
    for (const IconResource& icon : kIcons) {
        if (icon.id == static_cast<int>(id)) {
            // The handle is the address of the list entry, which IconResourceId compares against.
            return const_cast<IconResource*>(&icon);
        }
    }
    return nullptr;
}

int IconResourceId(HICON icon) {
    for (const IconResource& known : kIcons) {
        if (icon == &known) return known.id;
    }
    return 0;
}
#endif

std::string AfxGetAppName() {
    if (const CWinApp* app = AfxGetApp()) return app->AppName();
    return ExecutableBaseName();
}
