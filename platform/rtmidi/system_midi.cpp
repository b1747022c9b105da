/*
 * Opens a system MIDI backend through RtMidi and parses the name of the API to use. Under kAuto,
 * ALSA is tried first and JACK only if ALSA fails. If both fail, the two failure texts are joined
 * into one reason.
 */
#include "platform/rtmidi/system_midi.h"

#include "platform/rtmidi/rtmidi_backend.h"

std::unique_ptr<CMidiBackend> CreateSystemMidiBackend(SystemMidiApi api,
                                                      const std::string& clientName,
                                                      std::string* why) {
    std::string alsaWhy;
    // With kAlsa only ALSA is tried, with kJack only JACK, and with kAuto ALSA first, falling
    // through to JACK.
    if (api != SystemMidiApi::kJack) {
        if (auto backend = CRtMidiBackend::Open(RtMidiSystem::kAlsa, clientName, &alsaWhy)) {
            return backend;
        }
        if (api == SystemMidiApi::kAlsa) {
            if (why != nullptr) *why = alsaWhy;
            return nullptr;
        }
    }
    std::string jackWhy;
    if (auto backend = CRtMidiBackend::Open(RtMidiSystem::kJack, clientName, &jackWhy)) {
        return backend;
    }
    // Under kAuto both reasons are reported, ALSA's first, joined by ", and ".
    if (why != nullptr) {
        *why = api == SystemMidiApi::kJack ? jackWhy : alsaWhy + ", and " + jackWhy;
    }
    return nullptr;
}

// Accepts exactly "alsa", "jack" or "auto". Anything else returns false and leaves *api untouched.
bool ParseSystemMidiApi(const std::string& text, SystemMidiApi* api) {
    SystemMidiApi parsed = SystemMidiApi::kAuto;
    if (text == "alsa") {
        parsed = SystemMidiApi::kAlsa;
    } else if (text == "jack") {
        parsed = SystemMidiApi::kJack;
    } else if (text != "auto") {
        return false;
    }
    if (api != nullptr) *api = parsed;
    return true;
}
