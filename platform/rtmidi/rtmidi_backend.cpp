/*
 * Implements the host-facing MIDI driver calls over RtMidi, for ALSA or JACK. Device lists are
 * read through two listing objects and cached under listLock_. Each opened handle gets its own
 * RtMidi object, a port record kept in a map under a counter-issued handle, and a driver thread.
 * Output headers are copied into a per-port queue by OutLongMsg and sent by RunOutput, which then
 * sets the done flag. Input bytes go from RtMidi's thread through a message ring to RunInput,
 * which fills host buffers and runs the host callback with the port lock released; reset and close
 * wait for that thread, or finish inline when called from the callback.
 */
#include "platform/rtmidi/rtmidi_backend.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "platform/rtmidi/message_ring.h"
#include "platform/rtmidi/port_names.h"

namespace {

// Selects the callback-type bits of the open flags; OutOpen and InOpen compare the masked value
// with CALLBACK_NULL and CALLBACK_FUNCTION.
constexpr DWORD kCallbackTypeMask = 0x00070000;
// Byte that ends a system-exclusive message; FillBuffers hands a buffer back as soon as it writes
// this byte.
constexpr std::uint8_t kEndOfExclusive = 0xF7;
// Names this client gives its own end of each connection when OutOpen and InOpen open a port.
constexpr const char* kOwnOutputPort = "MIDI out";
constexpr const char* kOwnInputPort = "MIDI in";

// Sets and clears bits of a header's flags in one atomic read-modify-write, so a host polling
// dwFlags from another thread sees each change whole. The loop retries when compare_exchange_weak
// fails, spuriously or because another thread changed the flags, with `old` refreshed each time. A
// bit named in both masks ends up cleared, since the clear mask is applied last.
void ChangeFlags(MIDIHDR* header, DWORD set, DWORD clear) {
    std::atomic_ref<DWORD> flags(header->dwFlags);
    DWORD old = flags.load();
    while (!flags.compare_exchange_weak(old, (old | set) & ~clear)) {
    }
}

// Shared check for prepare, send and add-buffer: a header, a declared size at least that of
// MIDIHDR, and a data pointer. The unprepare calls check only the first two.
bool HeaderArgumentsValid(const MIDIHDR* header, UINT headerSize) {
    return header != nullptr && headerSize >= sizeof(MIDIHDR) && header->lpData != nullptr;
}

// RtMidi reports through this instead of throwing once an object exists; the results of
// the calls (port counts, isPortOpen) tell what went wrong.
void IgnoreRtMidiError(RtMidiError::Type /*type*/, const std::string& /*text*/, void* /*user*/) {}

// Installed as JACK's error and info handler so that jack_client_open in the probe prints nothing.
void QuietJack(const char* /*text*/) {}

// ALSA library error handler that discards every report during the sequencer probe.
void QuietAlsa(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
               const char* /*format*/, ...) {}

// Any value other than kAlsa maps to JACK.
RtMidi::Api ApiOf(RtMidiSystem system) {
    return system == RtMidiSystem::kAlsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// The position of the port named `systemName` in the object's current list, or -1.
int FindPort(RtMidi& midi, const std::string& systemName) {
    // The index is looked up by name in this object's own list rather than reused from the listing
    // object, so a port that vanished gives -1 and one that moved is found at its new position.
    const unsigned count = midi.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (midi.getPortName(i) == systemName) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Zeroes the whole structure, then copies at most MAXPNAMELEN - 1 bytes of the name, so the
// zeroing keeps the name terminated; with a 32-byte field, a 40-byte name keeps its first 31 bytes
// followed by a zero.
template <class Caps>
void FillCaps(Caps* caps, const std::string& name) {
    std::memset(caps, 0, sizeof(Caps));
    caps->vDriverVersion = 0x0100;
    std::memcpy(caps->szPname, name.c_str(), std::min<std::size_t>(name.size(), MAXPNAMELEN - 1));
}

}  // namespace

// State of one open output handle, shared by the host's calls and the driver thread under `lock`.
// A header is pending while it sits in `queue`, or in `sending` with done unset; `wake` signals a
// new send or closing.
struct CRtMidiBackend::OutPort {
    // One submitted header with a copy of its bytes taken at submission, so the driver thread
    // sends from its own copy.
    struct Send {
        MIDIHDR* header = nullptr;
        std::vector<std::uint8_t> bytes;
        // Set when OutReset completes the header while it is being sent, so that RunOutput leaves
        // its flags alone afterwards.
        bool done = false;
    };

    std::uintptr_t id = 0;
    std::unique_ptr<RtMidiOut> midi;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Send> queue;
    std::optional<Send> sending;
    bool closing = false;
    std::thread thread;

    // A header counts as held while it is queued or being sent and not yet completed by a reset;
    // unprepare and a repeated send are refused then.
    bool Holds(const MIDIHDR* header) const {
        return (sending && !sending->done && sending->header == header) ||
               std::any_of(queue.begin(), queue.end(),
                           [header](const Send& send) { return send.header == header; });
    }
    bool AnyPending() const { return (sending && !sending->done) || !queue.empty(); }
    // Hands every pending header back at once and needs the lock held. The header in flight is
    // only marked done, because its send still runs with its own bytes; queued headers are flagged
    // and dropped unsent.
    void CompleteAll() {
        if (sending && !sending->done) {
            ChangeFlags(sending->header, MHDR_DONE, MHDR_INQUEUE);
            sending->done = true;
        }
        for (Send& send : queue) {
            ChangeFlags(send.header, MHDR_DONE, MHDR_INQUEUE);
        }
        queue.clear();
    }
};

// State of one open input handle. RtMidi's thread only pushes to `ring` and reads the atomics; the
// fields from `lock` down are touched by host calls and the driver thread under that lock.
struct CRtMidiBackend::InPort {
    struct Event {
        UINT message = 0;
        MIDIHDR* header = nullptr;
    };

    std::uintptr_t id = 0;
    std::unique_ptr<RtMidiIn> midi;
    MIDIINPROC callback = nullptr;
    // Passed back unchanged as the callback's instance argument.
    DWORD_PTR instance = 0;
    CMessageRing ring;  // from RtMidi's input thread to the driver thread
    // Read by RtMidi's input thread: messages are taken only while started, and only those
    // of the current start (a stop or reset begins a new generation).
    std::atomic<bool> started{false};
    std::atomic<std::uint32_t> generation{0};

    std::mutex lock;
    std::deque<std::uint8_t> arrived;  // received, waiting for a buffer
    std::deque<MIDIHDR*> buffers;      // added by the host, front is being filled
    DWORD filled = 0;                  // bytes already in the front buffer
    std::deque<Event> outbox;          // callbacks still to run, in order
    // Counters of callbacks queued and run. InReset waits until eventsDone reaches the
    // eventsQueued value it saw, so it returns only after its own events have run.
    std::uint64_t eventsQueued = 0;
    std::uint64_t eventsDone = 0;
    std::condition_variable eventsDoneChanged;
    bool closing = false;
    bool silenced = false;  // no callback may run any more
    std::thread thread;
    // Lets InClose and InReset see that they are called from inside the callback on the driver
    // thread, where waiting for that thread would never end.
    std::thread::id threadId;
    // Base of the millisecond timestamps given to the callback; set at open and at each start from
    // the stopped state.
    std::chrono::steady_clock::time_point startedAt;

    // Runs on RtMidi's input thread. It drops empty messages and those arriving while stopped, and
    // tags each pushed message with the current generation so TakeArrivals can discard one that
    // straddles a stop or reset.
    static void OnMessage(double /*deltaTime*/, std::vector<unsigned char>* message, void* user) {
        auto* in = static_cast<InPort*>(user);
        if (message == nullptr || message->empty() || !in->started.load()) {
            return;
        }
        in->ring.Push(message->data(), message->size(), in->generation.load());
    }

    // Caller holds lock; every event is counted so that InReset can tell when it has run.
    void Queue(UINT message, MIDIHDR* header) {
        outbox.push_back(Event{message, header});
        ++eventsQueued;
    }
    // Discards received bytes and rewinds the front buffer's fill position, so a partly filled
    // buffer starts over at its first byte. Bumping the generation makes messages already in the
    // ring be dropped when they are taken.
    void DropInput() {
        arrived.clear();
        filled = 0;
        generation.fetch_add(1);
    }
    // Records the length, flips the header from queued to done and queues an MIM_LONGDATA callback
    // for it; InReset passes 0 for buffers it returns unfilled.
    void Complete(MIDIHDR* header, DWORD bytesRecorded) {
        header->dwBytesRecorded = bytesRecorded;
        ChangeFlags(header, MHDR_DONE, MHDR_INQUEUE);
        Queue(MIM_LONGDATA, header);
    }
    // A buffer is done when an F7 ends a message in it or when it is full.
    void FillBuffers() {
        // Example: with a 4-byte buffer and arrived bytes F0 01 02 03 F7, the first buffer
        // completes full with 4 bytes, and F7 goes alone into the next buffer, which completes
        // with 1 byte. Bytes stay in `arrived` while no buffer is queued.
        while (!arrived.empty() && !buffers.empty()) {
            MIDIHDR* header = buffers.front();
            const std::uint8_t byte = arrived.front();
            arrived.pop_front();
            header->lpData[filled++] = static_cast<char>(byte);
            if (byte == kEndOfExclusive || filled >= header->dwBufferLength) {
                buffers.pop_front();
                Complete(header, filled);
                filled = 0;
            }
        }
    }
    // Drains the ring into `arrived`, keeping only messages of the current generation and only
    // while started. It runs with the lock held, so a stop between push and pop still discards the
    // message.
    void TakeArrivals() {
        std::vector<std::uint8_t> message;
        std::uint32_t tag = 0;
        while (ring.Pop(message, tag)) {
            if (started.load() && tag == generation.load()) {
                arrived.insert(arrived.end(), message.begin(), message.end());
            }
        }
    }
    // Runs queued callbacks in order with the lock released around each call, so the callback may
    // call back into this driver (add a buffer, reset, close) without deadlock. The timestamp is
    // taken per event; the loop stops as soon as silenced is set.
    void DeliverEvents(std::unique_lock<std::mutex>& held) {
        const auto handle = reinterpret_cast<HMIDIIN>(id);
        while (!outbox.empty() && !silenced) {
            const Event event = outbox.front();
            outbox.pop_front();
            const auto timestamp =
                static_cast<DWORD_PTR>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - startedAt)
                                           .count());
            held.unlock();
            if (callback != nullptr) {
                try {
                    callback(handle, event.message, instance,
                             reinterpret_cast<DWORD_PTR>(event.header), timestamp);
                } catch (...) {
                    // The host's failure must not unwind through the driver.
                }
            }
            // Relocks before counting, so eventsDone changes and the notify happen under the lock
            // InReset waits with.
            held.lock();
            ++eventsDone;
            eventsDoneChanged.notify_all();
        }
    }
};

// Chooses the probe by system; only the JACK probe uses the client name, since the ALSA probe
// opens the default sequencer.
bool SystemMidiOpens(RtMidiSystem system, const std::string& clientName, std::string* why) {
    return system == RtMidiSystem::kAlsa ? AlsaSequencerOpens(why)
                                         : JackServerAnswers(clientName, why);
}

bool JackServerAnswers(const std::string& clientName, std::string* why) {
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
    jack_status_t status{};
    // JackNoStartServer makes the probe fail instead of launching a server; the status bits then
    // tell a missing server from a refusal.
    jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        if (why != nullptr) {
            *why = (status & JackServerFailed) != 0 ? "no JACK server is running"
                                                    : "the JACK server refused a new client";
        }
        return false;
    }
    jack_client_close(client);
    return true;
}

bool AlsaSequencerOpens(std::string* why) {
    snd_lib_error_set_handler(QuietAlsa);
    snd_seq_t* sequencer = nullptr;
    // A negative result is an error code, which snd_strerror turns into the text given in `why`.
    const int result = snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, 0);
    if (result < 0) {
        if (why != nullptr) {
            *why =
                std::string("the ALSA sequencer cannot be opened (") + snd_strerror(result) + ")";
        }
        return false;
    }
    snd_seq_close(sequencer);
    return true;
}

// Only Open constructs, and it installs sources_ and sinks_ before returning the object.
CRtMidiBackend::CRtMidiBackend(RtMidiSystem system, std::string clientName)
    : system_(system), clientName_(std::move(clientName)) {}

std::unique_ptr<CRtMidiBackend> CRtMidiBackend::Open(RtMidiSystem system,
                                                     const std::string& clientName,
                                                     std::string* why) {
    // RtMidi would print its complaints before it throws (ALSA) or carry on without a
    // client (JACK): ask the system first.
    if (!SystemMidiOpens(system, clientName, why)) {
        return nullptr;
    }
    // The nothrow form turns allocation failure into null rather than an exception; `why` stays
    // unset in that case.
    std::unique_ptr<CRtMidiBackend> backend(new (std::nothrow) CRtMidiBackend(system, clientName));
    if (backend == nullptr) {
        return nullptr;
    }
    try {
        backend->sources_ = std::make_unique<RtMidiIn>(ApiOf(system), clientName);
        // Each error callback is installed right after its object is made, before any listing call
        // goes through it.
        backend->sources_->setErrorCallback(IgnoreRtMidiError);
        backend->sinks_ = std::make_unique<RtMidiOut>(ApiOf(system), clientName);
        backend->sinks_->setErrorCallback(IgnoreRtMidiError);
    } catch (const std::exception& error) {
        if (why != nullptr) {
            *why = system == RtMidiSystem::kAlsa
                       ? "the ALSA sequencer cannot be opened (" + std::string(error.what()) + ")"
                       : "JACK cannot be opened (" + std::string(error.what()) + ")";
        }
        return nullptr;
    }
    return backend;
}

// Every port is taken out of the maps under handleLock_ first, then stopped without that lock. For
// outputs, queued sends are dropped unsent so each thread exits after at most the message in
// flight. For inputs, the RtMidi object goes first so no new message arrives, then silenced stops
// callbacks and the ring wake lets RunInput exit.
CRtMidiBackend::~CRtMidiBackend() {
    // Every handle still open goes without callbacks; the hosts are gone by now.
    std::vector<std::shared_ptr<OutPort>> outs;
    std::vector<std::shared_ptr<InPort>> ins;
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        for (auto& [id, out] : outs_) outs.push_back(out);
        for (auto& [id, in] : ins_) ins.push_back(in);
        outs_.clear();
        ins_.clear();
    }
    for (auto& out : outs) {
        {
            std::lock_guard<std::mutex> guard(out->lock);
            out->queue.clear();
            out->closing = true;
            out->wake.notify_all();
        }
        // Joined before the RtMidi object is destroyed, since the driver thread may still be
        // inside sendMessage.
        if (out->thread.joinable()) out->thread.join();
        try {
            out->midi.reset();
        } catch (...) {
        }
    }
    for (auto& in : ins) {
        try {
            in->midi.reset();
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> guard(in->lock);
            in->closing = true;
            in->silenced = true;
            in->outbox.clear();
        }
        // Woken after the lock is released, so RunInput, blocked in ring.Wait without the lock,
        // returns and finds silenced set.
        in->ring.Wake();
        if (in->thread.joinable()) in->thread.join();
    }
    // The listing objects go last, after every per-handle object.
    try {
        sources_.reset();
        sinks_.reset();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Listing

std::vector<CRtMidiBackend::Listed> CRtMidiBackend::ReadPorts(bool input) {
    // Builds the device list from a listing object. Names that come back empty are skipped in both
    // vectors, so an index into `ports` is also an index into `raw`. WindowsStylePortNames decides
    // the order and names the host sees. Any exception gives an empty list rather than a partial
    // one.
    std::vector<Listed> listed;
    try {
        // Both directions go through one RtMidi reference, so the loop below serves either listing
        // object.
        RtMidi& lister = input ? static_cast<RtMidi&>(*sources_) : static_cast<RtMidi&>(*sinks_);
        const unsigned count = lister.getPortCount();
        std::vector<std::string> raw;
        std::vector<SystemMidiPort> ports;
        for (unsigned i = 0; i < count; ++i) {
            std::string name = lister.getPortName(i);
            if (name.empty()) {
                continue;  // gone since it was counted
            }
            ports.push_back(SplitRtMidiPortName(name, system_ == RtMidiSystem::kAlsa));
            raw.push_back(std::move(name));
        }
        for (NamedMidiPort& port :
             WindowsStylePortNames(ports, input, DeviceNameOfClient(clientName_))) {
            listed.push_back(Listed{raw[port.source], std::move(port.name)});
        }
    } catch (const std::exception&) {
        listed.clear();
    }
    return listed;
}

// Device ids refer to the list last read by a GetNumDevs call. The list is read here only when no
// count has been asked for yet, so an id stays tied to the list the host counted. An id past the
// end fails; a port gone since listing is caught at open by FindPort.
bool CRtMidiBackend::ListedPort(bool input, UINT_PTR deviceId, Listed& port) {
    std::lock_guard<std::mutex> guard(listLock_);
    bool& read = input ? inputsRead_ : outputsRead_;
    std::vector<Listed>& list = input ? inputs_ : outputs_;
    if (!read) {
        list = ReadPorts(input);
        read = true;
    }
    if (deviceId >= list.size()) {
        return false;
    }
    port = list[deviceId];
    return true;
}

// Each count rereads the system's ports and replaces the cached list, so ids used after this count
// refer to the new order.
UINT CRtMidiBackend::OutGetNumDevs() {
    std::lock_guard<std::mutex> guard(listLock_);
    outputs_ = ReadPorts(false);
    outputsRead_ = true;
    return static_cast<UINT>(outputs_.size());
}

UINT CRtMidiBackend::InGetNumDevs() {
    std::lock_guard<std::mutex> guard(listLock_);
    inputs_ = ReadPorts(true);
    inputsRead_ = true;
    return static_cast<UINT>(inputs_.size());
}

// The device id is checked before the caps pointer, so a bad id reports BADDEVICEID even when caps
// is null.
MMRESULT CRtMidiBackend::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
    Listed port;
    if (!ListedPort(false, deviceId, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    if (caps == nullptr || capsSize < sizeof(MIDIOUTCAPSA)) {
        return MMSYSERR_INVALPARAM;
    }
    FillCaps(caps, port.name);
    caps->wTechnology = 1;  // a hardware port
    caps->wChannelMask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
    Listed port;
    if (!ListedPort(true, deviceId, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    if (caps == nullptr || capsSize < sizeof(MIDIINCAPSA)) {
        return MMSYSERR_INVALPARAM;
    }
    FillCaps(caps, port.name);
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------------------------------------
// Output

std::shared_ptr<CRtMidiBackend::OutPort> CRtMidiBackend::FindOut(HMIDIOUT handle) {
    std::lock_guard<std::mutex> guard(handleLock_);
    auto found = outs_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == outs_.end() ? nullptr : found->second;
}

// Opens a fresh RtMidiOut for the port found by name. Under handleLock_ it takes the next handle
// number and starts the driver thread before publishing the port in outs_. Early failure returns
// start no thread, and the shared_ptr frees the port.
MMRESULT CRtMidiBackend::OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR /*callback*/,
                                 DWORD_PTR /*instance*/, DWORD flags) {
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    // Completion is seen through the done flag only; no output callbacks are offered.
    if ((flags & kCallbackTypeMask) != CALLBACK_NULL) {
        return MMSYSERR_INVALFLAG;
    }
    Listed port;
    // MIDI_MAPPER is refused outright; no mapper device is offered.
    if (deviceId == MIDI_MAPPER || !ListedPort(false, deviceId, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    std::shared_ptr<OutPort> out;
    try {
        out = std::make_shared<OutPort>();
        out->midi = std::make_unique<RtMidiOut>(ApiOf(system_), clientName_);
        out->midi->setErrorCallback(IgnoreRtMidiError);
        const int index = FindPort(*out->midi, port.systemName);
        if (index < 0) {
            return MIDIERR_NODEVICE;
        }
        out->midi->openPort(static_cast<unsigned>(index), kOwnOutputPort);
        if (!out->midi->isPortOpen()) {
            return MMSYSERR_ERROR;
        }
        std::lock_guard<std::mutex> guard(handleLock_);
        out->id = nextHandle_++;
        // The thread holds its own shared_ptr, so the port outlives its map entry until the thread
        // exits.
        out->thread = std::thread([out] { RunOutput(out); });
        outs_[out->id] = out;
    } catch (const std::exception&) {
        // A running thread is left here only when the map insert throws after the thread started;
        // it is told to close and joined, since destroying a joinable std::thread would terminate
        // the process.
        if (out != nullptr && out->thread.joinable()) {
            {
                std::lock_guard<std::mutex> guard(out->lock);
                out->closing = true;
            }
            out->wake.notify_all();
            out->thread.join();
        }
        return MMSYSERR_NOMEM;
    }
    *handle = reinterpret_cast<HMIDIOUT>(out->id);
    return MMSYSERR_NOERROR;
}

// Refuses while any header is pending, checked under both locks. After the erase, the thread sees
// closing with an empty queue and exits; it is joined before the port is closed.
MMRESULT CRtMidiBackend::OutClose(HMIDIOUT handle) {
    std::shared_ptr<OutPort> out;
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        auto found = outs_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == outs_.end()) {
            return MMSYSERR_INVALHANDLE;
        }
        std::lock_guard<std::mutex> portGuard(found->second->lock);
        if (found->second->AnyPending()) {
            return MIDIERR_STILLPLAYING;
        }
        out = found->second;
        out->closing = true;
        outs_.erase(found);
    }
    out->wake.notify_all();
    // Joined outside handleLock_, so other handles' calls are not blocked during the wait.
    out->thread.join();
    try {
        out->midi->closePort();
        out->midi.reset();
    } catch (...) {
        // Closed as far as the host is concerned either way.
    }
    return MMSYSERR_NOERROR;
}

// Preparing only sets the flag; OutLongMsg copies the bytes itself when it sends.
MMRESULT CRtMidiBackend::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    if (FindOut(handle) == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgumentsValid(header, headerSize)) {
        return MMSYSERR_INVALPARAM;
    }
    ChangeFlags(header, MHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<OutPort> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (header == nullptr || headerSize < sizeof(MIDIHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(out->lock);
    if (out->Holds(header)) {
        return MIDIERR_STILLPLAYING;
    }
    ChangeFlags(header, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<OutPort> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // Zero-length buffers are refused as well as malformed headers.
    if (!HeaderArgumentsValid(header, headerSize) || header->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;
    }
    // JACK would lose a longer message on the way without telling anyone.
    if (system_ == RtMidiSystem::kJack && header->dwBufferLength > kJackLongestMessage) {
        return MMSYSERR_INVALPARAM;
    }
    // The prepared flag must already be set before a header can be sent.
    if ((MidiHeaderFlags(header) & MHDR_PREPARED) == 0) {
        return MIDIERR_UNPREPARED;
    }
    std::lock_guard<std::mutex> guard(out->lock);
    if (out->Holds(header)) {
        return MIDIERR_STILLPLAYING;
    }
    try {
        OutPort::Send send;
        send.header = header;
        const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
        // The whole dwBufferLength is sent, not dwBytesRecorded; after this copy, the driver never
        // reads the host's buffer for this send again.
        send.bytes.assign(data, data + header->dwBufferLength);
        out->queue.push_back(std::move(send));
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    // Flags change only after the push succeeds, so a failed allocation leaves the header as it
    // was.
    ChangeFlags(header, MHDR_INQUEUE, MHDR_DONE);
    out->wake.notify_all();
    return MMSYSERR_NOERROR;
}

// Returns without waiting: the message in flight still goes out, but its header is already marked
// done.
MMRESULT CRtMidiBackend::OutReset(HMIDIOUT handle) {
    std::shared_ptr<OutPort> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard<std::mutex> guard(out->lock);
    out->CompleteAll();
    return MMSYSERR_NOERROR;
}

// Takes one send at a time into `sending`, so Holds and CompleteAll still see it. It moves the
// bytes out and sends them with the lock released, so host calls do not block on a slow send. When
// closing, it still drains the queue and exits only once the queue is empty.
void CRtMidiBackend::RunOutput(const std::shared_ptr<OutPort>& out) {
    std::unique_lock<std::mutex> held(out->lock);
    for (;;) {
        out->wake.wait(held, [&out] { return out->closing || !out->queue.empty(); });
        if (out->queue.empty()) {
            break;  // closing, and nothing left to send
        }
        out->sending = std::move(out->queue.front());
        out->queue.pop_front();
        const std::vector<std::uint8_t> bytes = std::move(out->sending->bytes);
        held.unlock();
        try {
            out->midi->sendMessage(bytes.data(), bytes.size());
        } catch (...) {
            // The header goes back to the host as on any driver; the message is lost.
        }
        held.lock();
        // Skipped when OutReset completed this header during the send, so the flags of a header
        // the host has already resubmitted are left alone.
        if (!out->sending->done) {
            ChangeFlags(out->sending->header, MHDR_DONE, MHDR_INQUEUE);
        }
        out->sending.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Input

std::shared_ptr<CRtMidiBackend::InPort> CRtMidiBackend::FindIn(HMIDIIN handle) {
    std::lock_guard<std::mutex> guard(handleLock_);
    auto found = ins_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == ins_.end() ? nullptr : found->second;
}

// Accepts only CALLBACK_NULL and CALLBACK_FUNCTION. The RtMidi callback is installed before the
// port opens, but nothing is taken until InStart sets started. MIM_OPEN is queued before the
// thread starts, so it is the first callback the host sees.
MMRESULT CRtMidiBackend::InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback,
                                DWORD_PTR instance, DWORD flags) {
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    const DWORD callbackType = flags & kCallbackTypeMask;
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_FUNCTION) {
        return MMSYSERR_INVALFLAG;
    }
    Listed port;
    if (deviceId == MIDI_MAPPER || !ListedPort(true, deviceId, port)) {
        return MMSYSERR_BADDEVICEID;
    }
    std::shared_ptr<InPort> in;
    try {
        in = std::make_shared<InPort>();
        if (callbackType == CALLBACK_FUNCTION) {
            in->callback = reinterpret_cast<MIDIINPROC>(callback);
            in->instance = instance;
        }
        in->midi = std::make_unique<RtMidiIn>(ApiOf(system_), clientName_);
        in->midi->setErrorCallback(IgnoreRtMidiError);
        // The second and third arguments drop MIDI timing and active-sensing messages.
        in->midi->ignoreTypes(false, true, true);  // SysEx is what the host is here for
        // The raw pointer is handed to RtMidi; InClose cancels the callback and both InClose and
        // the destructor destroy the RtMidi object before the InPort can go.
        in->midi->setCallback(&InPort::OnMessage, in.get());
        const int index = FindPort(*in->midi, port.systemName);
        if (index < 0) {
            return MIDIERR_NODEVICE;
        }
        in->midi->openPort(static_cast<unsigned>(index), kOwnInputPort);
        if (!in->midi->isPortOpen()) {
            return MMSYSERR_ERROR;
        }
        std::lock_guard<std::mutex> guard(handleLock_);
        in->id = nextHandle_++;
        in->startedAt = std::chrono::steady_clock::now();
        in->Queue(MIM_OPEN, nullptr);
        // The handle is stored before the driver thread exists, so the callback may read it.
        *handle = reinterpret_cast<HMIDIIN>(in->id);
        in->thread = std::thread([in] { RunInput(in); });
        in->threadId = in->thread.get_id();
        ins_[in->id] = in;
    } catch (const std::exception&) {
        *handle = nullptr;
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

// Refuses while buffers are still queued. After the handle is removed, the RtMidi callback is
// cancelled and its object destroyed, so OnMessage cannot touch the port any more. MIM_CLOSE is
// then queued, and the driver thread delivers it before leaving on closing.
MMRESULT CRtMidiBackend::InClose(HMIDIIN handle) {
    std::shared_ptr<InPort> in;
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        auto found = ins_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == ins_.end()) {
            return MMSYSERR_INVALHANDLE;
        }
        std::lock_guard<std::mutex> portGuard(found->second->lock);
        if (!found->second->buffers.empty()) {
            return MIDIERR_STILLPLAYING;
        }
        in = found->second;
        ins_.erase(found);
        in->started = false;
    }
    // No RtMidi callback runs once its object is gone.
    try {
        in->midi->cancelCallback();
        in->midi->closePort();
        in->midi.reset();
    } catch (...) {
    }
    std::unique_lock<std::mutex> held(in->lock);
    in->closing = true;
    in->DropInput();
    in->Queue(MIM_CLOSE, nullptr);
    std::thread thread = std::move(in->thread);
    if (in->threadId == std::this_thread::get_id()) {
        // Closed from inside the callback: finish here, so that none runs after the return.
        in->DeliverEvents(held);
        in->silenced = true;
        held.unlock();
        // Detached because a thread cannot join itself; silenced makes RunInput leave its loop
        // once the callback returns.
        thread.detach();
        return MMSYSERR_NOERROR;
    }
    held.unlock();
    // Woken after the lock is released, so the driver thread can take the lock, deliver MIM_CLOSE
    // and exit.
    in->ring.Wake();
    thread.join();
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    if (FindIn(handle) == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgumentsValid(header, headerSize)) {
        return MMSYSERR_INVALPARAM;
    }
    ChangeFlags(header, MHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (header == nullptr || headerSize < sizeof(MIDIHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard<std::mutex> guard(in->lock);
    // A header still queued for filling, or waiting for its MIM_LONGDATA callback, counts as in
    // use.
    const bool held =
        std::find(in->buffers.begin(), in->buffers.end(), header) != in->buffers.end() ||
        std::any_of(in->outbox.begin(), in->outbox.end(),
                    [header](const InPort::Event& event) { return event.header == header; });
    if (held) {
        return MIDIERR_STILLPLAYING;
    }
    ChangeFlags(header, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// Adding a header that is already queued is refused. dwBytesRecorded is reset and the header
// flagged queued; the ring is woken so bytes that arrived while no buffer was free are written
// into it now.
MMRESULT CRtMidiBackend::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgumentsValid(header, headerSize) || header->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;
    }
    if ((MidiHeaderFlags(header) & MHDR_PREPARED) == 0) {
        return MIDIERR_UNPREPARED;
    }
    {
        std::lock_guard<std::mutex> guard(in->lock);
        if (std::find(in->buffers.begin(), in->buffers.end(), header) != in->buffers.end()) {
            return MIDIERR_STILLPLAYING;
        }
        try {
            in->buffers.push_back(header);
        } catch (const std::bad_alloc&) {
            return MMSYSERR_NOMEM;
        }
        header->dwBytesRecorded = 0;
        ChangeFlags(header, MHDR_INQUEUE, MHDR_DONE);
    }
    in->ring.Wake();
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::InStart(HMIDIIN handle) {
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::lock_guard<std::mutex> guard(in->lock);
    // A repeated start keeps the first timestamp base.
    if (!in->started) {
        in->startedAt = std::chrono::steady_clock::now();
        in->started = true;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT CRtMidiBackend::InStop(HMIDIIN handle) {
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    // An unfinished message in the front buffer is dropped; the buffers stay queued.
    std::lock_guard<std::mutex> guard(in->lock);
    in->started = false;
    // The generation bump inside DropInput also discards messages still waiting in the ring.
    in->DropInput();
    return MMSYSERR_NOERROR;
}

// Stops input, drops partial data and returns every queued buffer with zero bytes, each as an
// MIM_LONGDATA event. From inside the callback it delivers them inline. Otherwise it notes the
// event count, wakes the driver thread and waits until that many events have run, or until a close
// from the callback silences the port.
MMRESULT CRtMidiBackend::InReset(HMIDIIN handle) {
    std::shared_ptr<InPort> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    std::unique_lock<std::mutex> held(in->lock);
    in->started = false;
    in->DropInput();
    while (!in->buffers.empty()) {
        MIDIHDR* header = in->buffers.front();
        in->buffers.pop_front();
        in->Complete(header, 0);
    }
    // Every buffer has gone back through the callback, on the driver thread, before the return.
    if (in->threadId == std::this_thread::get_id()) {
        in->DeliverEvents(held);
        return MMSYSERR_NOERROR;
    }
    // Example: with eventsQueued at 7 after three buffers were returned, the wait ends once
    // eventsDone reaches 7, even if more events are queued in the meantime.
    const std::uint64_t target = in->eventsQueued;
    held.unlock();
    in->ring.Wake();
    held.lock();
    in->eventsDoneChanged.wait(held,
                               [&in, target] { return in->eventsDone >= target || in->silenced; });
    return MMSYSERR_NOERROR;
}

void CRtMidiBackend::RunInput(const std::shared_ptr<InPort>& in) {
    for (;;) {
        std::unique_lock<std::mutex> held(in->lock);
        if (in->silenced) {
            break;
        }
        in->TakeArrivals();
        in->FillBuffers();
        if (!in->outbox.empty()) {
            in->DeliverEvents(held);
            continue;
        }
        if (in->closing) {
            break;
        }
        held.unlock();
        in->ring.Wait();
    }
}
