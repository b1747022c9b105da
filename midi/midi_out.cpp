#include "midi/midi_out.h"

#include <chrono>

#include "midi/device_name.h"
#include "platform/sync.h"

namespace vkt3 {

namespace {

// MIDI 1.0 wire speed: 31250 baud, ten bits a byte.
constexpr double kWireBytesPerSecond = 3125.0;

}  // namespace

CMidiOut::CMidiOut() : handle(nullptr), deviceIndex(0), activeSends(0), closing(false) {}

CMidiOut::~CMidiOut() {
    Close();
}

UINT CMidiOut::GetDeviceCount() {
    return midiOutGetNumDevs();
}

void CMidiOut::GetDeviceName(int index, char* buffer) {
    GetMidiDeviceName(false, index, buffer);
}

int CMidiOut::Open(int index) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (handle != nullptr && index == deviceIndex) {
            return 1;
        }
    }
    Close();
    std::lock_guard<std::mutex> guard(lock);
    deviceIndex = index;
    HMIDIOUT opened = nullptr;
    if (midiOutOpen(&opened, static_cast<UINT>(index), 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        handle = nullptr;
        return 0;
    }
    handle = opened;
    return 1;
}

int CMidiOut::Close() {
    std::unique_lock<std::mutex> guard(lock);
    if (handle == nullptr) {
        return 0;
    }
    // A send under way on another thread keeps using the handle until it returns: abort it and
    // wait for it, so that the handle is never released beneath it.
    closing = true;
    if (activeSends > 0) {
        midiOutReset(handle);
        sendsDone.wait(guard, [this] { return activeSends == 0; });
    }
    midiOutClose(handle);
    handle = nullptr;
    closing = false;
    return 1;
}

int CMidiOut::SendLongMessage(MIDIHDR* header) {
    HMIDIOUT sendHandle = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (handle == nullptr || closing) {
            return 0;
        }
        sendHandle = handle;
        ++activeSends;
    }
    int result = 0;
    const DWORD length = header->dwBufferLength;
    if (midiOutPrepareHeader(sendHandle, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR) {
        if (midiOutLongMsg(sendHandle, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR) {
            result = WaitForDone(sendHandle, header, length) ? 1 : 0;
            midiOutUnprepareHeader(sendHandle, header, sizeof(MIDIHDR));
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        --activeSends;
    }
    sendsDone.notify_all();
    return result;
}

// Polls the done flag every millisecond. A driver that has not finished within the time the
// message needs on a MIDI cable plus a margin is told to reset, which hands the header back;
// the send then counts as failed. Closing the port from another thread resets it at once.
// The limit is a safety net against a broken driver, not a time-out of the procedure, so it is
// real time: scaling it for tests would only make slow machines fail sends.
bool CMidiOut::WaitForDone(HMIDIOUT sendHandle, MIDIHDR* header, DWORD length) {
    const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(length * 1000.0 / kWireBytesPerSecond +
                                                  kCompletionMarginMs));
    const auto deadline = std::chrono::steady_clock::now() + budget;
    bool resetSent = false;
    bool timedOut = false;
    while ((MidiHeaderFlags(header) & MHDR_DONE) == 0) {
        if (!resetSent) {
            bool closingNow = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                closingNow = closing;
            }
            timedOut = std::chrono::steady_clock::now() >= deadline;
            if (closingNow || timedOut) {
                midiOutReset(sendHandle);
                resetSent = true;
                continue;
            }
        } else if (std::chrono::steady_clock::now() >= deadline + budget) {
            // The driver ignored the reset as well; stop waiting rather than hang the updater.
            return false;
        }
        Sleep(1);
    }
    if (resetSent) {
        return false;
    }
    // A header handed back by Close's reset was dropped, not sent: that is no success either.
    std::lock_guard<std::mutex> guard(lock);
    return !closing;
}

bool CMidiOut::IsOpen() {
    std::lock_guard<std::mutex> guard(lock);
    return handle != nullptr;
}

}  // namespace vkt3
