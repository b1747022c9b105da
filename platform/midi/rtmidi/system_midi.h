// The MIDI driver functions over the system's MIDI (ALSA sequencer or JACK), for the Linux
// programs. Install the result with SetMidiDriver while no handle is open.
#pragma once

#include <memory>
#include <string>

#include "platform/midi/driver.h"

namespace vkt3 {

enum class SystemMidiApi { kAuto, kAlsa, kJack };

// The port engine over the system's MIDI. kAuto: the ALSA sequencer, or JACK when ALSA
// cannot be opened (RtMidi throws on construction without /dev/snd/seq).
// Null when neither can be opened; `why` then says what failed, in words for the user.
std::unique_ptr<CMidiDriver> CreateSystemMidiDriver(SystemMidiApi api,
                                                    const std::string& clientName,
                                                    std::string* why);
// "alsa", "jack" or "auto" -> api; false for anything else.
bool ParseSystemMidiApi(const std::string& text, SystemMidiApi* api);

}  // namespace vkt3
