/*
 * Builds the emulated device's MIDI ports on JACK, the ALSA sequencer or a raw MIDI card, and runs
 * two threads between those ports and the device. Incoming bytes come from RtMidi's input callback
 * or the ALSA side's receiver and are pushed into the message ring. The receiving thread pops
 * whole messages, hands them to the device and schedules each reply with a departure time. The
 * sending thread waits on the reply queue under the shared mutex and writes each reply when its
 * time comes, to the second JACK sender or to the ALSA side. The destructor stops input first,
 * then wakes and joins both threads.
 */
#include "tools/vkt3_emulator/device_ports.h"

#include <RtMidi.h>

#include "emulator/bus_device.h"
#include "platform/time_scale.h"

namespace vkt3 {
namespace {

// With this callback set, RtMidi calls it instead of printing or throwing, so its error reports
// are simply dropped.
void IgnoreRtMidiError(RtMidiError::Type /*type*/, const std::string& /*text*/, void* /*user*/) {}

// Turns a zero-based index into the port's one-based name: 0 gives "MIDI 1" and 1 gives "MIDI 2".
std::string PortName(std::size_t index) {
    return "MIDI " + std::to_string(index + 1);
}

}  // namespace

// Both forms take the device's name from the slot's first input port name; the Windows form also
// reads index 1 of both name lists, so each list needs at least two entries.
SequencerLayout DeviceSequencerLayout(int slot, SequencerNaming naming) {
    const std::vector<std::string> inputs = DeviceInputPortNames(slot);
    const std::vector<std::string> outputs = DeviceOutputPortNames(slot);
    const std::string& name = inputs.front();
    SequencerLayout layout;
    if (naming == SequencerNaming::kUsb) {
        layout.client = name;
        // Gives "NAME MIDI 1" and "NAME MIDI 2", each both ways by the Port defaults; the device
        // listens and answers on index 1.
        for (std::size_t i = 0; i < 2; ++i) layout.ports.push_back({name + " " + PortName(i)});
        layout.listening = layout.answering = 1;
        return layout;
    }
    // At 31 characters or more, "client - port" never fits in a port name's 31.
    layout.client = name + " (Windows port names)";
    // Port 0 goes both ways, port 1 only carries data to the host and port 2 only from it, so the
    // device answers on 1 and listens on 2.
    layout.ports = {{name}, {inputs[1], true, false}, {outputs[1], false, true}};
    layout.answering = 1;
    layout.listening = 2;
    return layout;
}

CDevicePorts::CDevicePorts(CEmulatedDevice& device) : device(device), lastLeave(Clock::now()) {}

// On ALSA one CAlsaDeviceSide stands for every port; otherwise two JACK senders and two RtMidi
// inputs are built, one per port. Any failure returns null, and the threads start only once every
// port is open, so a half-built object has no thread to join.
std::unique_ptr<CDevicePorts> CDevicePorts::Open(CEmulatedDevice& device, RtMidiSystem system,
                                                 int slot, SequencerNaming naming,
                                                 std::string* why) {
    const std::string client = DeviceInputPortNames(slot).front();
    if (!SystemMidiOpens(system, client, why)) {
        return nullptr;
    }
    std::unique_ptr<CDevicePorts> ports(new CDevicePorts(device));
    if (system == RtMidiSystem::kAlsa) {
        ports->alsa = CAlsaDeviceSide::OpenSequencer(DeviceSequencerLayout(slot, naming),
                                                     ports->ReceiverOfAlsa(), why);
        if (ports->alsa == nullptr) return nullptr;
        ports->StartThreads();
        return ports;
    }
    try {
        for (std::size_t i = 0; i < 2; ++i) {
            auto out = CJackSender::Open(client, PortName(i), why);
            if (out == nullptr) return nullptr;
            ports->jackToHost.push_back(std::move(out));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            auto in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client);
            in->setErrorCallback(IgnoreRtMidiError);
            // SysEx is kept, while timing clock and active sensing are dropped.
            in->ignoreTypes(false, true, true);
            // The device answers on its second port only; the first one takes and drops.
            in->setCallback(&CDevicePorts::OnMessage, i == 1 ? ports.get() : nullptr);
            // The callback is set before the port opens, so every message from the first one on
            // goes to OnMessage.
            in->openVirtualPort(PortName(i));
            ports->fromHost.push_back(std::move(in));
        }
    } catch (const std::exception& error) {
        if (why != nullptr) *why = error.what();
        return nullptr;
    }
    ports->StartThreads();
    return ports;
}

std::unique_ptr<CDevicePorts> CDevicePorts::OpenRawMidi(CEmulatedDevice& device,
                                                        const std::string& card, std::string* why) {
    std::unique_ptr<CDevicePorts> ports(new CDevicePorts(device));
    ports->alsa = CAlsaDeviceSide::OpenRawMidi(card, ports->ReceiverOfAlsa(), why);
    if (ports->alsa == nullptr) return nullptr;
    ports->StartThreads();
    return ports;
}

// The receiver only copies the bytes into the ring, so the ALSA side's thread returns at once; the
// device itself runs on the receiving thread.
CAlsaDeviceSide::Receiver CDevicePorts::ReceiverOfAlsa() {
    return [this](const std::uint8_t* bytes, std::size_t length) { incoming.Push(bytes, length); };
}

void CDevicePorts::StartThreads() {
    receiver = std::thread([this] { Receive(); });
    sender = std::thread([this] { SendReplies(); });
}

CDevicePorts::~CDevicePorts() {
    try {
        // Inputs close first so that no callback pushes into the ring while the threads stop;
        // errors from closing are swallowed because a destructor must not throw.
        for (auto& in : fromHost) in->closePort();
        fromHost.clear();  // no input callback runs after this
    } catch (...) {
    }
    alsa.reset();  // nor a receiver call after this
    {
        std::lock_guard<std::mutex> guard(lock);
        // The flag is set under the lock that SendReplies checks it under before it waits, so that
        // thread cannot miss the notify below.
        stopping = true;
    }
    repliesChanged.notify_all();
    // Wakes the receiving thread from incoming.Wait so it sees the flag.
    incoming.Wake();
    if (receiver.joinable()) receiver.join();
    if (sender.joinable()) sender.join();
    // The JACK senders go only after the sending thread has joined, because that thread may still
    // be writing to one of them.
    jackToHost.clear();
}

// Runs on RtMidi's input thread; user is null for the first port, so its messages stop here, as do
// empty ones.
void CDevicePorts::OnMessage(double /*deltaTime*/, std::vector<unsigned char>* message,
                             void* user) {
    if (user == nullptr || message == nullptr || message->empty()) {
        return;
    }
    static_cast<CDevicePorts*>(user)->incoming.Push(message->data(), message->size());
}

// The stop flag is checked only after the ring has been drained, so messages already pushed still
// reach the device before the thread ends. The device's replies are scheduled in the order it
// returns them.
void CDevicePorts::Receive() {
    std::vector<std::uint8_t> message;
    std::uint32_t tag = 0;
    for (;;) {
        incoming.Wait();
        while (incoming.Pop(message, tag)) {
            for (DeviceReply& reply : device.Receive(message)) {
                Schedule(std::move(reply.bytes), reply.delayMs);
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            return;
        }
    }
}

// Replies leave in the order the device made them, each no earlier than its delay, and take
// the link's time on the way back.
void CDevicePorts::Schedule(std::vector<std::uint8_t> bytes, double delayMs) {
    // Read before taking the lock, so the device is not called while the queue is locked.
    const TimingModel timing = device.Timing();
    std::lock_guard<std::mutex> guard(lock);
    const auto now = Clock::now();
    // Example: lastLeave 5 ms in the past, delay 2, wire time 1 and latency 3 give leave now+2,
    // lastLeave now+3 and a due time of now+6. A next reply with delay 0 still cannot leave before
    // now+3.
    Clock::time_point leave = std::max(now + ScaledMilliseconds(delayMs), lastLeave);
    lastLeave = leave + ScaledMilliseconds(timing.WireMs(bytes.size()));
    replies.push_back(Reply{lastLeave + ScaledMilliseconds(timing.latencyMs), std::move(bytes)});
    repliesChanged.notify_all();
}

// The lock is held except while a reply is written, so Schedule can append during the write. Each
// wait loops back to recheck the flag and the queue front, which covers spurious wakeups and new
// replies.
void CDevicePorts::SendReplies() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        if (stopping) {
            return;
        }
        if (replies.empty()) {
            repliesChanged.wait(held);
            continue;
        }
        if (Clock::now() < replies.front().at) {
            repliesChanged.wait_until(held, replies.front().at);
            continue;
        }
        Reply reply = std::move(replies.front());
        replies.pop_front();
        held.unlock();
        // A reply that cannot go is lost, as on a cable that was pulled.
        if (!jackToHost.empty()) {
            // Index 1 is the second JACK port, the one the device answers on.
            jackToHost[1]->Send(reply.bytes.data(), reply.bytes.size());
        } else {
            alsa->Send(reply.bytes.data(), reply.bytes.size());
        }
        held.lock();
    }
}

}  // namespace vkt3
