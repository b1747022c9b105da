#include "tests/support/updater_harness.h"

#include "platform/time_scale.h"
#include "platform/virtual_bus.h"
#include "protocol/device_link.h"
#include "protocol/messages.h"
#include "update/firmware_image.h"

namespace vkt3 {
CUpdaterHarness::CUpdaterHarness(HarnessOptions options) : device(options.device) {
    VirtualBus().ResetForTest();
    ResetProtocolStateForTest();
    {
        std::lock_guard<std::mutex> guard(readLock);
        readLength = 0;
    }
    SetTimeScaleForTest(options.timeScale);
    SetCurrentHost(&host);
    startFlash = device.ReadFlash(0, kFlashSize);
    if (options.plugDevice) {
        plugged = std::make_unique<CBusDevice>(device);
    }
}

CUpdaterHarness::~CUpdaterHarness() {
    if (IsOpen()) {
        Close();
    }
    plugged.reset();
    VirtualBus().ResetForTest();
    SetCurrentHost(nullptr);
    SetTimeScaleForTest(1.0);
}

void CUpdaterHarness::Open() {
    std::atomic<CRv3UpdatorDlg*> created{nullptr};
    windowThread = std::thread([this, &created] {
        CRv3UpdatorDlg window(nullptr);
        dialog = &window;
        created = &window;
        window.DoModal();
        dialog = nullptr;
    });
    host.WaitUntil([&] { return created.load() != nullptr && host.IsShown(); }, 10s);
}

bool CUpdaterHarness::Close(std::chrono::milliseconds timeout) {
    host.Close();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (host.TopLayoutId() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const bool closed = host.TopLayoutId() == 0;
    windowThread.join();
    return closed;
}

void CUpdaterHarness::Click(int controlId) {
    host.Click(controlId);
    host.WaitIdle(10s);
}

bool CUpdaterHarness::WaitForRunEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        CRv3UpdatorDlg* window = dialog;
        if (window == nullptr || (window->busy.load() == 0 && !window->WorkerRunning())) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

bool CUpdaterHarness::WaitForStatus(const std::string& text, std::chrono::milliseconds timeout) {
    return host.WaitUntil([&] { return host.Text(kStatusLine) == text; }, timeout);
}

std::vector<HeadlessEvent> CUpdaterHarness::Boxes() const {
    std::vector<HeadlessEvent> boxes;
    for (const HeadlessEvent& event : host.Events()) {
        if (event.kind == HeadlessEvent::Kind::kMessageBox) {
            boxes.push_back(event);
        }
    }
    return boxes;
}

std::vector<std::string> CUpdaterHarness::History(int controlId) const {
    return host.TextHistory(103, controlId);
}

std::vector<std::vector<std::uint8_t>> CUpdaterHarness::Received(MessageKind kind) const {
    std::vector<std::vector<std::uint8_t>> messages;
    for (const LogEntry& entry : device.Log().Filter(Direction::kToDevice, kind)) {
        messages.push_back(entry.bytes);
    }
    return messages;
}

bool CUpdaterHarness::FlashHoldsNewMainOnly() const {
    const std::optional<FirmwareImage> image = LocateImage(143);
    std::vector<std::uint8_t> expected = startFlash;
    std::copy(image->bytes, image->bytes + image->size, expected.begin() + 0x140000);
    return device.ReadFlash(0, kFlashSize) == expected;
}

}  // namespace vkt3
