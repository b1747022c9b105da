#include "midi/midi_in.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "midi/device_name.h"

namespace vkt3 {

namespace {

// No message may wait uncounted, so the count's ceiling is far above anything a device sends.
constexpr LONG kMaxQueuedMessages = 0x7FFFFFFF;

// Buffers that a driver may still hold after a failed stop. They are kept (never freed) so that
// the driver can never write into released memory.
std::mutex abandonedLock;
std::vector<MIDIHDR*>& AbandonedBuffers() {
    // Never destroyed: the buffers must outlive every driver, to the very end of the process.
    static auto* buffers = new std::vector<MIDIHDR*>;
    return *buffers;
}

}  // namespace

CMidiIn::CMidiIn()
    : deviceIndex(0),
      handle(nullptr),
      header(nullptr),
      messageCount(new CSemaphore(0, kMaxQueuedMessages)),
      queueLock(new CSemaphore(1, 1)),
      started(0),
      stopping(false),
      head(nullptr) {}

CMidiIn::~CMidiIn() {
    Stop();
    for (ReceivedMessage* message = head.load(); message != nullptr;) {
        ReceivedMessage* next = message->next;
        delete[] message->bytes;
        delete message;
        message = next;
    }
    delete messageCount;
    delete queueLock;
}

UINT CMidiIn::GetDeviceCount() {
    return midiInGetNumDevs();
}

void CMidiIn::GetDeviceName(int index, char* buffer) {
    GetMidiDeviceName(true, index, buffer);
}

bool CMidiIn::AllocateBuffer() {
    header = new (std::nothrow) MIDIHDR{};
    if (header == nullptr) {
        return false;
    }
    header->lpData = new (std::nothrow) char[kBufferSize]();
    if (header->lpData == nullptr) {
        delete header;
        header = nullptr;
        return false;
    }
    header->dwBufferLength = kBufferSize;
    return true;
}

void CMidiIn::ReleaseBuffer() {
    if (header != nullptr) {
        delete[] header->lpData;
        delete header;
        header = nullptr;
    }
}

int CMidiIn::Start() {
    if (started.load() == 1) {
        return 1;
    }
    if (!AllocateBuffer()) {
        return 0;
    }
    stopping = false;
    HMIDIIN opened = nullptr;
    if (midiInOpen(&opened, static_cast<UINT>(deviceIndex.load()),
                   reinterpret_cast<DWORD_PTR>(&CMidiIn::DriverCallback),
                   reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        ReleaseBuffer();
        return 0;
    }
    handle = opened;
    bool prepared = false;
    bool ok = midiInReset(handle) == MMSYSERR_NOERROR;
    if (ok) {
        ok = prepared = midiInPrepareHeader(handle, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR;
    }
    ok = ok && midiInAddBuffer(handle, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR;
    ok = ok && midiInStart(handle) == MMSYSERR_NOERROR;
    if (ok) {
        started = 1;
        return 1;
    }
    // Undo what did succeed, so that the port is idle again and nothing stays open.
    BeginStopping();
    midiInReset(handle);
    const bool released =
        !prepared || midiInUnprepareHeader(handle, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR;
    const bool closed = midiInClose(handle) == MMSYSERR_NOERROR;
    handle = nullptr;
    if (released && closed) {
        ReleaseBuffer();
    } else {
        std::lock_guard<std::mutex> guard(abandonedLock);
        AbandonedBuffers().push_back(header);
        header = nullptr;
    }
    return 0;
}

void CMidiIn::Stop() {
    if (started.load() == 0) {
        return;
    }
    // From here on the callback hands no buffer back to the driver.
    BeginStopping();
    bool ok = true;
    if (handle != nullptr) {
        ok = midiInStop(handle) == MMSYSERR_NOERROR;
        ok = ok && midiInReset(handle) == MMSYSERR_NOERROR;
        ok = ok && midiInUnprepareHeader(handle, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR;
        ok = ok && midiInClose(handle) == MMSYSERR_NOERROR;
    }
    if (ok) {
        ReleaseBuffer();
        handle = nullptr;
    } else {
        // The driver may still hold the buffer: keep it alive rather than free it beneath it.
        std::lock_guard<std::mutex> guard(abandonedLock);
        AbandonedBuffers().push_back(header);
        header = nullptr;
        handle = nullptr;
    }
    started = 0;
}

void CMidiIn::Close() {
    if (started.load() != 0) {
        Stop();
    }
}

const ReceivedMessage* CMidiIn::WaitNextMessage() {
    messageCount->Lock();
    // Only this consumer removes records and the producer only appends, so head can be
    // tested before the lock is taken.
    if (head.load() == nullptr) {
        return nullptr;
    }
    queueLock->Lock();
    return head.load();
}

void CMidiIn::PopMessage() {
    ReceivedMessage* oldest = head.load();
    if (oldest == nullptr) {
        return;
    }
    head = oldest->next;
    delete[] oldest->bytes;
    delete oldest;
    queueLock->Unlock();
}

void CMidiIn::WakeConsumer() {
    messageCount->Unlock();
}

void CMidiIn::DriverCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2) {
    reinterpret_cast<CMidiIn*>(instance)->HandleDriverMessage(handle, message, instance, param1,
                                                              param2);
}

void CMidiIn::BeginStopping() {
    std::lock_guard<std::mutex> guard(giveBackLock);
    stopping = true;
}

void CMidiIn::GiveBufferBack(HMIDIIN driverHandle, MIDIHDR* returned) {
    std::lock_guard<std::mutex> guard(giveBackLock);
    if (stopping.load()) {
        return;
    }
    midiInPrepareHeader(driverHandle, returned, sizeof(MIDIHDR));
    midiInAddBuffer(driverHandle, returned, sizeof(MIDIHDR));
}

void CMidiIn::HandleDriverMessage(HMIDIIN driverHandle, UINT message, DWORD_PTR, DWORD_PTR param1,
                                  DWORD_PTR) {
    if (message != MIM_LONGDATA) {
        return;
    }
    MIDIHDR* returned = reinterpret_cast<MIDIHDR*>(param1);
    const DWORD recorded = returned->dwBytesRecorded;
    if ((MidiHeaderFlags(returned) & MHDR_DONE) == 0 || recorded == 0 ||
        recorded > returned->dwBufferLength) {
        // An empty buffer comes back when the port is reset; outside a stop it must still go
        // back to the driver, or the port would hear nothing more.
        GiveBufferBack(driverHandle, returned);
        return;
    }

    // The callback must never fail into the driver: without memory the message is lost.
    auto* record = new (std::nothrow) ReceivedMessage{nullptr, recorded, nullptr};
    auto* bytes = new (std::nothrow) std::uint8_t[recorded];
    if (record == nullptr || bytes == nullptr) {
        delete record;
        delete[] bytes;
        GiveBufferBack(driverHandle, returned);
        return;
    }
    std::memcpy(bytes, returned->lpData, recorded);
    record->bytes = bytes;

    queueLock->Lock();
    if (head.load() == nullptr) {
        head = record;
    } else {
        ReceivedMessage* last = head.load();
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = record;
    }
    queueLock->Unlock();
    messageCount->Unlock();

    GiveBufferBack(driverHandle, returned);
}

}  // namespace vkt3
