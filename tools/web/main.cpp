// The updater as a web page: the same application on the page's host, talking to the device
// through the browser's Web MIDI, or to the emulated device on the in-page bus.
//
//   vkt3_updater [--emulated [--instant] | --emulated-cable]
//
// The page passes the arguments (page/page.js): --emulated when "Try it with the emulated
// device" is on; --instant makes that device answer at once instead of at the speed of a USB
// MIDI link. --emulated-cable keeps Web MIDI and offers the emulated device to the page at the
// end of a cable (vkt3Page.cable), for a MIDI access object of the page's own to carry.
// Runs on a worker thread of its own, so the window's thread may wait.
#include <emscripten.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/rv3_updator_app.h"
#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "hosts/web/web_host.h"
#include "platform/midi/virtual/transport.h"
#include "platform/midi/webmidi/transport.h"
#include "resources/firmware_catalog.h"
#include "tools/session/updater_session.h"
#include "update/component_table.h"
#include "update/run_record.h"

// The JavaScript inside EM_ASM names its arguments $0, $1, ...
#pragma clang diagnostic ignored "-Wdollar-in-identifier-extension"

namespace {

// The emulated device while the program runs in that mode; read by the page's check.
std::atomic<vkt3::CEmulatedDevice*> emulatedDevice{nullptr};
std::atomic<vkt3::CUpdaterSession*> currentSession{nullptr};

constexpr std::int32_t kChunk = 64 * 1024;

// FNV-1a over the whole flash, as 16 hex digits.
std::string FlashDigest(const vkt3::CEmulatedDevice& device) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (std::int32_t address = 0; address < vkt3::kFlashSize; address += kChunk) {
        for (const std::uint8_t byte : device.ReadFlash(address, kChunk)) {
            hash = (hash ^ byte) * 0x100000001B3ULL;
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A run's record as the page reads it.
std::string RunRecordJson(const vkt3::RunRecord& run) {
    using vkt3::JsonString;
    std::string json = "{\"number\":" + std::to_string(run.number) +
                       ",\"kind\":" + JsonString(vkt3::RunKindName(run.kind)) +
                       ",\"outcome\":" + JsonString(vkt3::RunOutcomeName(run.outcome)) +
                       ",\"failure\":" + JsonString(vkt3::FailureKindName(run.failure)) +
                       ",\"timeout\":" + std::to_string(run.timeout) +
                       ",\"textId\":" + std::to_string(run.textId) +
                       ",\"step\":" + JsonString(vkt3::RunStepName(run.step)) +
                       ",\"request\":" + std::to_string(run.request) +
                       ",\"requests\":" + std::to_string(run.requests) +
                       ",\"tries\":" + std::to_string(run.tries) + ",\"versions\":[";
    for (int i = 0; i < vkt3::kComponentCount; ++i) {
        const vkt3::ComponentVersions& versions = run.versions[i];
        json += std::string(i == 0 ? "" : ",") + "{\"device\":" + JsonString(versions.device) +
                ",\"carried\":" + JsonString(versions.carried) +
                ",\"planned\":" + (versions.planned ? "true" : "false") + "}";
    }
    json += "],\"counts\":{";
    for (int step = 0; step < vkt3::kRunStepCount; ++step) {
        json += std::string(step == 0 ? "" : ",") +
                JsonString(vkt3::RunStepName(static_cast<vkt3::RunStep>(step))) +
                ":{\"resends\":" + std::to_string(run.counts[step].resends) +
                ",\"failedReplies\":" + std::to_string(run.counts[step].failedReplies) + "}";
    }
    return json + "}}";
}

void TellPageEnded(int status) {
    MAIN_THREAD_ASYNC_EM_ASM(
        {
            if (globalThis.vkt3Page) globalThis.vkt3Page.fromProgram("ended", $0, "{}");
        },
        status);
}

}  // namespace

// The emulated device's flash as JSON: its digest and, per component, its version tag and
// whether the component's image lies there. Null when no emulated device is plugged in. The
// caller frees the text.
extern "C" EMSCRIPTEN_KEEPALIVE char* vkt3_web_emulated_flash() {
    const vkt3::CEmulatedDevice* device = emulatedDevice.load();
    if (device == nullptr) return nullptr;
    std::string json = "{\"digest\":\"" + FlashDigest(*device) + "\",\"components\":[";
    for (int i = 0; i < vkt3::kComponentCount; ++i) {
        const vkt3::ComponentRow& row = vkt3::ComponentTable[i];
        std::int32_t size = 0;
        for (const vkt3::FirmwareImageInfo& image : vkt3::kFirmwareCatalog) {
            if (image.imageId == row.imageId) size = image.size;
        }
        const std::int32_t start = vkt3::ComponentRegionStart(row, size);
        json +=
            std::string(i == 0 ? "" : ",") + "{\"tag\":" + vkt3::JsonString(device->ReadTag(i)) +
            ",\"holdsImage\":" + (device->HoldsImage(row.imageId, start) ? "true" : "false") + "}";
    }
    json += "]}";
    return strdup(json.c_str());
}

// The host side of the emulated device's ports on the in-page bus, carried to the page.
class CEmulatedCable final : public vkt3::CMidiOutputEvents, public vkt3::CMidiInputEvents {
  public:
    explicit CEmulatedCable(vkt3::CVirtualBus& bus) {
        const int device = vkt3::CBusDevice::kDevicePort;
        const auto find = [&bus](vkt3::MidiDirection direction, const std::string& wanted) {
            std::string name;
            for (UINT i = 0; i < bus.PortCount(direction); ++i) {
                if (bus.PortName(direction, i, name) && name == wanted) return i;
            }
            return UINT(~0u);
        };
        bus.OpenOutput(find(vkt3::MidiDirection::kOutput, vkt3::DeviceOutputPortNames(1)[device]),
                       *this, output);
        bus.OpenInput(find(vkt3::MidiDirection::kInput, vkt3::DeviceInputPortNames(1)[device]),
                      *this, input);
    }
    ~CEmulatedCable() override {
        current = nullptr;
        input.reset();
        output.reset();
    }

    void Send(const std::uint8_t* bytes, std::size_t length) {
        bool done = false;
        if (output != nullptr) output->Send(0, bytes, length, done);
    }

    // CMidiOutputEvents, CMidiInputEvents
    void SendDone(std::uint64_t /*token*/) override {}
    void Withdrawn() override {}
    void Received(const std::uint8_t* bytes, std::size_t length) override {
        auto* copy = static_cast<std::uint8_t*>(std::malloc(length));
        if (copy == nullptr) return;
        std::memcpy(copy, bytes, length);
        MAIN_THREAD_ASYNC_EM_ASM(
            {
                const bytes = HEAPU8.slice($0, $0 + $1);
                _free($0);
                if (globalThis.vkt3Page) globalThis.vkt3Page.cableReceived(bytes);
            },
            copy, length);
    }

    static inline std::atomic<CEmulatedCable*> current{nullptr};

  private:
    std::unique_ptr<vkt3::CMidiOutputPort> output;
    std::unique_ptr<vkt3::CMidiInputPort> input;
};

// What the page's MIDI access object sends down the cable to the emulated device.
extern "C" EMSCRIPTEN_KEEPALIVE void vkt3_web_cable_send(const std::uint8_t* bytes, int length) {
    if (CEmulatedCable* cable = CEmulatedCable::current.load()) {
        cable->Send(bytes, static_cast<std::size_t>(length));
    }
}

// How the window's latest run ended (RunRecordJson), or null before the first run. The caller
// frees the text.
extern "C" EMSCRIPTEN_KEEPALIVE char* vkt3_web_last_run() {
    const vkt3::CUpdaterSession* session = currentSession.load();
    const std::optional<vkt3::RunRecord> run =
        session != nullptr ? session->LastRun() : std::nullopt;
    if (!run || run->number == 0) return nullptr;
    return strdup(RunRecordJson(*run).c_str());
}

// 1 while an update or a version check is under way, so that the page can ask before it
// is left.
extern "C" EMSCRIPTEN_KEEPALIVE int vkt3_web_run_under_way() {
    const vkt3::CUpdaterSession* session = currentSession.load();
    return session != nullptr && session->RunUnderWay() ? 1 : 0;
}

int main(int argc, char** argv) {
    bool emulated = false;
    bool instant = false;
    bool cable = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--emulated") emulated = true;
        if (argument == "--instant") instant = true;
        if (argument == "--emulated-cable") cable = true;
    }

    vkt3::DeviceOptions options;
    if (!instant) options.timing = vkt3::kUsbTiming;
    // An older main firmware on the device, so the version report shows the update's effect.
    options.components[vkt3::kMainComponent].tag = std::string(vkt3::kOlderMainTag);

    vkt3::CWebHost host;
    vkt3::CRv3UpdatorApp app;
    vkt3::SessionOptions session;
    std::unique_ptr<vkt3::CEmulatedDevice> device;
    std::unique_ptr<vkt3::CBusDevice> plugged;
    std::unique_ptr<CEmulatedCable> emulatedCable;
    std::unique_ptr<vkt3::CMidiDriver> midi;
    if (emulated || cable) device = std::make_unique<vkt3::CEmulatedDevice>(options);
    if (emulated) {
        // Plugged into the in-page bus when the window is created.
        session.device = device.get();
        vkt3::SetMidiDriver(&vkt3::VirtualBusDriver());
    } else {
        if (cable) {
            plugged = std::make_unique<vkt3::CBusDevice>(*device);
            emulatedCable = std::make_unique<CEmulatedCable>(vkt3::VirtualBus());
            CEmulatedCable::current = emulatedCable.get();
        }
        midi = vkt3::CreateWebMidiDriver();
        vkt3::SetMidiDriver(midi.get());
    }
    emulatedDevice = device.get();
    int status = 0;
    {
        vkt3::CUpdaterSession run(app, host, session);
        currentSession = &run;
        status = run.Run();
        currentSession = nullptr;
    }
    vkt3::SetMidiDriver(nullptr);
    emulatedDevice = nullptr;
    TellPageEnded(status);
    return status;
}
