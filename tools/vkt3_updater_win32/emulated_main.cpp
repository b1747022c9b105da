// vkt3-updater-emulated.exe: the Windows updater for tests under Wine, where there is no MIDI
// device. The WinMM functions come from the in-process virtual bus, with an emulated device
// that carries an older main firmware attached in the application's instance slot.
//
// Test hooks:
// - VKT3_FLASH_DUMP=FILE: the device's flash (all 4 MiB) is written to FILE when the program
//   ends, so that a test can compare it with the images.
// - VKT3_TIMER_ACCOUNT=FILE: the timer resolution calls are an account of the requests here
//   (platform/timer_periods.h), not WinMM's; FILE is rewritten with it on every change, so that
//   a test sees the period asked for while a run is under way and given back after it.
// - VKT3_EMULATE_NOT_IN_UPDATE_MODE=1: the device is not in update mode, so an update fails.
// - VKT3_EMULATE_TIMING=PROFILE: the device's timing model, as vkt3-cli's --emulate-timing
//   takes it ("usb": a run lasts as long as over a USB MIDI link).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/rv3_updator_app.h"
#include "emulator/emulated_device.h"
#include "emulator/timing_model.h"
#include "hosts/win32/win32_host.h"
#include "platform/midi/virtual/transport.h"
#include "platform/timer_periods.h"
#include "tools/session/updater_session.h"

namespace {

// The value of a test variable; empty when it is not set.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The account as lines: "begins N", "ends N", "refused N", "last PERIOD", and "held" followed
// by each period still held as PERIOD:COUNT. Written beside FILE and moved over it, so that a
// reader never sees half of it.
void WriteAccount(const vkt3::TimerPeriodAccount& account, const std::string& path) {
    const std::string part = path + ".part";
    std::FILE* file = std::fopen(part.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file, "begins %d\nends %d\nrefused %d\nlast %u\nheld", account.begins,
                 account.ends, account.refused, account.lastBegun);
    for (const auto& [period, count] : account.periods) {
        std::fprintf(file, " %u:%d", period, count);
    }
    std::fprintf(file, "\n");
    if (std::fclose(file) == 0) {
        ::MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

bool WriteFlash(const vkt3::CEmulatedDevice& device, const char* path) {
    const std::vector<std::uint8_t> flash = device.ReadFlash(0, vkt3::kFlashSize);
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

vkt3::CRv3UpdatorApp theApp;

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    const std::string account = Variable("VKT3_TIMER_ACCOUNT");
    if (!account.empty()) {
        vkt3::ObserveTimerPeriods(
            [account](const vkt3::TimerPeriodAccount& now) { WriteAccount(now, account); });
        WriteAccount(vkt3::TimerPeriods(), account);
    }

    vkt3::DeviceOptions options;
    options.components[vkt3::kMainComponent].tag = std::string(vkt3::kOlderMainTag);
    options.updateMode = Variable("VKT3_EMULATE_NOT_IN_UPDATE_MODE") != "1";
    const std::string timing = Variable("VKT3_EMULATE_TIMING");
    std::string error;
    if (!timing.empty() && vkt3::ParseTimingProfile(timing, options.timing, error) < 0) {
        std::fprintf(stderr, "VKT3_EMULATE_TIMING: %s\n", error.c_str());
        return 2;
    }
    vkt3::CEmulatedDevice device(options);
    vkt3::SetMidiDriver(&vkt3::VirtualBusDriver());

    vkt3::CWin32Host host;
    vkt3::SessionOptions session;
    session.device = &device;
    const int status = vkt3::CUpdaterSession(theApp, host, session).Run();

    const std::string dump = Variable("VKT3_FLASH_DUMP");
    if (!dump.empty() && !WriteFlash(device, dump.c_str())) return 1;
    return status;
}
