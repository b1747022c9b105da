// vkt3-updater.exe: the updater on the Windows desktop, talking to the device through WinMM.
#include <windows.h>

#include "app/rv3_updator_app.h"
#include "hosts/win32/win32_host.h"

// The application object lives with the process's other globals, as the framework expects.
vkt3::CRv3UpdatorApp theApp;

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    vkt3::CWin32Host host;
    return RunApplication(theApp, host);
}
