// The updater's side of the conversation with the device: the two MIDI ports, the reply state
// that the receive thread and a worker share, the message senders, and the reply dispatcher
// that runs on the receive thread. The updater window is a device link; tests construct one on
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "midi/midi_in.h"
#include "midi/midi_out.h"
#include "platform/sync.h"

namespace vkt3 {

// Data of memory reads: each accepted ReadMemoryData appends its bytes at readLength. The reader
// sets readLength to 0 before each request and copies the bytes out under readLock.
constexpr std::int32_t kReadBufferSize = 16384;
extern std::uint8_t readBuffer[kReadBufferSize];
extern std::atomic<std::int32_t> readLength;
extern std::mutex readLock;

// Values of replyStatus with a meaning of their own.
constexpr std::int32_t kReplySuccess = 0;
constexpr std::int32_t kReplyReadRejected = 1;
constexpr std::int32_t kReplyNotInUpdateMode = 11;
constexpr std::int32_t kReplyCancelled = 255;

enum class MessageDirection { kToDevice, kFromDevice };

class CDeviceLink {
  public:
    CDeviceLink();
    virtual ~CDeviceLink();
    CDeviceLink(const CDeviceLink&) = delete;
    CDeviceLink& operator=(const CDeviceLink&) = delete;

    // Puts one complete message on the wire through the output port: 0 sent, -1 not sent.
    // Returns once the port is done with the bytes.
    int SendSysEx(const std::uint8_t* data, std::int32_t length);

    // Each sender builds its message and sends it as one guarded step (txLock).
    int Ack();
    int BeginUpdate();
    int EndUpdate();
    int WriteBlock(std::uint8_t model, const std::uint8_t* data, std::int32_t address,
                   std::int32_t length);
    int EraseRegion(std::uint8_t model, std::int32_t address, std::int32_t size);
    int ReadMemory(std::int32_t address, std::int32_t length);
    int SendIdentityRequest();
    int SendHostIdentityReply();

    // Takes received messages until the queue yields none, and acts on each.
    void ProcessReplies();
    // Acts on one received message (the dispatcher's body, also fed directly by fuzzers).
    void DispatchMessage(const std::uint8_t* bytes, std::size_t length);
    static UINT ReceiveThread(LPVOID owner);

    // Sets listening and starts ReceiveThread at above-normal priority. False when the thread
    // could not be started.
    bool StartReceiveThread();
    // Clears listening, wakes the receive thread and waits until it has ended; afterwards it
    // touches neither this object nor the input queue. Safe to call more than once.
    void StopReceiveThread();
    // True from a successful StartReceiveThread until the thread's last touch of this object.
    bool ReceiveThreadRunning();

    // Cancels a run: status 255 and a signal, so a waiting worker ends without a message.
    void CancelPendingWait();

    // Sees every message sent and every message taken from the input queue (for --verbose).
    void SetMessageObserver(
        std::function<void(MessageDirection, const std::uint8_t*, std::size_t)> observer);

    CMidiIn midiIn;
    CMidiOut midiOut;

    // Reply state: written by the dispatcher before it signals; read by a worker after its wait
    // came back signalled.
    CEvent* replyEvent;
    std::atomic<std::int32_t> replyStatus;
    std::atomic<std::uint8_t> reportedModelId;

    std::atomic<std::int32_t> busy;
    std::atomic<std::int32_t> listening;

  private:
    // Manual-reset; set while no receive thread runs, and as the receive thread's last act.
    CEvent receiveThreadEnded;
    std::atomic<bool> receiveThreadRunning;
    std::mutex observerLock;
    std::function<void(MessageDirection, const std::uint8_t*, std::size_t)> observer;

    void Observe(MessageDirection direction, const std::uint8_t* bytes, std::size_t length);
    void HandleMemoryData(const std::uint8_t* bytes, std::size_t length);
};

}  // namespace vkt3
