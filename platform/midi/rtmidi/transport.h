// The system's MIDI as a transport: the ALSA sequencer or JACK, through RtMidi (except JACK's
// output ports, which are our own; see transport.cpp). One client lists each direction, and
// every open port has one more. Ports are reported under Windows-style names (../port_names.h).
//
// A message sent goes to the system in the call itself, so it is finished when Send returns;
// received messages go to the engine from RtMidi's input thread (JACK's real-time thread).
// No exception leaves the transport.
#pragma once

#include <memory>
#include <string>

#include "platform/midi/transport.h"

namespace vkt3 {

enum class RtMidiSystem { kAlsa, kJack };

// The transport over `system`, whose clients carry `clientName`. Null when the system's MIDI
// cannot be opened; `why` then says what failed.
std::unique_ptr<CMidiTransport> OpenRtMidiTransport(RtMidiSystem system,
                                                    const std::string& clientName,
                                                    std::string* why);

// True when the system's MIDI can be opened (a client of that name made and closed again);
// otherwise false with the reason in `why`. Also keeps the system's libraries from printing
// their own complaints.
bool SystemMidiOpens(RtMidiSystem system, const std::string& clientName, std::string* why);
bool JackServerAnswers(const std::string& clientName, std::string* why);
bool AlsaSequencerOpens(std::string* why);

}  // namespace vkt3
