// The application object: one per program, started by RunApplication with the host that
// draws its windows.
#pragma once

#include <string>

#include "platform/framework/types.h"
#include "platform/framework/wnd.h"

// The standard Help command.
constexpr UINT ID_HELP = 0xE146;

namespace vkt3 {
class CHost;
}

class CWinApp : public CCmdTarget {
  public:
    // No name: the executable's base name.
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;

    // The start-up hook; FALSE ends the application at once.
    virtual BOOL InitInstance();
    // Runs after a successful InitInstance; there is no message loop of the application's own.
    virtual int Run();
    virtual int ExitInstance();

    // The handle of icon resource `id`, or null when the program has no such icon.
    HICON LoadIcon(UINT id) const;
    LPCSTR AppName() const { return appName.c_str(); }

    // The framework's default Help handler. There is no help file, so it does nothing.
    void OnHelp();

    CWnd* m_pMainWnd = nullptr;

  private:
    std::string appName;
};

// The application object, or null when none exists.
CWinApp* AfxGetApp();

// Runs `app` with `host`: InitInstance, then Run or ExitInstance. Returns the exit code.
int RunApplication(CWinApp& app, vkt3::CHost& host);

// Hosting of embedded controls; no window of this program holds one, so nothing to prepare.
void AfxEnableControlContainer();

// The icon resource id behind an HICON from LoadIcon; 0 for anything else. For hosts.
int IconResourceId(HICON icon);
