/*
 * Builds the port engine over an RtMidi transport for the ALSA sequencer or JACK, picking the
 * system from the requested API and, under kAuto, falling back from ALSA to JACK.
 */
#include "platform/midi/rtmidi/system_midi.h"

#include "platform/midi/engine.h"
#include "platform/midi/rtmidi/transport.h"

namespace vkt3 {

namespace {

std::unique_ptr<CMidiDriver> OverSystem(RtMidiSystem system, const std::string& clientName,
                                        std::string* why) {
    std::unique_ptr<CMidiTransport> transport = OpenRtMidiTransport(system, clientName, why);
    if (transport == nullptr) {
        return nullptr;
    }
    return std::make_unique<CMidiPortEngine>(std::move(transport));
}

}  // namespace

std::unique_ptr<CMidiDriver> CreateSystemMidiDriver(SystemMidiApi api,
                                                    const std::string& clientName,
                                                    std::string* why) {
    std::string alsaWhy;
    // kAuto and kAlsa try the ALSA sequencer first; only kAlsa stops there when it fails.
    if (api != SystemMidiApi::kJack) {
        if (auto driver = OverSystem(RtMidiSystem::kAlsa, clientName, &alsaWhy)) {
            return driver;
        }
        if (api == SystemMidiApi::kAlsa) {
            if (why != nullptr) *why = alsaWhy;
            return nullptr;
        }
    }
    std::string jackWhy;
    if (auto driver = OverSystem(RtMidiSystem::kJack, clientName, &jackWhy)) {
        return driver;
    }
    if (why != nullptr) {
        *why = api == SystemMidiApi::kJack ? jackWhy : alsaWhy + ", and " + jackWhy;
    }
    return nullptr;
}

bool ParseSystemMidiApi(const std::string& text, SystemMidiApi* api) {
    SystemMidiApi parsed = SystemMidiApi::kAuto;
    if (text == "alsa") {
        parsed = SystemMidiApi::kAlsa;
    } else if (text == "jack") {
        parsed = SystemMidiApi::kJack;
    } else if (text != "auto") {
        return false;
    }
    // A null `api` only checks the text.
    if (api != nullptr) *api = parsed;
    return true;
}

}  // namespace vkt3
