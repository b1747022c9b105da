// The updater window on the headless host, talking over the virtual bus to an emulated device:
// the fixture of the end-to-end tests. The window runs on a thread of its own; the test drives
// it through the host and reads what it showed, what the device received and the device's
// flash.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/rv3_updator_dlg.h"
#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "hosts/headless/headless_host.h"

namespace vkt3 {

using namespace std::chrono_literals;

// Control ids of the updater window.
enum UpdaterControl : int {
    kExecute = 1,
    kExit = 2,
    kInputList = 1000,
    kOutputList = 1001,
    kProgress = 1002,
    kStatusLine = 1003,
    kRescan = 1004,
    kStepCounter = 1006,
    kVersionCheck = 1007,
    kDeviceStatus = 1008,
};

struct HarnessOptions {
    DeviceOptions device;
    bool plugDevice = true;  // attach the emulated device to the bus
    // Program time runs this much faster: the shipped time-outs stay, tests wait less.
    double timeScale = 0.02;
};

class CUpdaterHarness {
  public:
    explicit CUpdaterHarness(HarnessOptions options = {});
    ~CUpdaterHarness();  // closes the window if it is open and waits for everything to end

    // Starts the window and waits until it is shown (the start-up box answered by the script).
    void Open();
    // Closes the window with the close box and waits until its thread has ended; false when
    // that took longer than `timeout`.
    bool Close(std::chrono::milliseconds timeout = 10s);
    bool IsOpen() const { return windowThread.joinable(); }

    // Clicks a button and waits until the window has handled the click.
    void Click(int controlId);
    // Waits until no run is under way (busy cleared) and the last worker has ended.
    bool WaitForRunEnd(std::chrono::milliseconds timeout = 60s);
    bool WaitForStatus(const std::string& text, std::chrono::milliseconds timeout = 60s);

    // Message boxes shown so far (opened), in order.
    std::vector<HeadlessEvent> Boxes() const;
    // Texts of the updater window's control, in the order it was given them.
    std::vector<std::string> History(int controlId) const;

    // Messages the device received of one kind, in order.
    std::vector<std::vector<std::uint8_t>> Received(MessageKind kind) const;
    // True when flash holds image 143 in MAIN and every other byte as it started.
    bool FlashHoldsNewMainOnly() const;

    CHeadlessHost host;
    CEmulatedDevice device;
    std::unique_ptr<CBusDevice> plugged;
    CRv3UpdatorDlg* dialog = nullptr;  // valid while the window is open

  private:
    std::vector<std::uint8_t> startFlash;
    std::thread windowThread;
};

}  // namespace vkt3
