/*
 * Emulates the Windows MIDI driver calls over in-process devices, whose input and output ports are
 * numbered across all attached devices in attach order. Every call takes the bus mutex, and each
 * open port gets a driver thread that sleeps on its condition variable until woken or until its
 * next due time. Output copies a header's bytes, marks the header done once its wire time has
 * passed, and hands the bytes to the device's receiver after the link latency. Input queues the
 * device's bytes, lands them after wire time and latency, fills host buffers, and runs the host
 * callback in order. Receivers and callbacks run with the mutex released, and counters and failure
 * hooks let tests inject errors.
 */
#include "platform/virtual_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;

// Picks the callback-type bits out of an open call's flags, for comparison with CALLBACK_NULL and
// CALLBACK_FUNCTION.
constexpr DWORD kCallbackTypeMask = 0x00070000;
// A received byte equal to this completes the input buffer it lands in.
constexpr std::uint8_t kEndOfExclusive = 0xF7;

// Names are cut to MAXPNAMELEN - 1 characters, so that the name plus its terminator fits szPname
// when the caps calls copy it with memcpy.
std::string CutName(std::string name) {
    if (name.size() > static_cast<std::size_t>(MAXPNAMELEN - 1)) {
        name.resize(MAXPNAMELEN - 1);
    }
    return name;
}

// The host polls dwFlags on its own thread while a driver thread changes it.
void ChangeFlags(MIDIHDR* header, DWORD set, DWORD clear) {
    // The compare-exchange loop sets and clears the bits in one atomic step. A host reading the
    // flags sees either the old or the new value, and a change made meanwhile by another thread is
    // kept.
    std::atomic_ref<DWORD> flags(header->dwFlags);
    DWORD old = flags.load();
    while (!flags.compare_exchange_weak(old, (old | set) & ~clear)) {
    }
}

// Returns how long a message of `length` bytes occupies the wire. At 1000 bytes per second, 10
// bytes take 10 ms, multiplied by the time scale. A rate of zero or below means the wire is free
// at once.
Clock::duration WireTime(std::size_t length, const MidiLinkTiming& timing) {
    if (timing.bytesPerSecond <= 0.0) {
        return Clock::duration::zero();
    }
    return ScaledMilliseconds(static_cast<double>(length) * 1000.0 / timing.bytesPerSecond);
}

// Only the pointer and the size are checked here. Callers that read the data check lpData
// separately.
bool HeaderArgumentsValid(const MIDIHDR* header, UINT headerSize) {
    return header != nullptr && headerSize >= sizeof(MIDIHDR);
}

}  // namespace

// One attached device. Its open handles are indexed by port, and the two wire-free times serialise
// messages per direction, so a later message queues behind an earlier one.
struct CVirtualBus::Device {
    int id = 0;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    MidiDeviceReceiver receiver;
    MidiLinkTiming timing;
    bool attached = true;
    // The time the host-to-device wire finishes its current message. A new send starts at the
    // later of now and this time.
    Clock::time_point toDeviceWireFree{};
    Clock::time_point toHostWireFree{};
    // Set by OutOpen and reset to null by OutClose and CloseEverything. The ports themselves
    // belong to the handle map and their threads.
    std::vector<OutPort*> openOutputs;  // per port, null while closed
    std::vector<InPort*> openInputs;
    // One entry per call in progress. DetachDevice waits until only its own thread is left here.
    std::vector<std::thread::id> receiverThreads;  // threads inside the receiver right now
};

// An open output handle, shared by outHandles_ and its driver thread.
struct CVirtualBus::OutPort {
    // One OutLongMsg. The header is marked done at doneAt and the copied bytes reach the receiver
    // at deliverAt. The entry is dropped once both have happened.
    struct Send {
        MIDIHDR* header = nullptr;
        std::vector<std::uint8_t> bytes;
        Clock::time_point doneAt;
        Clock::time_point deliverAt;
        bool flagPending = true;  // the driver still holds the header
        bool stuck = false;       // never marked done on its own
        bool deliveryPending = true;
    };

    std::uintptr_t id = 0;
    std::shared_ptr<Device> device;
    int port = 0;
    std::deque<Send> sends;
    bool closing = false;
    std::condition_variable wake;
    std::thread thread;
    std::thread::id threadId;

    // True while the header is queued and not yet marked done. In that state a second OutLongMsg,
    // or an unprepare, returns MIDIERR_STILLPLAYING.
    bool Holds(const MIDIHDR* header) const {
        return std::any_of(sends.begin(), sends.end(), [header](const Send& send) {
            return send.flagPending && send.header == header;
        });
    }
    bool AnyPending() const {
        return std::any_of(sends.begin(), sends.end(),
                           [](const Send& send) { return send.flagPending; });
    }
    // Hands every header back at once; messages not yet sent are dropped.
    void CompleteAll() {
        // Delivery is cancelled as well, so RunOutput erases these entries on its next pass.
        for (Send& send : sends) {
            if (send.flagPending) {
                ChangeFlags(send.header, MHDR_DONE, MHDR_INQUEUE);
                send.flagPending = false;
                send.deliveryPending = false;
            }
        }
        wake.notify_all();
    }
};

// An open input handle, shared by inHandles_ and its driver thread. Bytes move from incoming to
// arrived to buffers, and completed buffers plus open and close notices go through outbox to the
// callback.
struct CVirtualBus::InPort {
    struct Incoming {
        // The order of SendToHost calls, used to break ties between messages that land at the same
        // instant.
        std::uint64_t sequence = 0;
        bool departed = false;  // on the wire; `at` is then its arrival time
        Clock::time_point at;
        std::vector<std::uint8_t> bytes;
    };
    struct Event {
        UINT message = 0;
        MIDIHDR* header = nullptr;
        DWORD_PTR param2 = 0;
    };

    std::uintptr_t id = 0;
    std::shared_ptr<Device> device;
    int port = 0;
    MIDIINPROC callback = nullptr;
    DWORD_PTR instance = 0;
    bool started = false;
    Clock::time_point startedAt;  // of the latest start
    std::vector<Incoming> incoming;
    std::deque<std::uint8_t> arrived;  // received, waiting for a buffer
    std::deque<MIDIHDR*> buffers;      // added by the host, front is being filled
    DWORD filled = 0;                  // bytes already in the front buffer
    std::deque<Event> outbox;          // callbacks still to run, in order
    // These two count callbacks queued and callbacks run, so InReset can wait until everything
    // queued before it has run.
    std::uint64_t eventsQueued = 0;
    std::uint64_t eventsDone = 0;
    bool closing = false;
    bool silenced = false;  // no callback may run any more
    std::condition_variable wake;
    std::condition_variable eventsDoneChanged;
    std::thread thread;
    std::thread::id threadId;

    void Queue(UINT message, MIDIHDR* header, DWORD_PTR param2) {
        outbox.push_back(Event{message, header, param2});
        ++eventsQueued;
    }
    // A header counts as held while it waits in buffers, or while its MIM_LONGDATA callback has
    // not run yet.
    bool Holds(const MIDIHDR* header) const {
        return std::find(buffers.begin(), buffers.end(), header) != buffers.end() ||
               std::any_of(outbox.begin(), outbox.end(),
                           [header](const Event& event) { return event.header == header; });
    }
    void DropInput() {
        arrived.clear();
        filled = 0;
    }
    // Milliseconds since the latest InStart. This is passed as the callback's second parameter.
    DWORD_PTR Timestamp() const {
        return static_cast<DWORD_PTR>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt)
                .count());
    }
    void Complete(MIDIHDR* header, DWORD bytesRecorded) {
        header->dwBytesRecorded = bytesRecorded;
        ChangeFlags(header, MHDR_DONE, MHDR_INQUEUE);
        Queue(MIM_LONGDATA, header, Timestamp());
    }
    // A buffer is done when an F7 ends a message in it or when it is full.
    void FillBuffers() {
        // Example: with a 4-byte buffer and arriving bytes F0 01 F7 02, the F7 completes the first
        // buffer with 3 bytes. The 02 then starts the next queued buffer, or stays in arrived
        // until one is added.
        while (!arrived.empty() && !buffers.empty()) {
            MIDIHDR* header = buffers.front();
            const std::uint8_t byte = arrived.front();
            arrived.pop_front();
            // Writing at `filled` stays in bounds, because a buffer is completed as soon as
            // `filled` reaches dwBufferLength and InAddBuffer refuses zero-length buffers.
            header->lpData[filled++] = static_cast<char>(byte);
            if (byte == kEndOfExclusive || filled >= header->dwBufferLength) {
                buffers.pop_front();
                Complete(header, filled);
                filled = 0;
            }
        }
    }
};

namespace {

// Preparing and unpreparing work alike in both directions; the caller holds the bus lock.
template <class Port>
MMRESULT PrepareOnPort(const std::shared_ptr<Port>& port, MIDIHDR* header, UINT headerSize) {
    if (port == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgumentsValid(header, headerSize) || header->lpData == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    // Preparing only sets MHDR_PREPARED, so preparing the same header again is accepted.
    ChangeFlags(header, MHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
}

template <class Port>
MMRESULT UnprepareOnPort(const std::shared_ptr<Port>& port, MIDIHDR* header, UINT headerSize) {
    if (port == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgumentsValid(header, headerSize)) {
        return MMSYSERR_INVALPARAM;
    }
    // A header the driver still holds stays prepared, and the call fails.
    if (port->Holds(header)) {
        return MIDIERR_STILLPLAYING;
    }
    ChangeFlags(header, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

}  // namespace

CVirtualBus::CVirtualBus() = default;

// Closes every handle and joins the driver threads before any member is destroyed.
CVirtualBus::~CVirtualBus() {
    ResetForTest();
}

CVirtualBus& VirtualBus() {
    // Never destroyed: driver threads that end late must still find it.
    static CVirtualBus* bus = new CVirtualBus();
    return *bus;
}

// ---------------------------------------------------------------------------------------------
// Devices

int CVirtualBus::AttachDevice(std::vector<std::string> inputPortNames,
                              std::vector<std::string> outputPortNames, MidiDeviceReceiver receiver,
                              MidiLinkTiming timing) {
    // Names are cut before the lock is taken. The id comes from a counter read under the lock. The
    // new device's ports are numbered after those of every device already attached.
    auto device = std::make_shared<Device>();
    for (auto& name : inputPortNames) {
        device->inputNames.push_back(CutName(std::move(name)));
    }
    for (auto& name : outputPortNames) {
        device->outputNames.push_back(CutName(std::move(name)));
    }
    device->openInputs.assign(device->inputNames.size(), nullptr);
    device->openOutputs.assign(device->outputNames.size(), nullptr);
    device->receiver = std::move(receiver);
    device->timing = timing;
    std::lock_guard<std::mutex> lock(mutex_);
    device->id = nextDeviceId_++;
    devices_.push_back(device);
    return device->id;
}

// Removes the device, so its ports leave the numbering at once and the ports of later devices
// shift down. Queued output headers are handed back and pending input is dropped. Open handles
// stay in the maps, but the calls that check attachment return MMSYSERR_NODRIVER.
bool CVirtualBus::DetachDevice(int deviceId) {
    MidiDeviceReceiver released;  // whatever the receiver holds goes after the lock
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto found = std::find_if(devices_.begin(), devices_.end(), [deviceId](const auto& device) {
            return device->id == deviceId;
        });
        if (found == devices_.end()) {
            return false;
        }
        std::shared_ptr<Device> device = *found;
        devices_.erase(found);
        // Cleared first, so CallReceiver skips this device from now on.
        device->attached = false;
        for (OutPort* out : device->openOutputs) {
            if (out != nullptr) {
                out->CompleteAll();
            }
        }
        for (InPort* in : device->openInputs) {
            if (in != nullptr) {
                in->incoming.clear();
                in->DropInput();
            }
        }
        // A receiver may detach its own device; it only waits for the others.
        const auto self = std::this_thread::get_id();
        // Waits for receiver calls on other threads to return, so that no such call is still
        // running when the receiver is released. Each returning CallReceiver notifies
        // receiversChanged_.
        receiversChanged_.wait(lock, [&] {
            return std::all_of(device->receiverThreads.begin(), device->receiverThreads.end(),
                               [self](std::thread::id id) { return id == self; });
        });
        // `released` outlives the lock, so whatever the receiver owns is destroyed without the bus
        // mutex held.
        released = std::move(device->receiver);
        device->receiver = nullptr;
    }
    return true;
}

// `previous` is declared before the guard and is destroyed after it, so the old receiver goes once
// the lock is released.
bool CVirtualBus::SetDeviceReceiver(int deviceId, MidiDeviceReceiver receiver) {
    MidiDeviceReceiver previous;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Device> device = FindDevice(deviceId);
    if (device == nullptr) {
        return false;
    }
    previous = std::exchange(device->receiver, std::move(receiver));
    return true;
}

bool CVirtualBus::SetLinkTiming(int deviceId, MidiLinkTiming timing) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Device> device = FindDevice(deviceId);
    if (device == nullptr) {
        return false;
    }
    device->timing = timing;
    return true;
}

// Returns false for an unknown device, a port index out of range, a closed port, an empty message
// or a failed allocation.
bool CVirtualBus::SendToHost(int deviceId, int inputPortIndexOnDevice,
                             std::vector<std::uint8_t> bytes, double delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Device> device = FindDevice(deviceId);
    if (device == nullptr || inputPortIndexOnDevice < 0 ||
        inputPortIndexOnDevice >= static_cast<int>(device->openInputs.size())) {
        return false;
    }
    InPort* in = device->openInputs[static_cast<std::size_t>(inputPortIndexOnDevice)];
    if (in == nullptr || bytes.empty()) {
        return false;
    }
    const auto now = Clock::now();
    InPort::Incoming item;
    item.sequence = nextSequence_++;
    // With a delay, the bytes wait on the device's side and take the wire only when AdvanceInput
    // finds them due. Without a delay they take the wire now, behind anything already on it.
    // Example: with the wire free 5 ms from now, 10 bytes at 1000 bytes per second and a 2 ms
    // latency land 17 ms from now.
    if (delayMs > 0.0) {
        item.at = now + ScaledMilliseconds(delayMs);
    } else {
        const auto start = std::max(now, device->toHostWireFree);
        device->toHostWireFree = start + WireTime(bytes.size(), device->timing);
        item.departed = true;
        item.at = device->toHostWireFree + ScaledMilliseconds(device->timing.latencyMs);
    }
    try {
        item.bytes = std::move(bytes);
        in->incoming.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return false;
    }
    in->wake.notify_all();
    return true;
}

std::shared_ptr<CVirtualBus::Device> CVirtualBus::FindDevice(int deviceId) const {
    for (const auto& device : devices_) {
        if (device->id == deviceId) {
            return device;
        }
    }
    return nullptr;
}

// Maps a flat port number onto devices in attach order. Example: with devices of 2 and 3 output
// ports, id 3 gives the second device's port 1, and id 5 returns false.
bool CVirtualBus::LocatePort(bool input, UINT_PTR deviceId, std::shared_ptr<Device>& device,
                             int& port) const {
    UINT_PTR index = deviceId;
    for (const auto& candidate : devices_) {
        const std::size_t ports =
            input ? candidate->inputNames.size() : candidate->outputNames.size();
        if (index < ports) {
            device = candidate;
            port = static_cast<int>(index);
            return true;
        }
        index -= ports;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Test hooks

MMRESULT CVirtualBus::EnterCall(MidiCall call) {
    // Counts every call, failing ones included. While a hook has calls left, it returns the hook's
    // result, and the calls that check it return that result without doing anything else. The
    // caller holds the lock.
    const auto kind = static_cast<std::size_t>(call);
    ++counts_[kind];
    FailureHook& hook = hooks_[kind];
    if (hook.remaining > 0) {
        --hook.remaining;
        return hook.result;
    }
    return MMSYSERR_NOERROR;
}

void CVirtualBus::FailNextCalls(MidiCall call, int count, MMRESULT result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of zero or below turns the hook off.
    hooks_[static_cast<std::size_t>(call)] = FailureHook{count > 0 ? count : 0, result};
}

// Read by OutLongMsg, so only sends queued afterwards are affected.
void CVirtualBus::SetOutputNeverCompletes(bool neverCompletes) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputNeverCompletes_ = neverCompletes;
}

// Added to doneAt only, so it delays marking headers done but not delivery. Only later sends are
// affected.
void CVirtualBus::SetExtraCompletionDelayMs(double delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    extraCompletionDelayMs_ = delayMs > 0.0 ? delayMs : 0.0;
}

int CVirtualBus::CallCount(MidiCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<std::size_t>(call)];
}

// Leaves a bus with no devices and no handles. The receivers collected here are released after the
// lock, when the vector is destroyed.
void CVirtualBus::ResetForTest() {
    std::vector<MidiDeviceReceiver> receivers;  // released after the lock
    std::unique_lock<std::mutex> lock(mutex_);
    CloseEverything(lock, receivers);
    hooks_ = {};
    counts_ = {};
    outputNeverCompletes_ = false;
    extraCompletionDelayMs_ = 0.0;
}

// Stops every handle without running any further callbacks. Queued headers are dropped without
// being marked done, and the driver threads are joined with the lock released. It then waits for
// liveThreads_ to reach 0 before handing the receivers out.
void CVirtualBus::CloseEverything(std::unique_lock<std::mutex>& lock,
                                  std::vector<MidiDeviceReceiver>& receivers) {
    std::vector<std::thread> threads;
    for (auto& [id, out] : outHandles_) {
        out->closing = true;
        out->sends.clear();
        out->wake.notify_all();
        if (out->thread.joinable()) {
            threads.push_back(std::move(out->thread));
        }
    }
    for (auto& [id, in] : inHandles_) {
        in->closing = true;
        in->silenced = true;
        in->started = false;
        in->incoming.clear();
        in->DropInput();
        in->buffers.clear();
        in->outbox.clear();
        in->wake.notify_all();
        in->eventsDoneChanged.notify_all();
        if (in->thread.joinable()) {
            threads.push_back(std::move(in->thread));
        }
    }
    outHandles_.clear();
    inHandles_.clear();
    // The devices are kept alive here until their receivers have been moved out, after every
    // driver thread has ended.
    std::vector<std::shared_ptr<Device>> detached = std::move(devices_);
    devices_.clear();
    for (auto& device : detached) {
        device->attached = false;
        std::fill(device->openOutputs.begin(), device->openOutputs.end(), nullptr);
        std::fill(device->openInputs.begin(), device->openInputs.end(), nullptr);
    }
    // The lock must be released for the joins, because the threads take it to finish their loops.
    lock.unlock();
    for (std::thread& thread : threads) {
        thread.join();
    }
    lock.lock();
    // Also waits for threads that were detached by a close from their own callback or receiver.
    threadsChanged_.wait(lock, [this] { return liveThreads_ == 0; });
    for (auto& device : detached) {
        receivers.push_back(std::move(device->receiver));
        device->receiver = nullptr;
    }
}

UINT CVirtualBus::PortCount(bool input) const {
    std::size_t count = 0;
    for (const auto& device : devices_) {
        count += (input ? device->inputNames : device->outputNames).size();
    }
    return static_cast<UINT>(count);
}

// Called by a driver thread as its last step, with the lock held.
void CVirtualBus::ThreadEnded() {
    --liveThreads_;
    threadsChanged_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Output

UINT CVirtualBus::OutGetNumDevs() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call is counted, but an injected result is ignored, since this call returns a count.
    EnterCall(MidiCall::OutGetNumDevs);
    return PortCount(false);
}

// The device id is checked before the caps buffer, so a bad id is reported even when the buffer is
// also null.
MMRESULT CVirtualBus::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutGetDevCaps); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<Device> device;
    int port = 0;
    if (!LocatePort(false, deviceId, device, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    if (caps == nullptr || capsSize < sizeof(MIDIOUTCAPSA)) {
        return MMSYSERR_INVALPARAM;
    }
    // Fields not set below stay zero. The name fits because CutName limited its length.
    std::memset(caps, 0, sizeof(MIDIOUTCAPSA));
    caps->vDriverVersion = 0x0100;
    caps->wTechnology = 1;  // a hardware port
    caps->wChannelMask = 0xFFFF;
    const std::string& name = device->outputNames[static_cast<std::size_t>(port)];
    std::memcpy(caps->szPname, name.c_str(), name.size() + 1);
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR /*callback*/,
                              DWORD_PTR /*instance*/, DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutOpen); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    // Output completion is seen through the done flag only; no output callbacks are offered.
    if ((flags & kCallbackTypeMask) != CALLBACK_NULL) {
        return MMSYSERR_INVALFLAG;
    }
    std::shared_ptr<Device> device;
    int port = 0;
    // The mapper id is not offered as a port.
    if (deviceId == MIDI_MAPPER || !LocatePort(false, deviceId, device, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    OutPort*& slot = device->openOutputs[static_cast<std::size_t>(port)];
    // One handle per port: a second open fails with MMSYSERR_ALLOCATED until the first is closed.
    if (slot != nullptr) {
        return MMSYSERR_ALLOCATED;
    }
    std::shared_ptr<OutPort> out;
    try {
        out = std::make_shared<OutPort>();
        // Input and output opens both take their handle values from nextHandle_.
        out->id = nextHandle_++;
        out->device = device;
        out->port = port;
        outHandles_[out->id] = out;
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    try {
        // The thread holds a shared_ptr, so the port lives until the thread ends, even after its
        // handle is erased. The thread first blocks on the bus mutex until this call returns.
        out->thread = std::thread([this, out] { RunOutput(out); });
    } catch (const std::exception&) {
        outHandles_.erase(out->id);
        return MMSYSERR_NOMEM;
    }
    out->threadId = out->thread.get_id();
    // Counted before the lock is released, so CloseEverything also waits for this thread.
    ++liveThreads_;
    slot = out.get();
    *handle = reinterpret_cast<HMIDIOUT>(out->id);
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::OutClose(HMIDIOUT handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutClose); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<OutPort> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // Refused while any header has not yet been marked done. OutReset hands them all back first.
    if (out->AnyPending()) {
        return MIDIERR_STILLPLAYING;
    }
    outHandles_.erase(out->id);
    OutPort*& slot = out->device->openOutputs[static_cast<std::size_t>(out->port)];
    if (slot == out.get()) {
        slot = nullptr;
    }
    // Messages already on the wire still reach the device; the thread ends after them.
    out->closing = true;
    out->wake.notify_all();
    std::thread thread = std::move(out->thread);
    lock.unlock();
    // A thread cannot join itself. The detached thread still calls ThreadEnded when its loop ends.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // closed from the device's receiver
    } else {
        thread.join();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutPrepareHeader); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    return PrepareOnPort(FindOut(handle), header, headerSize);
}

MMRESULT CVirtualBus::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutUnprepareHeader); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    return UnprepareOnPort(FindOut(handle), header, headerSize);
}

MMRESULT CVirtualBus::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutLongMsg); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<OutPort> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgumentsValid(header, headerSize) || header->lpData == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    if ((MidiHeaderFlags(header) & MHDR_PREPARED) == 0) {
        return MIDIERR_UNPREPARED;
    }
    if (out->Holds(header)) {
        return MIDIERR_STILLPLAYING;
    }
    Device& device = *out->device;
    if (!device.attached) {
        return MMSYSERR_NODRIVER;
    }
    OutPort::Send send;
    send.header = header;
    try {
        const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
        // The whole dwBufferLength is copied, and dwBytesRecorded is not read.
        send.bytes.assign(data, data + header->dwBufferLength);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    // Sends on one device share the wire, so each starts when the previous one's wire time ends.
    // Example at 1000 bytes per second on an idle wire: two 10-byte sends in a row end at now plus
    // 10 ms and now plus 20 ms. deliverAt adds the device's latency to that, and doneAt adds the
    // extra completion delay.
    const auto start = std::max(Clock::now(), device.toDeviceWireFree);
    device.toDeviceWireFree = start + WireTime(send.bytes.size(), device.timing);
    send.doneAt = device.toDeviceWireFree + ScaledMilliseconds(extraCompletionDelayMs_);
    send.deliverAt = device.toDeviceWireFree + ScaledMilliseconds(device.timing.latencyMs);
    // A stuck send is never delivered, and its header is marked done only by OutReset or
    // DetachDevice.
    send.stuck = outputNeverCompletes_;
    send.deliveryPending = !send.stuck;
    try {
        out->sends.push_back(std::move(send));
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    // The flags change only after the send is queued, so a failed push leaves the header as it
    // was.
    ChangeFlags(header, MHDR_INQUEUE, MHDR_DONE);
    out->wake.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::OutReset(HMIDIOUT handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::OutReset); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<OutPort> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // Unsent messages are dropped, and every queued header is marked done at once.
    out->CompleteAll();
    return MMSYSERR_NOERROR;
}

// A handle is looked up by the numeric id it was cast from. An unknown or already closed handle
// gives null.
std::shared_ptr<CVirtualBus::OutPort> CVirtualBus::FindOut(HMIDIOUT handle) const {
    auto found = outHandles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == outHandles_.end() ? nullptr : found->second;
}

// The driver loop of one output handle, holding the lock except inside the receiver. Each pass
// marks due headers done, collects due messages in queue order, and erases finished entries. It
// then sleeps until the earliest pending time, or until woken when there is none.
void CVirtualBus::RunOutput(const std::shared_ptr<OutPort>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        auto consider = [&next](Clock::time_point at) {
            if (!next || at < *next) {
                next = at;
            }
        };
        std::vector<std::vector<std::uint8_t>> due;
        for (OutPort::Send& send : out->sends) {
            // Stuck sends are skipped here, so they never set `next`. They wait only for a wake.
            if (send.flagPending && !send.stuck) {
                if (send.doneAt <= now) {
                    ChangeFlags(send.header, MHDR_DONE, MHDR_INQUEUE);
                    send.flagPending = false;
                } else {
                    consider(send.doneAt);
                }
            }
            if (send.deliveryPending) {
                if (send.deliverAt <= now) {
                    // The bytes are moved out, because the entry no longer needs them once
                    // delivered.
                    due.push_back(std::move(send.bytes));
                    send.deliveryPending = false;
                } else {
                    consider(send.deliverAt);
                }
            }
        }
        std::erase_if(out->sends, [](const OutPort::Send& send) {
            return !send.flagPending && !send.deliveryPending;
        });
        if (!due.empty()) {
            for (auto& message : due) {
                // The lock is released inside each call, so sends may be added or completed
                // meanwhile. The loop therefore starts over instead of sleeping.
                CallReceiver(out->device, out->port, std::move(message), lock);
            }
            continue;
        }
        // A closing port keeps running until every queued message has been delivered and every
        // header marked done.
        if (out->closing && out->sends.empty()) {
            break;
        }
        if (next) {
            out->wake.wait_until(lock, *next);
        } else {
            out->wake.wait(lock);
        }
    }
    ThreadEnded();
}

// Calls a copy of the receiver with the lock released, so a concurrent SetDeviceReceiver or
// DetachDevice cannot destroy it in mid-call. Meanwhile the thread is listed in receiverThreads,
// so that DetachDevice can wait for it.
void CVirtualBus::CallReceiver(const std::shared_ptr<Device>& device, int port,
                               std::vector<std::uint8_t> message,
                               std::unique_lock<std::mutex>& lock) {
    if (!device->attached || !device->receiver) {
        return;
    }
    MidiDeviceReceiver receiver = device->receiver;
    const auto self = std::this_thread::get_id();
    device->receiverThreads.push_back(self);
    lock.unlock();
    try {
        receiver(port, std::move(message));
    } catch (...) {
        // A device's failure stays on the device's side of the bus.
    }
    // The copy is dropped before relocking, so whatever it holds is released outside the lock.
    receiver = nullptr;
    lock.lock();
    auto& threads = device->receiverThreads;
    threads.erase(std::find(threads.begin(), threads.end(), self));
    // Wakes DetachDevice, which may be waiting for this thread to leave the receiver.
    receiversChanged_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Input

UINT CVirtualBus::InGetNumDevs() {
    std::lock_guard<std::mutex> lock(mutex_);
    EnterCall(MidiCall::InGetNumDevs);
    return PortCount(true);
}

MMRESULT CVirtualBus::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InGetDevCaps); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<Device> device;
    int port = 0;
    if (!LocatePort(true, deviceId, device, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    if (caps == nullptr || capsSize < sizeof(MIDIINCAPSA)) {
        return MMSYSERR_INVALPARAM;
    }
    std::memset(caps, 0, sizeof(MIDIINCAPSA));
    caps->vDriverVersion = 0x0100;
    const std::string& name = device->inputNames[static_cast<std::size_t>(port)];
    std::memcpy(caps->szPname, name.c_str(), name.size() + 1);
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                             DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InOpen); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    const DWORD callbackType = flags & kCallbackTypeMask;
    // Only no callback or a function callback is accepted. With CALLBACK_NULL nothing is called,
    // but events still pass through outbox and are counted as done.
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_FUNCTION) {
        return MMSYSERR_INVALFLAG;
    }
    std::shared_ptr<Device> device;
    int port = 0;
    if (deviceId == MIDI_MAPPER || !LocatePort(true, deviceId, device, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    InPort*& slot = device->openInputs[static_cast<std::size_t>(port)];
    if (slot != nullptr) {
        return MMSYSERR_ALLOCATED;
    }
    std::shared_ptr<InPort> in;
    try {
        in = std::make_shared<InPort>();
        in->id = nextHandle_++;
        in->device = device;
        in->port = port;
        if (callbackType == CALLBACK_FUNCTION) {
            in->callback = reinterpret_cast<MIDIINPROC>(callback);
            in->instance = instance;
        }
        // MIM_OPEN is the first event the callback receives, run on the driver thread once that
        // thread gets the lock.
        in->Queue(MIM_OPEN, nullptr, 0);
        inHandles_[in->id] = in;
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    // The handle is stored before the driver thread exists, so the callback may read it.
    *handle = reinterpret_cast<HMIDIIN>(in->id);
    try {
        in->thread = std::thread([this, in] { RunInput(in); });
    } catch (const std::exception&) {
        // A failed thread start also clears the handle written above.
        inHandles_.erase(in->id);
        *handle = nullptr;
        return MMSYSERR_NOMEM;
    }
    in->threadId = in->thread.get_id();
    ++liveThreads_;
    slot = in.get();
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::InClose(HMIDIIN handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InClose); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // Refused while the host still has buffers queued. InReset returns them first.
    if (!in->buffers.empty()) {
        return MIDIERR_STILLPLAYING;
    }
    inHandles_.erase(in->id);
    InPort*& slot = in->device->openInputs[static_cast<std::size_t>(in->port)];
    if (slot == in.get()) {
        slot = nullptr;
    }
    in->closing = true;
    in->started = false;
    in->incoming.clear();
    in->DropInput();
    // MIM_CLOSE is queued last. Every event queued before it still runs, and the loop then ends.
    in->Queue(MIM_CLOSE, nullptr, 0);
    std::thread thread = std::move(in->thread);
    // Compared with threadId, because the thread object has been moved out of the port.
    if (in->threadId == std::this_thread::get_id()) {
        // Closed from inside the callback: finish here, so that none runs after the return.
        DeliverEvents(*in, lock);
        // Silenced so that the driver loop, resuming once the callback returns, runs nothing more
        // and ends.
        in->silenced = true;
        in->eventsDoneChanged.notify_all();
        lock.unlock();
        thread.detach();
        return MMSYSERR_NOERROR;
    }
    in->wake.notify_all();
    lock.unlock();
    thread.join();
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InPrepareHeader); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    return PrepareOnPort(FindIn(handle), header, headerSize);
}

MMRESULT CVirtualBus::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InUnprepareHeader); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    return UnprepareOnPort(FindIn(handle), header, headerSize);
}

MMRESULT CVirtualBus::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InAddBuffer); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // A zero-length buffer is refused, because FillBuffers writes one byte before it checks the
    // length.
    if (!HeaderArgumentsValid(header, headerSize) || header->lpData == nullptr ||
        header->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;
    }
    if ((MidiHeaderFlags(header) & MHDR_PREPARED) == 0) {
        return MIDIERR_UNPREPARED;
    }
    if (std::find(in->buffers.begin(), in->buffers.end(), header) != in->buffers.end()) {
        return MIDIERR_STILLPLAYING;
    }
    if (!in->device->attached) {
        return MMSYSERR_NODRIVER;
    }
    try {
        in->buffers.push_back(header);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    // Cleared so a reused header starts empty. FillBuffers sets the count when the buffer
    // completes.
    header->dwBytesRecorded = 0;
    ChangeFlags(header, MHDR_INQUEUE, MHDR_DONE);
    in->wake.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::InStart(HMIDIIN handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InStart); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!in->device->attached) {
        return MMSYSERR_NODRIVER;
    }
    // A second start keeps the first start time, so timestamps keep counting from it.
    if (!in->started) {
        in->started = true;
        in->startedAt = Clock::now();
        in->wake.notify_all();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::InStop(HMIDIIN handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InStop); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // An unfinished message in the front buffer is dropped; the buffers stay queued.
    in->started = false;
    in->DropInput();
    return MMSYSERR_NOERROR;
}

MMRESULT CVirtualBus::InReset(HMIDIIN handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (MMRESULT injected = EnterCall(MidiCall::InReset); injected != MMSYSERR_NOERROR) {
        return injected;
    }
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    in->started = false;
    in->DropInput();
    // Each queued buffer is handed back with dwBytesRecorded 0 through a MIM_LONGDATA event, even
    // one that was partly filled.
    while (!in->buffers.empty()) {
        MIDIHDR* header = in->buffers.front();
        in->buffers.pop_front();
        header->dwBytesRecorded = 0;
        ChangeFlags(header, MHDR_DONE, MHDR_INQUEUE);
        in->Queue(MIM_LONGDATA, header, in->Timestamp());
    }
    // Every buffer has gone back through the callback, on the driver thread, before the return.
    if (in->threadId == std::this_thread::get_id()) {
        // Called from inside the callback, where the driver thread is busy in this very call, so
        // the events run here, nested.
        DeliverEvents(*in, lock);
        return MMSYSERR_NOERROR;
    }
    // Waits only for events queued up to now. A port silenced meanwhile also ends the wait.
    const std::uint64_t target = in->eventsQueued;
    in->wake.notify_all();
    in->eventsDoneChanged.wait(lock,
                               [&in, target] { return in->eventsDone >= target || in->silenced; });
    return MMSYSERR_NOERROR;
}

std::shared_ptr<CVirtualBus::InPort> CVirtualBus::FindIn(HMIDIIN handle) const {
    auto found = inHandles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == inHandles_.end() ? nullptr : found->second;
}

// The driver loop of one input handle. It lands due bytes, runs queued callbacks, and otherwise
// sleeps until the earliest incoming time. Closing ends the loop only once outbox is empty, while
// silencing ends it at once.
void CVirtualBus::RunInput(const std::shared_ptr<InPort>& in) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (in->silenced) {
            break;
        }
        AdvanceInput(*in);
        if (!in->outbox.empty()) {
            DeliverEvents(*in, lock);
            // Starts over, because buffers, bytes or events may have been added while the lock was
            // released.
            continue;
        }
        if (in->closing) {
            break;
        }
        std::optional<Clock::time_point> next;
        for (const InPort::Incoming& item : in->incoming) {
            if (!next || item.at < *next) {
                next = item.at;
            }
        }
        // A message that has not departed wakes the loop at its send time, and a departed one at
        // its arrival.
        if (next) {
            in->wake.wait_until(lock, *next);
        } else {
            in->wake.wait(lock);
        }
    }
    ThreadEnded();
}

void CVirtualBus::AdvanceInput(InPort& in) {
    const auto now = Clock::now();
    Device& device = *in.device;
    // Bytes that the device held back leave now and take the wire in turn.
    for (InPort::Incoming& item : in.incoming) {
        // A held-back message starts at its due time or when the wire frees, whichever is later,
        // even when this pass runs late.
        if (!item.departed && item.at <= now) {
            const auto start = std::max(item.at, device.toHostWireFree);
            device.toHostWireFree = start + WireTime(item.bytes.size(), device.timing);
            item.at = device.toHostWireFree + ScaledMilliseconds(device.timing.latencyMs);
            item.departed = true;
        }
    }
    std::vector<InPort::Incoming> landed;
    for (auto it = in.incoming.begin(); it != in.incoming.end();) {
        if (it->departed && it->at <= now) {
            landed.push_back(std::move(*it));
            it = in.incoming.erase(it);
        } else {
            ++it;
        }
    }
    // Sorted by arrival, with ties broken by send order, so bytes reach the buffers in a fixed
    // order.
    std::sort(landed.begin(), landed.end(), [](const auto& a, const auto& b) {
        return a.at != b.at ? a.at < b.at : a.sequence < b.sequence;
    });
    // Only what lands while the port is started counts; a stop drops everything received.
    for (const InPort::Incoming& item : landed) {
        // Bytes that landed before the latest start, or while the port was stopped, are dropped,
        // even if the start came before this pass.
        if (in.started && item.at >= in.startedAt) {
            in.arrived.insert(in.arrived.end(), item.bytes.begin(), item.bytes.end());
        }
    }
    in.FillBuffers();
}

// Runs queued callbacks one at a time, in order, with the lock released during each one, so a
// callback may call back into the bus. Each finished event increments eventsDone and wakes
// InReset.
void CVirtualBus::DeliverEvents(InPort& in, std::unique_lock<std::mutex>& lock) {
    const auto handle = reinterpret_cast<HMIDIIN>(in.id);
    // Stops at once when the port is silenced, leaving later events unrun.
    while (!in.outbox.empty() && !in.silenced) {
        const InPort::Event event = in.outbox.front();
        in.outbox.pop_front();
        const MIDIINPROC callback = in.callback;
        const DWORD_PTR instance = in.instance;
        lock.unlock();
        if (callback != nullptr) {
            try {
                // The header pointer goes in the first message parameter. The timestamp, or 0 for
                // open and close, goes in the second.
                callback(handle, event.message, instance, reinterpret_cast<DWORD_PTR>(event.header),
                         event.param2);
            } catch (...) {
                // The host's failure must not unwind through the driver.
            }
        }
        lock.lock();
        ++in.eventsDone;
        in.eventsDoneChanged.notify_all();
    }
}
