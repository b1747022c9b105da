// vkt3-updater-emulated.exe: the Windows updater for tests under Wine, where there is no MIDI
// device. The WinMM functions come from the in-process virtual bus, with an emulated device
// that carries an older main firmware attached in the application's instance slot.
//
// Test hook: with VKT3_FLASH_DUMP=FILE the device's flash (all 4 MiB) is written to FILE when
// the program ends, so that a test can compare it with the images.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/rv3_updator_app.h"
#include "emulator/emulated_device.h"
#include "hosts/win32/win32_host.h"
#include "tools/session/updater_session.h"

namespace {

constexpr std::int32_t kFlashSize = 4 * 1024 * 1024;

bool WriteFlash(const vkt3::CEmulatedDevice& device, const char* path) {
    const std::vector<std::uint8_t> flash = device.ReadFlash(0, kFlashSize);
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

vkt3::CRv3UpdatorApp theApp;

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    vkt3::DeviceOptions options;
    options.components[vkt3::kMainComponent].tag = std::string(vkt3::kOlderMainTag);
    vkt3::CEmulatedDevice device(options);

    vkt3::CWin32Host host;
    vkt3::SessionOptions session;
    session.device = &device;
    const int status = vkt3::CUpdaterSession(theApp, host, session).Run();

    const char* dump = std::getenv("VKT3_FLASH_DUMP");
    if (dump != nullptr && dump[0] != '\0' && !WriteFlash(device, dump)) return 1;
    return status;
}
