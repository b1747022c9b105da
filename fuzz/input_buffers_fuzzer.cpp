// A byte stream from the device, cut into arbitrary pieces, through a started input port.
//
// The driver here is a small synchronous one of our own, so that each input runs in
// microseconds: it keeps the buffers the port queues, fills the oldest with the stream's bytes
// and hands it back (MIM_LONGDATA, MHDR_DONE) at every F7 and whenever it is full, as a MIDI
// driver does. Between pieces it may also hand back what it holds early, or hand back a buffer
// that is not marked done, empty, or claiming more bytes than it holds: the port must give such
// a buffer back and queue nothing from it.
//
// Input: a run of pieces, each one control byte c followed by (c & 0x3F) + 1 stream bytes (the
// last piece takes what is left). Bits 6 and 7 of c pick what the driver does after the piece:
// 0 nothing, 1 hand back the bytes so far, 2 hand back a buffer not marked done, 3 hand back a
// buffer claiming more than its length. An F7 is added when the stream does not end in one, so
// that the last buffer comes back too. After every piece the queue is drained: it must hold
// exactly the buffers the driver handed back done, each an exact copy, in order, and nothing
// else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "midi/midi_in.h"
#include "platform/midi/driver.h"

namespace vkt3 {
namespace {

constexpr std::uint8_t kEndOfExclusive = 0xF7;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class CStepDriver final : public CMidiDriver {
  public:
    UINT OutGetNumDevs() override { return 0; }
    MMRESULT OutGetDevCaps(UINT_PTR, MIDIOUTCAPSA*, UINT) override { return MMSYSERR_BADDEVICEID; }
    MMRESULT OutOpen(HMIDIOUT*, UINT, DWORD_PTR, DWORD_PTR, DWORD) override {
        return MMSYSERR_BADDEVICEID;
    }
    MMRESULT OutClose(HMIDIOUT) override { return MMSYSERR_INVALHANDLE; }
    MMRESULT OutPrepareHeader(HMIDIOUT, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
    MMRESULT OutUnprepareHeader(HMIDIOUT, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
    MMRESULT OutLongMsg(HMIDIOUT, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
    MMRESULT OutReset(HMIDIOUT) override { return MMSYSERR_INVALHANDLE; }

    UINT InGetNumDevs() override { return 1; }
    MMRESULT InGetDevCaps(UINT_PTR, MIDIINCAPSA* caps, UINT) override {
        caps->szPname[0] = '\0';
        return MMSYSERR_NOERROR;
    }
    MMRESULT InOpen(HMIDIIN* handle, UINT, DWORD_PTR function, DWORD_PTR instance, DWORD) override {
        callback = reinterpret_cast<DriverFunction>(function);
        callbackInstance = instance;
        *handle = Handle();
        return MMSYSERR_NOERROR;
    }
    MMRESULT InClose(HMIDIIN) override {
        return queued.empty() ? MMSYSERR_NOERROR : MIDIERR_STILLPLAYING;
    }
    MMRESULT InPrepareHeader(HMIDIIN, MIDIHDR* header, UINT) override {
        SetMidiHeaderFlags(header, MidiHeaderFlags(header) | MHDR_PREPARED);
        return MMSYSERR_NOERROR;
    }
    MMRESULT InUnprepareHeader(HMIDIIN, MIDIHDR* header, UINT) override {
        SetMidiHeaderFlags(header, MidiHeaderFlags(header) & ~MHDR_PREPARED);
        return MMSYSERR_NOERROR;
    }
    MMRESULT InAddBuffer(HMIDIIN, MIDIHDR* header, UINT) override {
        header->dwBytesRecorded = 0;
        SetMidiHeaderFlags(header, (MidiHeaderFlags(header) | MHDR_INQUEUE) & ~MHDR_DONE);
        queued.push_back(header);
        return MMSYSERR_NOERROR;
    }
    MMRESULT InStart(HMIDIIN) override { return MMSYSERR_NOERROR; }
    MMRESULT InStop(HMIDIIN) override { return MMSYSERR_NOERROR; }
    MMRESULT InReset(HMIDIIN) override {
        while (!queued.empty()) {
            HandBack(MHDR_DONE);
        }
        return MMSYSERR_NOERROR;
    }

    // One byte of the stream into the oldest buffer; returns it at F7 or when full.
    void Receive(std::uint8_t byte) {
        Check(!queued.empty());  // the port always gives its buffer back at once
        MIDIHDR* header = queued.front();
        header->lpData[header->dwBytesRecorded++] = static_cast<char>(byte);
        if (byte == kEndOfExclusive || header->dwBytesRecorded == header->dwBufferLength) {
            HandBack(MHDR_DONE);
        }
    }
    // What the driver does between pieces.
    void Between(int action) {
        if (queued.empty() || action == 0) {
            return;
        }
        MIDIHDR* header = queued.front();
        if (action == 1) {
            if (header->dwBytesRecorded > 0) {
                HandBack(MHDR_DONE);
            }
        } else if (action == 2) {
            HandBack(0);
        } else {
            header->dwBytesRecorded = header->dwBufferLength + 1;
            // The port must not trust the count: it gives the buffer back and queues nothing.
            HandBack(MHDR_DONE);
            Check(!queued.empty() && queued.back() == header);
        }
    }

  private:
    using DriverFunction = void (*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

    HMIDIIN Handle() { return reinterpret_cast<HMIDIIN>(this); }
    void HandBack(DWORD doneFlag) {
        MIDIHDR* header = queued.front();
        queued.pop_front();
        SetMidiHeaderFlags(header, (MidiHeaderFlags(header) & ~MHDR_INQUEUE) | doneFlag);
        callback(Handle(), MIM_LONGDATA, callbackInstance, reinterpret_cast<DWORD_PTR>(header), 0);
    }

    DriverFunction callback = nullptr;
    DWORD_PTR callbackInstance = 0;
    std::deque<MIDIHDR*> queued;
};

struct Setup {
    CStepDriver driver;
    CMidiIn port;

    Setup() {
        SetMidiDriver(&driver);
        port.deviceIndex = 0;
        Check(port.Start() == 1);
    }
};

Setup& Started() {
    static Setup setup;
    return setup;
}

// Takes what the port has queued: exactly `expected`, in order, and nothing more. One wake-up
// beyond the messages makes a missing message show as a null result instead of a wait for
// ever, and shows that nothing else was queued.
void TakeExactly(CMidiIn& port, std::vector<std::vector<std::uint8_t>>& expected) {
    port.WakeConsumer();
    for (const std::vector<std::uint8_t>& want : expected) {
        const ReceivedMessage* message = port.WaitNextMessage();
        Check(message != nullptr);
        Check(std::vector<std::uint8_t>(message->bytes, message->bytes + message->length) == want);
        port.PopMessage();
    }
    Check(port.WaitNextMessage() == nullptr);
    expected.clear();
}

int FuzzOne(const std::uint8_t* data, std::size_t size) {
    Setup& setup = Started();
    CStepDriver& driver = setup.driver;

    // What the port must have queued since the last look, message by message: each buffer the
    // driver handed back done with bytes in it. Bytes in a buffer handed back badly are lost,
    // as with a real driver. The queue is emptied after every piece, as the receive thread
    // keeps it short.
    std::vector<std::vector<std::uint8_t>> expected;
    std::vector<std::uint8_t> pending;  // in the driver's current buffer
    auto receive = [&](std::uint8_t byte) {
        driver.Receive(byte);
        pending.push_back(byte);
        if (byte == kEndOfExclusive || pending.size() == CMidiIn::kBufferSize) {
            expected.push_back(std::move(pending));
            pending.clear();
        }
    };
    bool endsWithF7 = false;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t control = data[at++];
        const std::size_t wanted = static_cast<std::size_t>(control & 0x3F) + 1;
        const std::size_t count = std::min(wanted, size - at);
        for (std::size_t i = 0; i < count; ++i) {
            receive(data[at + i]);
            endsWithF7 = data[at + i] == kEndOfExclusive;
        }
        at += count;
        const int action = control >> 6;
        driver.Between(action);
        if (action == 1 && !pending.empty()) {
            expected.push_back(pending);
        }
        if (action != 0) {
            pending.clear();
        }
        TakeExactly(setup.port, expected);
    }
    if (!endsWithF7 || !pending.empty()) {
        receive(kEndOfExclusive);
    }
    Check(pending.empty());
    TakeExactly(setup.port, expected);
    return 0;
}

}  // namespace
}  // namespace vkt3

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vkt3::FuzzOne(data, size);
}
