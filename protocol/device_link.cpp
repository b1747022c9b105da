/*
 * Carries the updater's half of the SysEx exchange with the device. Senders build a message in the
 * shared txBuffer under txLock and put it on the output port. A receive thread drains the input
 * queue through DispatchMessage, which answers some device commands itself and stores a reply's
 * status before calling SignalReply. A worker calls BeginRequest before sending and AwaitReply
 * after; the event together with the unread counter tells it how many replies lay behind one wake.
 * Memory read replies append to the process-wide readBuffer, which ForgetReadData empties and
 * ReadData copies out.
 */
#include "protocol/device_link.h"

#include <algorithm>
#include <cstring>

#include "protocol/messages.h"
#include "protocol/septets.h"

namespace vkt3 {

// Shared by every CDeviceLink in the process, not kept per object. readLength is both the count of
// accepted bytes and the offset where the next accepted read reply is unpacked.
std::uint8_t readBuffer[kReadBufferSize];
std::atomic<std::int32_t> readLength{0};
std::mutex readLock;

// The FALSE, FALSE arguments make replyEvent an auto-reset event that starts clear.
// receiveThreadEnded starts set because no receive thread runs yet, so ReceiveThreadRunning
// reports false before any start.
CDeviceLink::CDeviceLink()
    : replyEvent(FALSE, FALSE),
      replyStatus(0),
      reportedModelId(0),
      cancelled(false),
      listening(0),
      receiveThreadEnded(TRUE, TRUE),
      receiveThreadRunning(false) {}

// The thread is stopped before the ports close, so that once StopReceiveThread returns nothing is
// still dispatching from the input or sending acknowledgements on the output.
CDeviceLink::~CDeviceLink() {
    StopReceiveThread();
    midiOut.Close();
    midiIn.Close();
}

void CDeviceLink::ClosePorts() {
    midiOut.Close();
    midiIn.Close();
}

void CDeviceLink::ForgetReadData() {
    std::lock_guard<std::mutex> guard(readLock);
    readLength = 0;
    // The corruption flag is cleared together with the data, so ReadReplyCorrupted speaks only of
    // replies that arrive after this call.
    readCorrupted = false;
}

std::int32_t CDeviceLink::ReadData(std::uint8_t* to, std::int32_t capacity) {
    std::lock_guard<std::mutex> guard(readLock);
    // Returns the full held count even when it exceeds capacity, so the caller can tell that more
    // arrived than it copied. For example, 300 held with capacity 256 copies 256 bytes and returns
    // 300.
    const std::int32_t held = readLength.load();
    std::memcpy(to, readBuffer, static_cast<std::size_t>(std::min(held, capacity)));
    return held;
}

std::uint8_t CDeviceLink::Model() const {
    return modelId.load();
}

void CDeviceLink::AdoptModel(std::uint8_t model) {
    modelId = model;
}

// The event is reset before the counter is taken. In the reverse order, a reply counted just after
// the take would have its signal cleared by the reset, and the next wait would miss it.
RepliesSeen CDeviceLink::BeginRequest() {
    replyEvent.ResetEvent();
    return TakeUnread();
}

// The count is updated under unreadLock before the event is set, so the worker that the event
// wakes finds this reply in TakeUnread. refusal keeps only the first non-success: statuses 0, 11,
// 1 give count 3 and refusal 11.
void CDeviceLink::SignalReply() {
    {
        std::lock_guard<std::mutex> guard(unreadLock);
        ++unread.count;
        const std::int32_t status = replyStatus.load();
        if (status != kReplySuccess && unread.refusal == kReplySuccess) {
            unread.refusal = status;
        }
    }
    replyEvent.SetEvent();
}

// Hands back the counter and zeroes it in one locked step, so each signalled reply is counted by
// at most one caller.
RepliesSeen CDeviceLink::TakeUnread() {
    std::lock_guard<std::mutex> guard(unreadLock);
    const RepliesSeen seen = unread;
    unread = {};
    return seen;
}

Reply CDeviceLink::LastReply() const {
    return Reply{false, replyStatus.load(), reportedModelId.load()};
}

Reply CDeviceLink::AwaitReply(DWORD timeoutMs) {
    // A cancelled link skips the wait through short-circuit evaluation and counts as signalled, so
    // its unread replies are taken as well.
    const bool signalled =
        cancelled.load() || WaitForSingleObject(replyEvent, timeoutMs) == WAIT_OBJECT_0;
    // The status is read after the wait, so it is the one the dispatcher stored before it
    // signalled.
    Reply reply = LastReply();
    if (cancelled.load()) {
        reply.status = kReplyCancelled;
    }
    // If the wait timed out while Cancel ran, the result still reports arrived with
    // kReplyCancelled, but the counter is left for the next call.
    reply.arrived = signalled || cancelled.load();
    if (signalled) {
        reply.seen = TakeUnread();
    }
    return reply;
}

void CDeviceLink::SetMessageObserver(
    std::function<void(MessageDirection, const std::uint8_t*, std::size_t)> newObserver) {
    std::lock_guard<std::mutex> guard(observerLock);
    observer = std::move(newObserver);
}

void CDeviceLink::Observe(MessageDirection direction, const std::uint8_t* bytes,
                          std::size_t length) {
    // The observer is called while observerLock is held. Sends from the worker and messages from
    // the receive thread therefore reach it one at a time, and SetMessageObserver cannot replace
    // it in mid-call.
    std::lock_guard<std::mutex> guard(observerLock);
    if (observer) {
        observer(direction, bytes, length);
    }
}

int CDeviceLink::SendSysEx(const std::uint8_t* data, std::int32_t length) {
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(const_cast<std::uint8_t*>(data));
    header.dwBufferLength = static_cast<DWORD>(length);
    header.dwFlags = 0;
    // The observer sees the bytes before the send, including sends that fail. A result of 1 from
    // the port maps to 0; anything else maps to -1.
    Observe(MessageDirection::kToDevice, data, static_cast<std::size_t>(length));
    return midiOut.SendLongMessage(&header) == 1 ? 0 : -1;
}

int CDeviceLink::Ack() {
    // Runs on the receive thread when the device sends BeginUpdate, EndUpdate or command 05.
    // txLock keeps it from assembling over a worker's message in txBuffer.
    TxGuard guard(txLock);
    return SendSysEx(txBuffer, AssembleAck());
}

int CDeviceLink::BeginUpdate() {
    TxGuard guard(txLock);
    return SendSysEx(txBuffer, AssembleBeginUpdate());
}

int CDeviceLink::EndUpdate() {
    TxGuard guard(txLock);
    return SendSysEx(txBuffer, AssembleEndUpdate());
}

int CDeviceLink::WriteBlock(std::uint8_t model, const std::uint8_t* data, std::int32_t address,
                            std::int32_t length) {
    TxGuard guard(txLock);
    const std::int32_t messageLength = AssembleWriteBlock(model, data, address, length);
    // A rejected length never reaches the port.
    return messageLength < 0 ? -1 : SendSysEx(txBuffer, messageLength);
}

int CDeviceLink::EraseRegion(std::uint8_t model, std::int32_t address, std::int32_t size) {
    TxGuard guard(txLock);
    return SendSysEx(txBuffer, AssembleEraseRegion(model, address, size));
}

int CDeviceLink::ReadMemory(std::int32_t address, std::int32_t length) {
    TxGuard guard(txLock);
    // Addresses the model byte from the last identity reply, not Model() as Ack, BeginUpdate and
    // EndUpdate do.
    return SendSysEx(txBuffer, AssembleReadMemory(reportedModelId.load(), address, length));
}

int CDeviceLink::SendIdentityRequest() {
    // The identity messages go straight from their templates, not from txBuffer. txLock is still
    // held because the templates are written under it.
    TxGuard guard(txLock);
    return SendSysEx(identityRequestTemplate, sizeof identityRequestTemplate);
}

int CDeviceLink::SendHostIdentityReply() {
    TxGuard guard(txLock);
    return SendSysEx(hostIdentityReplyTemplate, sizeof hostIdentityReplyTemplate);
}

void CDeviceLink::Cancel() {
    // The flag is never cleared, so every later AwaitReply returns without blocking. The status is
    // stored before the event is set, so a worker that is already waiting reads kReplyCancelled.
    cancelled = true;
    replyStatus = kReplyCancelled;
    replyEvent.SetEvent();
}

void CDeviceLink::ProcessReplies() {
    for (;;) {
        const ReceivedMessage* message = midiIn.WaitNextMessage();
        // A null message ends this pass, and ReceiveThread then checks listening to decide whether
        // to wait again.
        if (message == nullptr) {
            return;
        }
        Observe(MessageDirection::kFromDevice, message->bytes, message->length);
        DispatchMessage(message->bytes, message->length);
        // Each message is popped only after dispatch, while the observer and dispatcher are done
        // with its bytes.
        midiIn.PopMessage();
    }
}

// Every read below is guarded by the message's length: a message too short for what it
// would be read for is dropped without a trace, like any message that is not for us.
void CDeviceLink::DispatchMessage(const std::uint8_t* bytes, std::size_t length) {
    // Five bytes cover everything either branch reads before its own checks: the start byte and
    // bytes 1, 3 and 4.
    if (length < 5 || bytes[0] != kSysExStart) {
        return;
    }
    if (bytes[1] == kManufacturerId) {
        // Manufacturer messages carrying another model byte are ignored. After AdoptModel, the
        // expected byte changes.
        if (bytes[3] != modelId.load()) {
            return;
        }
        switch (bytes[4]) {
            case kCommandAck:
                if (length < 6) return;
                replyStatus = bytes[5];
                SignalReply();
                break;
            case kCommandBeginUpdate:
            // These device commands are answered with an Ack from this thread, and the waiting
            // worker is not signalled.
            case kCommandEndUpdate:
            case kCommandDeviceRequest05:
                Ack();
                break;
            case kCommandWriteBlock:
                // A WriteBlock coming back from the device counts as success without any status
                // byte being read.
                replyStatus = kReplySuccess;
                SignalReply();
                break;
            case kCommandReadMemory:
                HandleMemoryData(bytes, length);
                break;
            default:
                break;
        }
    } else if (bytes[1] == kUniversalNonRealTime && bytes[3] == kGeneralInformation) {
        if (bytes[4] == kIdentityRequestSubId) {
            SendHostIdentityReply();
        } else if (bytes[4] == kIdentityReplySubId) {
            if (length < 7) return;
            replyStatus = kReplySuccess;
            // The reported model is stored for LastReply and ReadMemory, but it is not adopted
            // here; that is left to AdoptModel.
            reportedModelId = bytes[6];
            SignalReply();
        }
    }
}

// A memory read reply: F0 52 00 model 60 04 30 .. .. n(2) packed(P) crc(5) F7. The data is
// accepted when its checksum matches; a reply that is not a read reply, or whose checksum
// fails, leaves status 1 (or the status as it was, for a byte 5 other than 04) and signals.
// A declared length that runs past the message, or past readBuffer, is dropped unsignalled.
void CDeviceLink::HandleMemoryData(const std::uint8_t* bytes, std::size_t length) {
    if (length < 6) {
        return;
    }
    if (bytes[5] != kReadMemoryDataMarker) {
        SignalReply();
        return;
    }
    if (length < 7) {
        return;
    }
    if (bytes[6] != kReadMemorySubCode) {
        replyStatus = kReplyReadRejected;
        SignalReply();
        return;
    }
    if (length < 11) {
        return;
    }
    // n is the declared data length. For example, n = 10 packs to 12 bytes, so the message must
    // hold at least 11 + 12 + 5 = 28 bytes.
    const std::int32_t n = static_cast<std::int32_t>(DecodeSeptets14(bytes + 9));
    const std::int32_t packed = PackedLength(n);
    if (static_cast<std::size_t>(11 + packed + 5) > length) {
        return;
    }
    bool accepted = false;
    {
        std::lock_guard<std::mutex> guard(readLock);
        const std::int32_t offset = readLength.load();
        // Written as a subtraction so that offset + n cannot overflow; n can reach 16383 from its
        // two septets.
        if (offset < 0 || n > kReadBufferSize - offset) {
            return;
        }
        // The data is unpacked in place before it is checked. A failed check leaves readLength
        // where it was, so the next accepted reply overwrites these bytes.
        UnpackSeptets(readBuffer + offset, bytes + 11, packed);
        const std::uint32_t crc = Crc32(readBuffer + offset, static_cast<std::uint32_t>(n));
        accepted = crc == DecodeSeptets32(bytes + 11 + packed);
        if (accepted) {
            readLength = offset + n;
        } else {
            readCorrupted = true;
        }
    }
    replyStatus = accepted ? kReplySuccess : kReplyReadRejected;
    SignalReply();
}

UINT CDeviceLink::ReceiveThread(LPVOID owner) {
    auto* link = static_cast<CDeviceLink*>(owner);
    // Each pass runs ProcessReplies until it yields no message, then rechecks listening.
    while (link->listening.load() != 0) {
        link->ProcessReplies();
    }
    // Last touch of the owner: from here the thread only returns.
    link->receiveThreadEnded.SetEvent();
    return 0;
}

bool CDeviceLink::StartReceiveThread() {
    // The event is reset and the flags set before the thread exists. The thread's first check
    // therefore passes, and ReceiveThreadRunning is true at once. A failed start puts all three
    // back.
    receiveThreadEnded.ResetEvent();
    listening = 1;
    receiveThreadRunning = true;
    if (AfxBeginThread(&CDeviceLink::ReceiveThread, this, THREAD_PRIORITY_ABOVE_NORMAL) ==
        nullptr) {
        receiveThreadRunning = false;
        listening = 0;
        receiveThreadEnded.SetEvent();
        return false;
    }
    return true;
}

bool CDeviceLink::ReceiveThreadRunning() {
    // Polls with a zero timeout, so it never blocks.
    return receiveThreadEnded.Wait(0) != WAIT_OBJECT_0;
}

void CDeviceLink::StopReceiveThread() {
    // listening is cleared first so the woken thread leaves its loop. The exchange lets only the
    // first caller after a start wake the thread and wait; later calls return at once.
    listening = 0;
    if (!receiveThreadRunning.exchange(false)) {
        return;
    }
    midiIn.WakeConsumer();
    // The wait ends with the thread's last act in ReceiveThread, after which it no longer touches
    // this object.
    receiveThreadEnded.Wait(INFINITE);
}

}  // namespace vkt3
