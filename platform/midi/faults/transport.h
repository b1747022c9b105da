// A transport that wraps another and makes the messages the host sends misbehave: never
// finished (and never passed on), or finished later than the wrapped transport finishes them.
// Input ports are the wrapped transport's own. For tests and emulator tooling only.
#pragma once

#include <mutex>

#include "platform/midi/transport.h"

namespace vkt3 {

class CFaultTransport final : public CMidiTransport {
  public:
    explicit CFaultTransport(CMidiTransport& inner);
    CFaultTransport(const CFaultTransport&) = delete;
    CFaultTransport& operator=(const CFaultTransport&) = delete;

    // CMidiTransport
    UINT PortCount(MidiDirection) override;
    bool PortName(MidiDirection, UINT index, std::string& name) override;
    MMRESULT OpenOutput(UINT index, CMidiOutputEvents&, std::unique_ptr<CMidiOutputPort>&) override;
    MMRESULT OpenInput(UINT index, CMidiInputEvents&, std::unique_ptr<CMidiInputPort>&) override;

    // Messages sent from now on are never finished (until a reset) and never go out.
    void SetOutputNeverCompletes(bool neverCompletes);
    // Program milliseconds added before a message sent from now on is finished.
    void SetExtraCompletionDelayMs(double delayMs);
    // Back to passing everything on as it is.
    void Clear();

  private:
    class COutputPort;
    struct Faults {
        bool neverCompletes = false;
        double extraDelayMs = 0.0;
    };

    Faults Current();

    CMidiTransport& inner;
    std::mutex lock;
    Faults faults;
};

}  // namespace vkt3
