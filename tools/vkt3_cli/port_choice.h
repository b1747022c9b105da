// --in-port and --out-port: the ports the user names, for a device whose ports are named so
// that discovery cannot find it. The updater then sees the named port of each direction under
// the name its discovery looks for in this copy's slot, and every other port under a plain
// "MIDI port N" that it does not look for; what goes over the ports is unchanged.
#pragma once

#include <string>

#include "platform/midi/driver.h"
#include "platform/midi/forwarding_driver.h"

namespace vkt3 {

// The index of the port that `text` names in one direction: an index as "vkt3-cli ports"
// shows it, or a port's name. -1 when there is none; `error` then says so.
int FindPort(CMidiDriver& driver, bool input, const std::string& text, std::string& error);

// The driver functions of `inner`, with the ports `inputIndex` and `outputIndex` named for
// discovery.
class CChosenPortsDriver final : public CForwardingDriver {
  public:
    CChosenPortsDriver(CMidiDriver& inner, int inputIndex, int outputIndex)
        : CForwardingDriver(inner), inputIndex(inputIndex), outputIndex(outputIndex) {}

    MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
    MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;

  private:
    const int inputIndex;
    const int outputIndex;
};

}  // namespace vkt3
