/*
 * An in-process MIDI bus: devices attach under ids with named input and output ports, a receiver
 * for what the host sends them and a link timing, and the host reaches their ports through the
 * transport calls, numbered across devices in the order they attached. All of the bus's state is
 * guarded by the one mutex `lock`; device receivers run with it released, while host events are
 * raised with it held. A host message takes the device's wire in turn, is finished once its last
 * byte has left, and is delivered after the link's latency, either at once on the sender's thread
 * or by the output link's own thread. Bytes a device sends to the host are scheduled the same way
 * and land from the input link's thread, started at the first bytes that must wait. Clear
 * withdraws every open port and waits until every link thread has ended, as counted in
 * liveThreads.
 */
#include "platform/midi/virtual/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/midi/engine.h"
#include "platform/time_scale.h"

namespace vkt3 {

namespace {

using Clock = std::chrono::steady_clock;

std::string CutName(std::string name) {
    // Longer names keep their first MAXPNAMELEN - 1 characters, one short of MAXPNAMELEN, leaving
    // a place for a terminating null.
    if (name.size() > static_cast<std::size_t>(MAXPNAMELEN - 1)) {
        name.resize(MAXPNAMELEN - 1);
    }
    return name;
}

// The time `length` bytes occupy the wire: at 1000 bytes per second, 3 bytes take 3 ms; a rate of
// zero or below makes the wire take no time.
Clock::duration WireTime(std::size_t length, const MidiLinkTiming& timing) {
    if (timing.bytesPerSecond <= 0.0) {
        return Clock::duration::zero();
    }
    return ScaledMilliseconds(static_cast<double>(length) * 1000.0 / timing.bytesPerSecond);
}

// The earliest of the times a thread must wake for.
class CNextWake {
  public:
    void Consider(Clock::time_point at) {
        // Keeps only the minimum, so the thread wakes for whichever deadline comes first.
        if (!next || at < *next) {
            next = at;
        }
    }
    template <class Condition>
    void Wait(Condition& condition, std::unique_lock<std::mutex>& held) const {
        // With no deadline the wait lasts until a notify; callers re-check everything after each
        // wake, so an early or spurious wake does no harm.
        if (next) {
            condition.wait_until(held, *next);
        } else {
            condition.wait(held);
        }
    }

  private:
    std::optional<Clock::time_point> next;
};

}  // namespace

struct CVirtualBus::Device {
    int id = 0;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    MidiDeviceReceiver receiver;
    MidiLinkTiming timing;
    // Cleared by DetachDevice and Clear; a host Send then fails with MMSYSERR_NODRIVER and nothing
    // more reaches the receiver.
    bool attached = true;
    // When the host-to-device wire is next free. All output ports of one device share it, so a
    // message waits for every earlier one on any of them; toHostWireFree does the same the other
    // way.
    Clock::time_point toDeviceWireFree{};
    Clock::time_point toHostWireFree{};
    std::vector<std::shared_ptr<OutLink>> openOutputs;  // per port, null while closed
    std::vector<std::shared_ptr<InLink>> openInputs;
    std::vector<std::thread::id> receiverThreads;  // threads inside the receiver right now
};

// An open output port; its thread finishes messages and hands them to the device.
struct CVirtualBus::OutLink {
    struct Message {
        std::uint64_t token = 0;
        std::vector<std::uint8_t> bytes;
        // When its last byte has left the wire (SendDone is due); deliverAt is that plus the
        // link's latency, when the receiver gets the bytes.
        Clock::time_point doneAt;
        Clock::time_point deliverAt;
        bool finishPending = true;  // the host still waits for it
        bool deliveryPending = true;
    };

    std::shared_ptr<Device> device;
    std::size_t port = 0;
    CMidiOutputEvents* events = nullptr;  // null once closed or withdrawn
    std::deque<Message> messages;
    int direct = 0;  // messages being handed to the device on the sender's thread right now
    // Set by CloseOutput and Clear; the thread ends once no message is left.
    bool closing = false;
    std::condition_variable wake;
    std::thread thread;

    // What the host still waits for is finished at once and not delivered.
    void FinishAll() {
        // Runs under the bus lock when the device detaches: the host is told every waiting message
        // is done, and nothing still on the wire is delivered.
        for (Message& message : messages) {
            if (message.finishPending && events != nullptr) {
                events->SendDone(message.token);
            }
        }
        messages.clear();
        wake.notify_all();
    }
};

// An open input port; bytes that take time on the link land from its thread.
struct CVirtualBus::InLink {
    struct Incoming {
        // Taken from the bus's counter, so items landing at the same instant keep the order
        // SendToHost gave them.
        std::uint64_t sequence = 0;
        bool departed = false;  // on the wire; `at` is then its arrival time
        Clock::time_point at;
        std::vector<std::uint8_t> bytes;
    };

    std::shared_ptr<Device> device;
    std::size_t port = 0;
    CMidiInputEvents* events = nullptr;  // null once closed or withdrawn
    // Open, and its device attached: written under the bus lock, read without it, so that the
    // host's callback, which asks as it hands a buffer back, never waits for a delivery.
    std::atomic<bool> connected{false};
    // Kept in the order queued, not by arrival; RunInput sorts what lands.
    std::vector<Incoming> incoming;
    bool closing = false;
    std::condition_variable wake;
    std::thread thread;
};

class CVirtualBus::COutputPort final : public CMidiOutputPort {
  public:
    COutputPort(CVirtualBus& bus, std::shared_ptr<OutLink> link)
        : bus(bus), link(std::move(link)) {}
    // Closing waits for the link's thread, except when run on that thread itself.
    ~COutputPort() override { bus.CloseOutput(link); }
    MMRESULT Send(std::uint64_t token, const std::uint8_t* bytes, std::size_t length,
                  bool& done) override {
        return bus.Send(*link, token, bytes, length, done);
    }
    void Cancel() override { bus.Cancel(*link); }

  private:
    CVirtualBus& bus;
    std::shared_ptr<OutLink> link;
};

class CVirtualBus::CInputPort final : public CMidiInputPort {
  public:
    CInputPort(CVirtualBus& bus, std::shared_ptr<InLink> link) : bus(bus), link(std::move(link)) {}
    ~CInputPort() override { bus.CloseInput(link); }
    bool Connected() override { return bus.Connected(*link); }

  private:
    CVirtualBus& bus;
    std::shared_ptr<InLink> link;
};

CVirtualBus::CVirtualBus() = default;

CVirtualBus::~CVirtualBus() {
    Clear();
}

CVirtualBus& VirtualBus() {
    // Never destroyed: threads that end late must still find it.
    static CVirtualBus* bus = new CVirtualBus();
    return *bus;
}

CMidiDriver& VirtualBusDriver() {
    // Never destroyed: a driver thread that ends late must still find it.
    static CMidiPortEngine* engine = new CMidiPortEngine(VirtualBus());
    return *engine;
}

// ---------------------------------------------------------------------------------------------
// Devices

int CVirtualBus::AttachDevice(std::vector<std::string> inputPortNames,
                              std::vector<std::string> outputPortNames, MidiDeviceReceiver receiver,
                              MidiLinkTiming timing) {
    auto device = std::make_shared<Device>();
    for (auto& name : inputPortNames) {
        device->inputNames.push_back(CutName(std::move(name)));
    }
    for (auto& name : outputPortNames) {
        device->outputNames.push_back(CutName(std::move(name)));
    }
    // One slot per port name, so a port index on the device indexes names and slots alike.
    device->openInputs.assign(device->inputNames.size(), nullptr);
    device->openOutputs.assign(device->outputNames.size(), nullptr);
    device->receiver = std::move(receiver);
    device->timing = timing;
    std::lock_guard<std::mutex> guard(lock);
    // The id comes under the lock; the device goes last, so its ports are numbered after every
    // port of the devices attached before it.
    device->id = nextDeviceId++;
    devices.push_back(device);
    return device->id;
}

// False for an id not attached, including one already detached. Host ports of the device stay open
// but carry nothing more; the ports of devices attached later move down in the numbering.
bool CVirtualBus::DetachDevice(int deviceId) {
    MidiDeviceReceiver released;  // whatever the receiver holds goes after the lock
    std::unique_lock<std::mutex> held(lock);
    auto found = std::find_if(devices.begin(), devices.end(),
                              [deviceId](const auto& device) { return device->id == deviceId; });
    if (found == devices.end()) {
        return false;
    }
    std::shared_ptr<Device> device = *found;
    devices.erase(found);
    device->attached = false;
    // Pending host messages are finished now rather than left waiting for a wire that no longer
    // exists.
    for (const auto& out : device->openOutputs) {
        if (out != nullptr) {
            out->FinishAll();
        }
    }
    for (const auto& in : device->openInputs) {
        if (in != nullptr) {
            in->connected = false;
            in->incoming.clear();
        }
    }
    // A receiver may detach its own device; it only waits for the others.
    const auto self = std::this_thread::get_id();
    // Waits, with the lock released while waiting, until every receiver call on another thread has
    // returned; after that no call can start, since CallReceiver checks `attached`.
    receiversChanged.wait(held, [&] {
        return std::all_of(device->receiverThreads.begin(), device->receiverThreads.end(),
                           [self](std::thread::id id) { return id == self; });
    });
    // The receiver is moved into `released`, which is destroyed after `held`, so whatever it
    // captured goes without the bus lock and may call back into the bus.
    released = std::move(device->receiver);
    device->receiver = nullptr;
    held.unlock();
    return true;
}

bool CVirtualBus::SetDeviceReceiver(int deviceId, MidiDeviceReceiver receiver) {
    MidiDeviceReceiver previous;  // released after the lock
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Device> device = FindDevice(deviceId);
    if (device == nullptr) {
        return false;
    }
    // The old receiver goes to `previous`, which is destroyed after the guard; a call already
    // running keeps its own copy.
    previous = std::exchange(device->receiver, std::move(receiver));
    return true;
}

bool CVirtualBus::SetLinkTiming(int deviceId, MidiLinkTiming timing) {
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Device> device = FindDevice(deviceId);
    if (device == nullptr) {
        return false;
    }
    // Only later messages use the new timing; times already computed stay.
    device->timing = timing;
    return true;
}

// False for an unknown device, an index out of range, a port the host has not opened, or empty
// bytes.
bool CVirtualBus::SendToHost(int deviceId, int inputPortIndexOnDevice,
                             std::vector<std::uint8_t> bytes, double delayMs) {
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Device> device = FindDevice(deviceId);
    if (device == nullptr || inputPortIndexOnDevice < 0 ||
        inputPortIndexOnDevice >= static_cast<int>(device->openInputs.size())) {
        return false;
    }
    const std::shared_ptr<InLink> link =
        device->openInputs[static_cast<std::size_t>(inputPortIndexOnDevice)];
    if (link == nullptr || bytes.empty()) {
        return false;
    }
    const auto now = Clock::now();
    InLink::Incoming item;
    item.sequence = nextSequence++;
    // A positive delay holds the bytes back: `at` is then when they leave, and RunInput puts them
    // on the wire.
    if (delayMs > 0.0) {
        item.at = now + ScaledMilliseconds(delayMs);
    } else {
        // E.g. at 1000 bytes per second with 2 ms latency and a free wire, 3 bytes leave at now +
        // 3 ms and arrive at now + 5 ms.
        const auto start = std::max(now, device->toHostWireFree);
        device->toHostWireFree = start + WireTime(bytes.size(), device->timing);
        item.departed = true;
        item.at = device->toHostWireFree + ScaledMilliseconds(device->timing.latencyMs);
    }
    // A link that takes no time, with nothing else on the way, hands the bytes over at once.
    if (item.departed && item.at <= now && link->incoming.empty()) {
        // Called on the device's thread with the bus lock held; any queued item would land
        // earlier, hence the empty check to keep order.
        link->events->Received(bytes.data(), bytes.size());
        return true;
    }
    try {
        item.bytes = std::move(bytes);
        link->incoming.push_back(std::move(item));
        // The link's thread starts with the first bytes that must wait, and is counted so Clear
        // can wait for it.
        if (!link->thread.joinable()) {
            link->thread = std::thread([this, link] { RunInput(link); });
            ++liveThreads;
        }
    } catch (const std::exception&) {
        return false;
    }
    link->wake.notify_all();
    return true;
}

std::shared_ptr<CVirtualBus::Device> CVirtualBus::FindDevice(int deviceId) const {
    for (const auto& device : devices) {
        if (device->id == deviceId) {
            return device;
        }
    }
    return nullptr;
}

bool CVirtualBus::LocatePort(MidiDirection direction, UINT index, std::shared_ptr<Device>& device,
                             std::size_t& port) const {
    // Ports are numbered through the devices in attach order: with 2 and 3 ports, index 3 is the
    // second device's port 1.
    std::size_t remaining = index;
    for (const auto& candidate : devices) {
        const std::size_t ports = direction == MidiDirection::kInput
                                      ? candidate->inputNames.size()
                                      : candidate->outputNames.size();
        if (remaining < ports) {
            device = candidate;
            port = remaining;
            return true;
        }
        remaining -= ports;
    }
    return false;
}

void CVirtualBus::Clear() {
    // Events and receivers are collected under the lock and used or released only after it.
    std::vector<CMidiOutputEvents*> outEvents;
    std::vector<CMidiInputEvents*> inEvents;
    std::vector<MidiDeviceReceiver> receivers;  // released after the lock
    {
        std::vector<std::thread> threads;
        std::unique_lock<std::mutex> held(lock);
        for (auto& link : outLinks) {
            if (link->events != nullptr) {
                // Nulling `events` stops every later SendDone and Received, and makes the host
                // ports' closing touch no slot.
                outEvents.push_back(std::exchange(link->events, nullptr));
            }
            link->closing = true;
            // Messages are dropped without SendDone; Withdrawn below stands for all of them.
            link->messages.clear();
            link->wake.notify_all();
            if (link->thread.joinable()) {
                threads.push_back(std::move(link->thread));
            }
        }
        for (auto& link : inLinks) {
            if (link->events != nullptr) {
                inEvents.push_back(std::exchange(link->events, nullptr));
            }
            link->connected = false;
            link->closing = true;
            link->incoming.clear();
            link->wake.notify_all();
            if (link->thread.joinable()) {
                threads.push_back(std::move(link->thread));
            }
        }
        outLinks.clear();
        inLinks.clear();
        std::vector<std::shared_ptr<Device>> detached = std::move(devices);
        devices.clear();
        for (auto& device : detached) {
            device->attached = false;
            std::fill(device->openOutputs.begin(), device->openOutputs.end(), nullptr);
            std::fill(device->openInputs.begin(), device->openInputs.end(), nullptr);
        }
        held.unlock();
        // Joined with the lock released, since each thread needs the lock to see `closing` and
        // end.
        for (std::thread& thread : threads) {
            thread.join();
        }
        held.lock();
        // Also covers output threads detached by CloseOutput, which Clear cannot join.
        threadsChanged.wait(held, [this] { return liveThreads == 0; });
        for (auto& device : detached) {
            receivers.push_back(std::exchange(device->receiver, nullptr));
        }
    }
    // Raised only once every link thread has ended, so no event can follow Withdrawn.
    for (CMidiOutputEvents* events : outEvents) {
        events->Withdrawn();
    }
    for (CMidiInputEvents* events : inEvents) {
        events->Withdrawn();
    }
}

void CVirtualBus::ThreadEnded() {
    // Called with the bus lock held, as the waiting in Clear requires.
    --liveThreads;
    threadsChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The transport

UINT CVirtualBus::PortCount(MidiDirection direction) {
    std::lock_guard<std::mutex> guard(lock);
    // Summed over attached devices afresh on every call, so it follows attaches and detaches.
    std::size_t count = 0;
    for (const auto& device : devices) {
        count +=
            (direction == MidiDirection::kInput ? device->inputNames : device->outputNames).size();
    }
    return static_cast<UINT>(count);
}

bool CVirtualBus::PortName(MidiDirection direction, UINT index, std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Device> device;
    std::size_t port = 0;
    if (!LocatePort(direction, index, device, port)) {
        return false;
    }
    name = (direction == MidiDirection::kInput ? device->inputNames : device->outputNames)[port];
    return true;
}

MMRESULT CVirtualBus::OpenOutput(UINT index, CMidiOutputEvents& events,
                                 std::unique_ptr<CMidiOutputPort>& port) {
    // Made before the lock: one that is not handed out closes nothing, after the lock.
    std::shared_ptr<OutLink> link;
    // Destroyed after the guard on an early return, so its CloseOutput can take the lock; with
    // `events` still null it frees no slot.
    std::unique_ptr<COutputPort> made;
    try {
        link = std::make_shared<OutLink>();
        made = std::make_unique<COutputPort>(*this, link);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    std::lock_guard<std::mutex> guard(lock);
    std::size_t portOnDevice = 0;
    // Fills link->device, which the port object and thread then keep alive.
    if (!LocatePort(MidiDirection::kOutput, index, link->device, portOnDevice)) {
        return MMSYSERR_BADDEVICEID;
    }
    std::shared_ptr<OutLink>& slot = link->device->openOutputs[portOnDevice];
    // Only one host opening per port.
    if (slot != nullptr) {
        return MMSYSERR_ALLOCATED;
    }
    link->port = portOnDevice;
    try {
        // Reserved before the thread starts, so the push_back below cannot throw once a thread
        // exists.
        outLinks.reserve(outLinks.size() + 1);
        link->thread = std::thread([this, link] { RunOutput(link); });
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    // The thread blocks on the lock until this call returns, so it sees `events` and `closing` as
    // set here.
    ++liveThreads;
    link->events = &events;
    outLinks.push_back(link);
    slot = link;
    port = std::move(made);
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::Send(OutLink& link, std::uint64_t token, const std::uint8_t* bytes,
                           std::size_t length, bool& done) {
    std::unique_lock<std::mutex> held(lock);
    // Null after CloseOutput or Clear.
    if (link.events == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    Device& device = *link.device;
    if (!device.attached) {
        return MMSYSERR_NODRIVER;
    }
    OutLink::Message message;
    message.token = token;
    try {
        message.bytes.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    const auto now = Clock::now();
    // The message waits for the device's wire: with the wire busy until now + 4 ms and 3 bytes at
    // 1000 per second, doneAt is now + 7 ms.
    const auto start = std::max(now, device.toDeviceWireFree);
    device.toDeviceWireFree = start + WireTime(length, device.timing);
    message.doneAt = device.toDeviceWireFree;
    message.deliverAt = device.toDeviceWireFree + ScaledMilliseconds(device.timing.latencyMs);
    // A message that takes no time on the wire has left it already.
    done = message.doneAt <= now;
    message.finishPending = !done;
    // A link that takes no time, with nothing else on the way, hands the message to the device
    // on the sender's thread, as bytes for the host land on the device's thread.
    if (message.deliverAt <= now && link.messages.empty() && link.direct == 0) {
        // CallReceiver releases the lock during the call; `direct` keeps messages sent meanwhile,
        // even from the receiver itself, queued behind this one.
        ++link.direct;
        CallReceiver(link.device, link.port, std::move(message.bytes), held);
        --link.direct;
        if (!link.messages.empty()) {
            link.wake.notify_all();  // what came meanwhile waited for this one
        }
        return MMSYSERR_NOERROR;
    }
    try {
        link.messages.push_back(std::move(message));
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    link.wake.notify_all();
    return MMSYSERR_NOERROR;
}

void CVirtualBus::Cancel(OutLink& link) {
    std::lock_guard<std::mutex> guard(lock);
    // What has not left the wire yet never reaches the device.
    std::erase_if(link.messages,
                  [](const OutLink::Message& message) { return message.finishPending; });
    link.wake.notify_all();
}

void CVirtualBus::CloseOutput(const std::shared_ptr<OutLink>& link) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Skipped when Clear has already withdrawn the link and emptied its slot.
        if (link->events != nullptr) {
            link->events = nullptr;
            link->device->openOutputs[link->port] = nullptr;
        }
        // Dropping `events` ends SendDone for what is still queued; deliveries still happen.
        std::erase(outLinks, link);
        // Messages already on the wire still reach the device; the thread ends after them.
        link->closing = true;
        link->wake.notify_all();
        thread = std::move(link->thread);
    }
    if (thread.joinable()) {
        // Joining its own thread would never return; the detached thread still calls ThreadEnded,
        // which Clear waits for.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // closed from the device's receiver
        } else {
            thread.join();
        }
    }
}

void CVirtualBus::RunOutput(const std::shared_ptr<OutLink>& link) {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        const auto now = Clock::now();
        CNextWake next;
        std::vector<std::vector<std::uint8_t>> due;
        // SendDone is raised under the bus lock, which the output events allow.
        for (OutLink::Message& message : link->messages) {
            if (message.finishPending) {
                if (message.doneAt <= now) {
                    message.finishPending = false;
                    if (link->events != nullptr) {
                        link->events->SendDone(message.token);
                    }
                } else {
                    next.Consider(message.doneAt);
                }
            }
            // Behind a message the device is taking on a sender's thread, the rest waits.
            if (message.deliveryPending && link->direct == 0) {
                if (message.deliverAt <= now) {
                    due.push_back(std::move(message.bytes));
                    message.deliveryPending = false;
                } else {
                    next.Consider(message.deliverAt);
                }
            }
        }
        // A message leaves the queue once both finishing and delivery are done.
        std::erase_if(link->messages, [](const OutLink::Message& message) {
            return !message.finishPending && !message.deliveryPending;
        });
        if (!due.empty()) {
            // Deliveries go in queue order, each with the lock released during the receiver.
            for (auto& message : due) {
                CallReceiver(link->device, link->port, std::move(message), held);
            }
            // The lock was released, so time, queue and `closing` are all looked at again before
            // waiting.
            continue;
        }
        // With messages still queued, a closing link keeps running until they are delivered.
        if (link->closing && link->messages.empty()) {
            break;
        }
        next.Wait(link->wake, held);
    }
    ThreadEnded();
}

void CVirtualBus::CallReceiver(const std::shared_ptr<Device>& device, std::size_t port,
                               std::vector<std::uint8_t> message,
                               std::unique_lock<std::mutex>& held) {
    // The message is dropped when the device has detached or has no receiver.
    if (!device->attached || !device->receiver) {
        return;
    }
    // A copy, so SetDeviceReceiver or DetachDevice can replace the receiver while this call runs.
    MidiDeviceReceiver receiver = device->receiver;
    const auto self = std::this_thread::get_id();
    // Lets DetachDevice wait for this call; one entry per call, so nested calls on one thread each
    // add and remove their own.
    device->receiverThreads.push_back(self);
    held.unlock();
    try {
        receiver(static_cast<int>(port), std::move(message));
    } catch (...) {
        // A device's failure stays on the device's side of the bus.
    }
    // The copy is destroyed before relocking, so what it held never goes under the bus lock.
    receiver = nullptr;
    held.lock();
    auto& threads = device->receiverThreads;
    threads.erase(std::find(threads.begin(), threads.end(), self));
    receiversChanged.notify_all();
}

MMRESULT CVirtualBus::OpenInput(UINT index, CMidiInputEvents& events,
                                std::unique_ptr<CMidiInputPort>& port) {
    // Made before the lock: one that is not handed out closes nothing, after the lock.
    std::shared_ptr<InLink> link;
    std::unique_ptr<CInputPort> made;
    try {
        link = std::make_shared<InLink>();
        made = std::make_unique<CInputPort>(*this, link);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    std::lock_guard<std::mutex> guard(lock);
    std::size_t portOnDevice = 0;
    if (!LocatePort(MidiDirection::kInput, index, link->device, portOnDevice)) {
        return MMSYSERR_BADDEVICEID;
    }
    std::shared_ptr<InLink>& slot = link->device->openInputs[portOnDevice];
    if (slot != nullptr) {
        return MMSYSERR_ALLOCATED;
    }
    // An input link has no thread yet; SendToHost starts one with the first bytes that must wait.
    try {
        inLinks.push_back(link);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    link->port = portOnDevice;
    link->events = &events;
    link->connected = true;
    slot = link;
    port = std::move(made);
    return MMSYSERR_NOERROR;
}

bool CVirtualBus::Connected(const InLink& link) {
    // Reads the atomic without the lock, so it never waits behind a delivery.
    return link.connected;
}

void CVirtualBus::CloseInput(const std::shared_ptr<InLink>& link) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (link->events != nullptr) {
            link->events = nullptr;
            link->device->openInputs[link->port] = nullptr;
        }
        link->connected = false;
        std::erase(inLinks, link);
        link->closing = true;
        // Bytes not yet landed are dropped; Received stops once `events` is null.
        link->incoming.clear();
        link->wake.notify_all();
        thread = std::move(link->thread);
    }
    if (thread.joinable()) {
        // Unlike an output, an input link's thread is never a receiver's, so joining is always
        // done.
        thread.join();
    }
}

void CVirtualBus::RunInput(const std::shared_ptr<InLink>& link) {
    std::unique_lock<std::mutex> held(lock);
    while (!link->closing) {
        const auto now = Clock::now();
        Device& device = *link->device;
        // Bytes that the device held back leave now and take the wire in turn.
        for (InLink::Incoming& item : link->incoming) {
            if (!item.departed && item.at <= now) {
                // Starts from the item's own departure time, not from now, so a late wake does not
                // push its arrival back.
                const auto start = std::max(item.at, device.toHostWireFree);
                device.toHostWireFree = start + WireTime(item.bytes.size(), device.timing);
                item.at = device.toHostWireFree + ScaledMilliseconds(device.timing.latencyMs);
                item.departed = true;
            }
        }
        std::vector<InLink::Incoming> landed;
        CNextWake next;
        for (auto it = link->incoming.begin(); it != link->incoming.end();) {
            if (it->departed && it->at <= now) {
                landed.push_back(std::move(*it));
                it = link->incoming.erase(it);
            } else {
                // Both held-back and travelling items set the next wake: departure or arrival.
                next.Consider(it->at);
                ++it;
            }
        }
        // Arrival order, then send order: a delayed item may land after one sent later.
        std::sort(landed.begin(), landed.end(), [](const auto& a, const auto& b) {
            return a.at != b.at ? a.at < b.at : a.sequence < b.sequence;
        });
        for (const InLink::Incoming& item : landed) {
            if (link->events != nullptr) {
                // Called with the bus lock held, which is why Received must not block.
                link->events->Received(item.bytes.data(), item.bytes.size());
            }
        }
        // After a delivery the loop looks again at once, since time has moved.
        if (landed.empty()) {
            next.Wait(link->wake, held);
        }
    }
    ThreadEnded();
}

}  // namespace vkt3
