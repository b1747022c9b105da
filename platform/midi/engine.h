// The MIDI driver functions with WinMM's buffer semantics, written once over any transport:
// handles, prepared headers, long messages in flight and their done flags, input buffers
// filled from the received byte stream and handed back, reset and close.
//
// Output: midiOutLongMsg hands the whole message to the transport. A transport that has
// finished with it at once makes the header done before the call returns; otherwise the
// header is done when the transport reports it. Reset hands every header back at once and
// drops what the transport has not sent yet.
//
// Input: every open handle has a driver thread of its own. It reads what the transport
// delivered (input_parser.h), fills the queued buffers with System Exclusive bytes (a buffer
// is done at an F7, when full, or where another status byte ended the message), and runs the
// host's callback: MIM_OPEN, MIM_DATA for each short message, MIM_LONGDATA for each buffer
// handed back, MIM_CLOSE. Only what arrives while the handle is started counts. Reset hands
// every queued buffer back through the callback before it returns. Close may be called from
// inside the callback; once it has returned no callback runs for the handle any more.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/midi/driver.h"
#include "platform/midi/transport.h"

namespace vkt3 {

class CMidiPortEngine final : public CMidiDriver {
  public:
    explicit CMidiPortEngine(CMidiTransport& transport);
    explicit CMidiPortEngine(std::unique_ptr<CMidiTransport> owned);
    // Closes every handle still open, without callbacks: their hosts are gone by now.
    ~CMidiPortEngine() override;
    CMidiPortEngine(const CMidiPortEngine&) = delete;
    CMidiPortEngine& operator=(const CMidiPortEngine&) = delete;

    UINT OutGetNumDevs() override;
    MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
    MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) override;
    MMRESULT OutClose(HMIDIOUT handle) override;
    MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutReset(HMIDIOUT handle) override;

    UINT InGetNumDevs() override;
    MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;
    bool SystemPortName(bool input, UINT deviceId, std::string& name) override;
    MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags) override;
    MMRESULT InClose(HMIDIIN handle) override;
    MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InStart(HMIDIIN handle) override;
    MMRESULT InStop(HMIDIIN handle) override;
    MMRESULT InReset(HMIDIIN handle) override;

  private:
    class COutHandle;
    class CInHandle;

    std::shared_ptr<COutHandle> FindOut(HMIDIOUT handle);
    std::shared_ptr<CInHandle> FindIn(HMIDIIN handle);
    // Removes a handle the transport withdrew; the caller keeps it alive until it is done.
    std::shared_ptr<COutHandle> TakeOut(std::uintptr_t id);
    std::shared_ptr<CInHandle> TakeIn(std::uintptr_t id);
    std::uintptr_t NewHandleId();

    std::unique_ptr<CMidiTransport> owned;  // destroyed after every handle is closed
    CMidiTransport& transport;
    std::mutex lock;  // guards the maps and nextHandle
    std::map<std::uintptr_t, std::shared_ptr<COutHandle>> outs;
    std::map<std::uintptr_t, std::shared_ptr<CInHandle>> ins;
    std::uintptr_t nextHandle = 0x1000;
};

}  // namespace vkt3
