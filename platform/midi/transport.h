// What a transport gives the port engine: the ports of each direction by index and name, and
// for an open port, sending one whole message (output) or delivering the bytes it receives
// (input). Buffers, header flags, callbacks and driver threads are the engine's business; a
// transport never sees a MIDIHDR.
//
// "Input" ports are the ones the host reads, "output" ports the ones it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mmsystem_api.h"

namespace vkt3 {

enum class MidiDirection { kInput, kOutput };

// What an open output port tells the engine, from any thread of the transport's; a transport
// may call while holding its own locks: the engine never calls back into the transport from
// here and never waits for long.
class CMidiOutputEvents {
  public:
    virtual ~CMidiOutputEvents() = default;
    // The transport has finished with the message it was given under `token`.
    virtual void SendDone(std::uint64_t token) = 0;
    // The transport has closed the port on its own (the in-process bus being cleared): no
    // event follows, and the engine forgets the handle without callbacks.
    virtual void Withdrawn() = 0;
};

// What an open input port tells the engine. Received must not block: it may run on a
// real-time thread. Calls for one port never overlap.
class CMidiInputEvents {
  public:
    virtual ~CMidiInputEvents() = default;
    // Bytes as they came off the wire, in order; a call may hold several messages or a part.
    virtual void Received(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual void Withdrawn() = 0;
};

// An open output port; destroying it closes it, and no event follows once that has returned.
class CMidiOutputPort {
  public:
    virtual ~CMidiOutputPort() = default;
    // Hands one whole message over; the bytes are the transport's to copy, not to keep. On
    // success either `done` is set (the transport has finished with the message already) or
    // SendDone(token) follows later. On failure nothing follows.
    virtual MMRESULT Send(std::uint64_t token, const std::uint8_t* bytes, std::size_t length,
                          bool& done) = 0;
    // Drops every message not yet finished; no SendDone follows for them.
    virtual void Cancel() = 0;
};

// An open input port; destroying it closes it, and no Received call runs once that has
// returned.
class CMidiInputPort {
  public:
    virtual ~CMidiInputPort() = default;
    // False once the port's device has gone: the port carries nothing more.
    virtual bool Connected() = 0;
};

class CMidiTransport {
  public:
    virtual ~CMidiTransport() = default;

    // The number of ports of a direction, looked up afresh.
    virtual UINT PortCount(MidiDirection direction) = 0;
    // The name of port `index` as the driver functions report it; false when there is none.
    virtual bool PortName(MidiDirection direction, UINT index, std::string& name) = 0;
    // The same port's name as the system itself gives it; by default the same name.
    virtual bool SystemPortName(MidiDirection direction, UINT index, std::string& name) {
        return PortName(direction, index, name);
    }

    // Opens port `index`. MMSYSERR_BADDEVICEID for a port that is not there; other results as
    // the driver functions give them.
    virtual MMRESULT OpenOutput(UINT index, CMidiOutputEvents& events,
                                std::unique_ptr<CMidiOutputPort>& port) = 0;
    virtual MMRESULT OpenInput(UINT index, CMidiInputEvents& events,
                               std::unique_ptr<CMidiInputPort>& port) = 0;
};

}  // namespace vkt3
