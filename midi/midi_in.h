// The updater's one MIDI input port and its queue of received SysEx messages.
//
// The driver's callback copies every SysEx buffer that comes back into a ReceivedMessage,
// appends it to the queue, announces it on messageCount and gives the buffer back to the
// driver. The single consumer (the receive thread) takes the oldest message with
// WaitNextMessage, holding queueLock while it reads, and releases it with PopMessage.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/mmsystem_api.h"
#include "platform/sync.h"

namespace vkt3 {

struct ReceivedMessage {
    std::uint8_t* bytes;    // exact copy of what the driver recorded
    DWORD length;           // how many bytes that was
    ReceivedMessage* next;  // next younger message
};

class CMidiIn {
  public:
    // One receive buffer of this size is queued with the driver while the port is started.
    static constexpr DWORD kBufferSize = 8192;

    CMidiIn();
    ~CMidiIn();
    CMidiIn(const CMidiIn&) = delete;
    CMidiIn& operator=(const CMidiIn&) = delete;

    UINT GetDeviceCount();
    // Copies the product name of input device `index` into `buffer` (at least 40 characters);
    // an empty text when the device cannot be asked.
    void GetDeviceName(int index, char* buffer);

    int Start();  // 1 started (or already started), 0 failed
    void Stop();
    void Close();

    // Blocks until a message is queued (or the consumer is woken by WakeConsumer). A non-null
    // result is the oldest message; the caller then holds queueLock and must call PopMessage.
    const ReceivedMessage* WaitNextMessage();
    void PopMessage();
    // Makes one WaitNextMessage that finds the queue empty return null at once, so that the
    // consumer can be ended.
    void WakeConsumer();

    static void DriverCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                               DWORD_PTR param2);
    void HandleDriverMessage(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);

    bool IsStarted() const { return started.load() != 0; }

    // The input device index that Start opens; written by the window before Start.
    std::atomic<int> deviceIndex;

  private:
    HMIDIIN handle;
    MIDIHDR* header;
    CSemaphore* messageCount;
    CSemaphore* queueLock;
    std::atomic<int> started;
    std::atomic<bool> stopping;  // from the start of Stop: the buffer is not handed back again
    // Makes "not stopping, so give the buffer back" one step: a callback that has seen
    // `stopping` false finishes handing the buffer back before Stop resets the port, so the
    // reset always finds the buffer and the port can be closed.
    std::mutex giveBackLock;
    // Oldest message. Written under queueLock; the single consumer tests it without the lock.
    std::atomic<ReceivedMessage*> head;

    bool AllocateBuffer();
    void ReleaseBuffer();
    void GiveBufferBack(HMIDIIN driverHandle, MIDIHDR* returned);
    void BeginStopping();
};

}  // namespace vkt3
