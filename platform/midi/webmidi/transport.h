// The browser's Web MIDI as a transport. The MIDI access object lives on the page's own
// thread (page/midi.js): the program's threads ask it for the port lists and hand it whole
// messages, and it delivers what the ports receive. Ports are reported under Windows-style
// names by the same rules as on Linux (../port_names.h): a port named "client:port"
// belongs to that client's device, any other name is a device of that name with one port.
//
// A message sent is the page's once Send returns (MIDIOutput.send takes it whole); received
// messages go to the engine on the page's thread. A port whose device goes away carries
// nothing more: sends fail and its input reports itself disconnected.
#pragma once

#include <memory>

#include "platform/midi/driver.h"
#include "platform/midi/transport.h"

namespace vkt3 {

std::unique_ptr<CMidiTransport> OpenWebMidiTransport();
// The port engine over Web MIDI. Install it with SetMidiDriver while no handle is open.
std::unique_ptr<CMidiDriver> CreateWebMidiDriver();

}  // namespace vkt3
