// vkt3-updater-demo: the desktop updater with an emulated KAVO VKT-3 on the in-process virtual
// MIDI bus, for trying the program without a device. The device answers at the speed of a USB
// MIDI link, so the update takes about as long as on real hardware.
//
// Test hook: with VKT3_DEMO_SHOTS=FOLDER the demo runs its screenshot tour (see CDemoTour)
// and ends with status 0 once both pictures are in FOLDER.
#include <QString>
#include <cstdlib>
#include <memory>

#include "app/rv3_updator_app.h"
#include "emulator/emulated_device.h"
#include "platform/midi/virtual/transport.h"
#include "tools/session/updater_session.h"
#include "tools/vkt3_updater/demo_tour.h"
#include "tools/vkt3_updater/desktop_program.h"

int main(int /*argc*/, char** argv) {
    vkt3::DeviceOptions options;
    options.timing = vkt3::kUsbTiming;
    // An older main firmware on the device, so the version report shows the update's effect.
    options.components[vkt3::kMainComponent].tag = std::string(vkt3::kOlderMainTag);
    vkt3::CEmulatedDevice device(options);
    vkt3::SetMidiDriver(&vkt3::VirtualBusDriver());
    std::unique_ptr<vkt3::CUpdaterSession> session;
    std::unique_ptr<vkt3::CDemoTour> tour;
    const char* shots = std::getenv("VKT3_DEMO_SHOTS");

    vkt3::DesktopRun run;
    run.prepare = [&](vkt3::CDesktopHost& host, vkt3::CRv3UpdatorApp& app) {
        vkt3::SessionOptions options;
        options.device = &device;
        session = std::make_unique<vkt3::CUpdaterSession>(app, host, options);
        if (shots != nullptr) {
            tour = std::make_unique<vkt3::CDemoTour>(host, *session, QString::fromLocal8Bit(shots));
            tour->Start();
        }
    };
    run.run = [&](vkt3::CDesktopHost& /*host*/, vkt3::CRv3UpdatorApp& /*app*/) {
        return session->Run();
    };
    // The tour and the session go while the application and Qt are still there.
    run.finish = [&](int status) {
        if (tour != nullptr) status = tour->Succeeded() ? 0 : 1;
        tour.reset();
        session.reset();
        return status;
    };
    return vkt3::RunDesktopProgram(argv[0], run);
}
