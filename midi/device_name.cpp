/*
 * Copies a MIDI port's product name into the caller's buffer, asking the input or output
 * capability query as the flag selects, and leaves an empty text when the query fails.
 */
#include "midi/device_name.h"

#include <cstring>

#include "platform/mmsystem_api.h"

namespace vkt3 {

void GetMidiDeviceName(bool input, int index, char* buffer) {
    buffer[0] = '\0';
    const auto id = static_cast<UINT_PTR>(static_cast<UINT>(index));
    MIDIINCAPSA inCaps{};
    MIDIOUTCAPSA outCaps{};
    const MMRESULT result = input ? midiInGetDevCapsA(id, &inCaps, sizeof inCaps)
                                  : midiOutGetDevCapsA(id, &outCaps, sizeof outCaps);
    if (result != MMSYSERR_NOERROR) {
        return;
    }
    char* name = input ? inCaps.szPname : outCaps.szPname;
    // The driver's name field is terminated here before strncpy reads it.
    name[MAXPNAMELEN - 1] = '\0';
    std::strncpy(buffer, name, kDeviceNameSize);
    // strncpy writes no zero when the name fills all forty characters, so the last one is forced.
    buffer[kDeviceNameSize - 1] = '\0';
}

}  // namespace vkt3
