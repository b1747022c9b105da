// The updater's side of the conversation with the device: the two MIDI ports, the reply state
// that the receive thread and a worker share, the message senders, and the reply dispatcher
// that runs on the receive thread. The updater window owns one; tests construct one on its own.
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

// Replies the dispatcher signalled since they were last counted: how many, and the status of
// the first of them that was not a success (kReplySuccess when none). One signal may stand for
// several replies that came before the waiting worker woke.
struct RepliesSeen {
    std::int32_t count = 0;
    std::int32_t refusal = 0;
};

// What a wait for a reply found: whether a reply (or the cancellation) came in time, the
// status it carried (kReplyCancelled once the link is cancelled), and the model byte of the
// last identity reply. `seen` counts the replies behind the signal: usually one; more when
// replies came faster than they were taken (`status` is then the last one's); none when the
// reply had been counted by an earlier wait or request.
struct Reply {
    bool arrived;
    std::int32_t status;
    std::uint8_t model;
    RepliesSeen seen{};
};

// The updater's end of the conversation with the device. It owns the two ports, the receive
// thread that dispatches what comes in, and the reply state that the dispatcher writes and a
// waiting worker reads; everything else reaches that state only through the operations below.
class CDeviceLink {
  public:
    CDeviceLink();
    virtual ~CDeviceLink();
    CDeviceLink(const CDeviceLink&) = delete;
    CDeviceLink& operator=(const CDeviceLink&) = delete;

    // The ports, for listing, opening and closing them.
    CMidiIn& Input() { return midiIn; }
    CMidiOut& Output() { return midiOut; }
    // Closes both ports; a receive thread waiting on the input wakes.
    void ClosePorts();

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

    // Memory read data: ForgetReadData empties readBuffer before a read request; ReadData
    // copies up to `capacity` bytes of what the replies brought and returns how many it holds.
    void ForgetReadData();
    std::int32_t ReadData(std::uint8_t* to, std::int32_t capacity);
    // True when a read reply since ForgetReadData came whole but its checksum did not match
    // its data: corrupted on the way, where status 1 alone could also be a refusal.
    bool ReadReplyCorrupted() const { return readCorrupted.load(); }

    // The model byte that outgoing manufacturer messages carry and incoming ones must carry.
    std::uint8_t Model() const;
    // Adopts a model byte reported by the device.
    void AdoptModel(std::uint8_t model);

    // Starts a new request: forgets any signal left by an earlier reply, so that the next wait
    // counts only a reply to the request about to be sent. Returns the replies it forgot.
    RepliesSeen BeginRequest();
    // Waits up to `timeoutMs` (scaled in tests) for a reply and returns what it found. Once the
    // link is cancelled it returns at once with status kReplyCancelled.
    Reply AwaitReply(DWORD timeoutMs);
    // The reply state as the dispatcher left it, without waiting (`arrived` false), even once
    // the link is cancelled.
    Reply LastReply() const;
    // Cancels for good: a waiting worker wakes, and every wait from now on yields
    // kReplyCancelled without waiting.
    void Cancel();
    bool Cancelled() const { return cancelled.load(); }

    // Takes received messages until the queue yields none, and acts on each.
    void ProcessReplies();
    // Acts on one received message (the dispatcher's body, also fed directly by fuzzers).
    void DispatchMessage(const std::uint8_t* bytes, std::size_t length);

    // Starts the receive thread at above-normal priority. False when it could not be started.
    bool StartReceiveThread();
    // Tells the receive thread to end and waits until it has; afterwards it touches neither
    // this object nor the input queue. Safe to call more than once.
    void StopReceiveThread();
    // True from a successful StartReceiveThread until the thread's last touch of this object.
    bool ReceiveThreadRunning();
    // Tells the receive thread to end once it has no message in hand, without waiting for it.
    void EndListening() { listening = 0; }
    // True while the receive thread is meant to run (from its start until it is told to stop).
    bool Listening() const { return listening.load() != 0; }

    // Sees every message sent and every message taken from the input queue (for --verbose).
    void SetMessageObserver(
        std::function<void(MessageDirection, const std::uint8_t*, std::size_t)> observer);

  private:
    CMidiIn midiIn;
    CMidiOut midiOut;

    // Reply state: written by the dispatcher before it signals; read by a waiting worker after
    // its wait came back signalled.
    CEvent replyEvent;
    std::atomic<std::int32_t> replyStatus;
    std::atomic<std::uint8_t> reportedModelId;
    std::atomic<bool> readCorrupted{false};
    std::atomic<bool> cancelled;
    std::mutex unreadLock;
    RepliesSeen unread;  // under unreadLock

    std::atomic<std::int32_t> listening;
    // Manual-reset; set while no receive thread runs, and as the receive thread's last act.
    CEvent receiveThreadEnded;
    std::atomic<bool> receiveThreadRunning;
    std::mutex observerLock;
    std::function<void(MessageDirection, const std::uint8_t*, std::size_t)> observer;

    static UINT ReceiveThread(LPVOID owner);
    void Observe(MessageDirection direction, const std::uint8_t* bytes, std::size_t length);
    void HandleMemoryData(const std::uint8_t* bytes, std::size_t length);
    // A reply's status is in place: count it and wake the waiting worker.
    void SignalReply();
    RepliesSeen TakeUnread();
};

}  // namespace vkt3
