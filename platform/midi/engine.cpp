/*
 * Implements the MIDI driver functions over a CMidiTransport. CMidiPortEngine hands out numeric
 * handle ids and keeps each open handle as a shared_ptr in `outs` or `ins` under its own lock. The
 * public functions find the handle and then work on the handle object outside the engine lock. An
 * output handle passes header data to the transport's port under a token, and the header turns
 * done when the send finishes at once or the transport later calls SendDone. An input handle takes
 * bytes from the transport's thread through a message ring; its own driver thread parses them,
 * fills the host's SysEx buffers and runs the host callback for each queued event in order.
 */
#include "platform/midi/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/midi/input_parser.h"
#include "platform/midi/message_ring.h"

namespace vkt3 {

namespace {

using Clock = std::chrono::steady_clock;

// Bits of the open flags that pick the callback type; the result is compared with CALLBACK_NULL
// and CALLBACK_FUNCTION.
constexpr DWORD kCallbackTypeMask = 0x00070000;
// The byte that ends a SysEx message; it completes the front input buffer.
constexpr std::uint8_t kEndOfExclusive = 0xF7;

// The host polls dwFlags on its own thread while the engine changes it on another.
void ChangeFlags(MIDIHDR* header, DWORD set, DWORD clear) {
#if defined(__cpp_lib_atomic_ref)
    // The compare-exchange loop retries until set and clear apply to the latest value, so a bit
    // changed meanwhile by another thread is not lost. Example: PREPARED|DONE with set INQUEUE and
    // clear DONE gives PREPARED|INQUEUE.
    std::atomic_ref<DWORD> flags(header->dwFlags);
    DWORD old = flags.load();
    while (!flags.compare_exchange_weak(old, (old | set) & ~clear)) {
    }
#else
    // The browser build's C++ library has no atomic_ref yet.
    DWORD old = __atomic_load_n(&header->dwFlags, __ATOMIC_SEQ_CST);
    // A failed exchange reloads `old`, so the loop ends with the same result as the atomic_ref
    // branch.
    while (!__atomic_compare_exchange_n(&header->dwFlags, &old, (old | set) & ~clear, true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
#endif
}

// A header smaller than MIDIHDR is refused, since its fields would be read past its end.
bool HeaderGiven(const MIDIHDR* header, UINT headerSize) {
    return header != nullptr && headerSize >= sizeof(MIDIHDR);
}

// A header whose data may be read or written: prepare, send and add check it alike.
bool HeaderUsable(const MIDIHDR* header, UINT headerSize) {
    return HeaderGiven(header, headerSize) && header->lpData != nullptr;
}

// Shared by both directions. The handle is checked before the header, and a header that is already
// prepared is accepted again.
MMRESULT Prepare(bool handleFound, MIDIHDR* header, UINT headerSize) {
    if (!handleFound) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderUsable(header, headerSize)) {
        return MMSYSERR_INVALPARAM;
    }
    ChangeFlags(header, MHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
}

template <class Caps>
MMRESULT FillCaps(CMidiTransport& transport, UINT_PTR deviceId, Caps* caps, UINT capsSize) {
    // The caps type picks the port direction and the output-only fields at compile time.
    constexpr bool kOutput = std::is_same_v<Caps, MIDIOUTCAPSA>;
    std::string name;
    // An id wider than UINT is refused before the cast would cut it down. The device is checked
    // before `caps`, so a bad id is reported even when the buffer is also bad.
    if (deviceId > std::numeric_limits<UINT>::max() ||
        !transport.PortName(kOutput ? MidiDirection::kOutput : MidiDirection::kInput,
                            static_cast<UINT>(deviceId), name)) {
        return MMSYSERR_BADDEVICEID;
    }
    if (caps == nullptr || capsSize < sizeof(Caps)) {
        return MMSYSERR_INVALPARAM;
    }
    std::memset(caps, 0, sizeof(Caps));
    caps->vDriverVersion = 0x0100;
    // At most MAXPNAMELEN - 1 bytes are copied over the zeroed struct, so the name always ends in
    // a zero byte; longer names are cut.
    std::memcpy(caps->szPname, name.data(), std::min<std::size_t>(name.size(), MAXPNAMELEN - 1));
    if constexpr (kOutput) {
        caps->wTechnology = 1;  // a hardware port
        // All 16 MIDI channels.
        caps->wChannelMask = 0xFFFF;
    }
    return MMSYSERR_NOERROR;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One open output handle: the headers the transport still holds, by token.

class CMidiPortEngine::COutHandle final : public CMidiOutputEvents {
  public:
    // `id` is the number the host holds as its HMIDIOUT; Withdrawn uses it to remove this handle
    // from the engine.
    COutHandle(CMidiPortEngine& engine, std::uintptr_t id) : engine(engine), id(id) {}

    // The header is recorded under `lock`, but the port is called without it, so SendDone, which
    // takes `lock`, can run during or right after the send.
    MMRESULT Send(MIDIHDR* header) {
        std::uint64_t token = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The same header may not be in flight twice.
            if (Holds(header)) {
                return MIDIERR_STILLPLAYING;
            }
            // Tokens start at 1 and only grow, so each send is told apart in SendDone.
            token = nextToken++;
            try {
                pending.push_back(Pending{token, header});
            } catch (const std::bad_alloc&) {
                return MMSYSERR_NOMEM;
            }
            // Flags change before the port sees the data, so an early completion cannot be
            // overwritten by a later INQUEUE.
            ChangeFlags(header, MHDR_INQUEUE, MHDR_DONE);
        }
        bool done = false;
        MMRESULT result = MMSYSERR_INVALHANDLE;
        {
            // Shared use lets sends run side by side while ClosePort waits for them. Once the port
            // is gone, the result stays MMSYSERR_INVALHANDLE.
            std::shared_lock<std::shared_mutex> use(portUse);
            if (port != nullptr) {
                result = port->Send(token, reinterpret_cast<const std::uint8_t*>(header->lpData),
                                    header->dwBufferLength, done);
            }
        }
        // On failure the header leaves the queue without DONE. `done` true means the transport
        // finished within Send.
        if (result != MMSYSERR_NOERROR) {
            Release(token, 0);
        } else if (done) {
            Release(token, MHDR_DONE);
        }
        return result;
    }

    // Reset: the transport drops what it has not sent, every header goes back done.
    void Reset() {
        {
            // Cancel runs before the clear; a SendDone that comes later for a cleared token finds
            // nothing in Release.
            std::shared_lock<std::shared_mutex> use(portUse);
            if (port != nullptr) {
                port->Cancel();
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        for (const Pending& send : pending) {
            ChangeFlags(send.header, MHDR_DONE, MHDR_INQUEUE);
        }
        pending.clear();
    }

    // The caller must hold `lock`.
    bool Holds(const MIDIHDR* header) const {
        return std::any_of(pending.begin(), pending.end(),
                           [header](const Pending& send) { return send.header == header; });
    }

    bool AnyPending() {
        std::lock_guard<std::mutex> guard(lock);
        return !pending.empty();
    }

    bool HoldsLocked(const MIDIHDR* header) {
        std::lock_guard<std::mutex> guard(lock);
        return Holds(header);
    }

    // Closes the transport's port; a send still under way on another thread finishes first.
    void ClosePort() {
        std::unique_lock<std::shared_mutex> use(portUse);
        port.reset();
    }

    // Headers still held are left as they are: their owners may be gone.
    void Abandon() {
        {
            std::lock_guard<std::mutex> guard(lock);
            pending.clear();
        }
        ClosePort();
    }

    void SendDone(std::uint64_t token) override { Release(token, MHDR_DONE); }

    // The port has gone away: pending headers are forgotten with their flags untouched, and the
    // handle leaves the engine's map.
    void Withdrawn() override {
        {
            std::lock_guard<std::mutex> guard(lock);
            pending.clear();
        }
        // Held until the end of this call: forgetting the handle may release it.
        std::shared_ptr<COutHandle> self = engine.TakeOut(id);
    }

    std::shared_mutex portUse;  // shared while a call uses the port, exclusive to close it
    std::unique_ptr<CMidiOutputPort> port;

  private:
    struct Pending {
        std::uint64_t token;
        MIDIHDR* header;
    };

    // The header of `token` leaves the transport: done when `doneFlag` is MHDR_DONE.
    void Release(std::uint64_t token, DWORD doneFlag) {
        // An unknown token is ignored, so a SendDone after Reset or Abandon does nothing.
        std::lock_guard<std::mutex> guard(lock);
        auto found = std::find_if(pending.begin(), pending.end(),
                                  [token](const Pending& send) { return send.token == token; });
        if (found != pending.end()) {
            ChangeFlags(found->header, doneFlag, MHDR_INQUEUE);
            pending.erase(found);
        }
    }

    CMidiPortEngine& engine;
    const std::uintptr_t id;
    std::mutex lock;  // guards pending and nextToken
    std::vector<Pending> pending;
    std::uint64_t nextToken = 1;
};

// ---------------------------------------------------------------------------------------------
// One open input handle with its driver thread.

class CMidiPortEngine::CInHandle final : public CMidiInputEvents,
                                         public std::enable_shared_from_this<CInHandle> {
  public:
    // `callback` is null for CALLBACK_NULL. Events are then still queued and counted, so Reset and
    // Close wait the same way.
    CInHandle(CMidiPortEngine& engine, std::uintptr_t id, MIDIINPROC callback, DWORD_PTR instance)
        : engine(engine), id(id), callback(callback), instance(instance) {}

    // The transport's thread: only bytes of the current start are kept.
    void Received(const std::uint8_t* bytes, std::size_t length) override {
        // Each chunk carries the generation current when it arrived. A stop bumps the generation,
        // so Run drops chunks from before a restart: tag 3 popped after the count reached 4 is
        // discarded.
        if (receiving.load()) {
            ring.Push(bytes, length, generation.load());
        }
    }

    void Withdrawn() override {
        Silence();
        std::shared_ptr<CInHandle> self = engine.TakeIn(id);
    }

    // The handle is known to the host before the thread exists, so the callback may use it.
    MMRESULT StartThread() {
        // startedAt is set before MIM_OPEN is queued, so the open event's time is measured from
        // here and it is the first callback.
        std::lock_guard<std::mutex> guard(lock);
        startedAt = Clock::now();
        Queue(MIM_OPEN, 0);
        try {
            // The thread holds a shared_ptr, so the handle lives as long as Run even after the
            // engine forgets it.
            thread = std::thread([self = shared_from_this()] { self->Run(); });
        } catch (const std::exception&) {
            return MMSYSERR_NOMEM;
        }
        // Set under `lock`, and Run takes `lock` first, so AddBuffer, Reset and Close see the id
        // whenever they run on the driver thread.
        threadId = thread.get_id();
        return MMSYSERR_NOERROR;
    }

    MMRESULT AddBuffer(MIDIHDR* header) {
        bool fromDriverThread = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            fromDriverThread = threadId == std::this_thread::get_id();
            if (std::find(buffers.begin(), buffers.end(), header) != buffers.end()) {
                return MIDIERR_STILLPLAYING;
            }
            // No buffer is taken once the port is closed or the transport reports it disconnected.
            if (port == nullptr || !port->Connected()) {
                return MMSYSERR_NODRIVER;
            }
            try {
                buffers.push_back(header);
            } catch (const std::bad_alloc&) {
                return MMSYSERR_NOMEM;
            }
            // A reused header starts empty and no longer done.
            header->dwBytesRecorded = 0;
            ChangeFlags(header, MHDR_INQUEUE, MHDR_DONE);
        }
        // A buffer given back from inside the callback is seen when the callback returns.
        if (!fromDriverThread) {
            ring.Wake();
        }
        return MMSYSERR_NOERROR;
    }

    MMRESULT Unprepare(MIDIHDR* header) {
        std::lock_guard<std::mutex> guard(lock);
        // A header is still in use while it is queued, or while it is completed but its
        // MIM_LONGDATA callback has not yet run.
        const bool held = std::find(buffers.begin(), buffers.end(), header) != buffers.end() ||
                          std::any_of(outbox.begin(), outbox.end(), [header](const Event& event) {
                              return event.message == MIM_LONGDATA &&
                                     event.param1 == reinterpret_cast<DWORD_PTR>(header);
                          });
        if (held) {
            return MIDIERR_STILLPLAYING;
        }
        ChangeFlags(header, 0, MHDR_PREPARED);
        return MMSYSERR_NOERROR;
    }

    MMRESULT Start() {
        std::lock_guard<std::mutex> guard(lock);
        if (port == nullptr || !port->Connected()) {
            return MMSYSERR_NODRIVER;
        }
        // A second Start keeps the first start time, so event times are not restarted.
        if (!started) {
            started = true;
            startedAt = Clock::now();
            receiving = true;
        }
        return MMSYSERR_NOERROR;
    }

    // An unfinished message in the front buffer is dropped; the buffers stay queued.
    void Stop() {
        std::lock_guard<std::mutex> guard(lock);
        StopReceiving();
    }

    // Every queued buffer goes back through the callback, on the driver thread, before the
    // return.
    void Reset() {
        // Queued buffers complete with 0 bytes and a MIM_LONGDATA each.
        std::unique_lock<std::mutex> held(lock);
        StopReceiving();
        while (!buffers.empty()) {
            MIDIHDR* header = buffers.front();
            buffers.pop_front();
            Complete(header, 0);
        }
        // On the driver thread, meaning inside the callback, the events are run here, since
        // waiting for this thread would never end.
        if (threadId == std::this_thread::get_id()) {
            DeliverEvents(held);
            return;
        }
        // Waits until every event queued so far has run. Example: eventsQueued is 10 here, so the
        // wait ends once eventsDone reaches 10. `silenced` also ends it, so a Silence elsewhere
        // cannot leave Reset blocked.
        const std::uint64_t target = eventsQueued;
        held.unlock();
        ring.Wake();
        held.lock();
        eventsDoneChanged.wait(held, [this, target] { return eventsDone >= target || silenced; });
    }

    bool HasBuffers() {
        std::lock_guard<std::mutex> guard(lock);
        return !buffers.empty();
    }

    // Closes the port. MIM_CLOSE has run when this returns and no callback follows, also when
    // called from inside the callback.
    void Close() {
        std::unique_lock<std::mutex> held(lock);
        StopReceiving();
        port.reset();  // no Received call after this
        closing = true;
        // MIM_CLOSE is queued after anything already in the outbox, so it is the last callback.
        Queue(MIM_CLOSE, 0);
        // Moved out under the lock, so that only one caller joins or detaches the thread.
        std::thread own = std::move(thread);
        if (threadId == std::this_thread::get_id()) {
            // Inside the callback the remaining events run here; `silenced` then makes Run return
            // as soon as the callback ends.
            DeliverEvents(held);
            silenced = true;
            eventsDoneChanged.notify_all();
            held.unlock();
            own.detach();  // it ends as soon as this callback returns
            return;
        }
        held.unlock();
        ring.Wake();
        // Run delivers MIM_CLOSE, finds `closing` with an empty outbox and returns, which ends the
        // join.
        own.join();
    }

    // Ends the handle without any further callback.
    void Silence() {
        std::unique_lock<std::mutex> held(lock);
        StopReceiving();
        port.reset();
        closing = true;
        silenced = true;
        // Queued buffers are dropped without done flags or callbacks.
        buffers.clear();
        outbox.clear();
        eventsDoneChanged.notify_all();
        std::thread own = std::move(thread);
        held.unlock();
        ring.Wake();
        if (own.joinable()) {
            // A thread cannot join itself, so a call made from inside the callback detaches
            // instead.
            if (own.get_id() == std::this_thread::get_id()) {
                own.detach();
            } else {
                own.join();
            }
        }
    }

    std::unique_ptr<CMidiInputPort> port;  // null once closed; guarded by lock after opening

  private:
    struct Event {
        UINT message;
        DWORD_PTR param1;
        DWORD_PTR param2;
    };

    // Holds `lock` except while waiting and while callbacks run. The loop returns only when
    // silenced, or when closing with nothing left to deliver.
    void Run() {
        std::vector<std::uint8_t> chunk;
        std::uint32_t tag = 0;
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (silenced) {
                return;
            }
            while (ring.Pop(chunk, tag)) {
                // Chunks that came while stopped, or from an earlier generation, are dropped.
                if (started && tag == generation.load()) {
                    Parse(chunk);
                }
            }
            FillBuffers();
            if (!outbox.empty()) {
                DeliverEvents(held);
                // Loops back so that buffers added by a callback are filled before any wait.
                continue;
            }
            if (closing) {
                return;
            }
            held.unlock();
            ring.Wait();
            held.lock();
        }
    }

    void Parse(const std::vector<std::uint8_t>& bytes) {
        for (const std::uint8_t byte : bytes) {
            DWORD shortMessage = 0;
            // Feed is true when a whole short message is ready; SysEx bytes stay in the parser for
            // FillBuffers.
            if (parser.Feed(byte, shortMessage)) {
                Queue(MIM_DATA, shortMessage);
            }
        }
    }

    // SysEx bytes go into the front buffer, which is done at an F7, when full, or where the
    // message was cut short.
    void FillBuffers() {
        // SysEx bytes wait in the parser while no buffer is queued.
        while (parser.HasSysEx() && !buffers.empty()) {
            const int item = parser.TakeSysEx();
            MIDIHDR* header = buffers.front();
            // A cut message completes the front buffer with what it holds; an empty buffer stays
            // queued.
            if (item == CMidiInputParser::kCut) {
                if (filled > 0) {
                    CompleteFront();
                }
                continue;
            }
            header->lpData[filled++] = static_cast<char>(item);
            // Example with a 4-byte buffer and F0 01 02 03 04 F7: the first buffer completes full
            // with F0 01 02 03, the next with 04 F7 and 2 bytes.
            if (item == kEndOfExclusive || filled >= header->dwBufferLength) {
                CompleteFront();
            }
        }
    }

    void CompleteFront() {
        MIDIHDR* header = buffers.front();
        buffers.pop_front();
        Complete(header, filled);
        filled = 0;
    }

    // DONE is set before MIM_LONGDATA is queued, so the host sees the flag when its callback runs.
    void Complete(MIDIHDR* header, DWORD bytesRecorded) {
        header->dwBytesRecorded = bytesRecorded;
        ChangeFlags(header, MHDR_DONE, MHDR_INQUEUE);
        Queue(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header));
    }

    // Every event carries the time it happened, in milliseconds since the latest start.
    void Queue(UINT message, DWORD_PTR param1) {
        // The time goes into param2 in whole milliseconds: an event 1.5 s after the start carries
        // 1500.
        const auto sinceStart =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt);
        outbox.push_back(Event{message, param1, static_cast<DWORD_PTR>(sinceStart.count())});
        ++eventsQueued;
    }

    void StopReceiving() {
        started = false;
        receiving = false;
        // The bump marks every chunk still in the ring as old.
        generation.fetch_add(1);
        parser.Clear();
        filled = 0;
    }

    // Runs the queued callbacks in order, without the lock.
    void DeliverEvents(std::unique_lock<std::mutex>& held) {
        const auto handle = reinterpret_cast<HMIDIIN>(id);
        // `silenced` is checked before each callback, so a Silence during a callback stops the
        // ones after it.
        while (!outbox.empty() && !silenced) {
            const Event event = outbox.front();
            outbox.pop_front();
            // The lock is released so that the callback can call AddBuffer, Reset or Close on this
            // handle.
            held.unlock();
            if (callback != nullptr) {
                try {
                    callback(handle, event.message, instance, event.param1, event.param2);
                } catch (...) {
                    // The host's failure must not unwind through the driver.
                }
            }
            held.lock();
            // Counted even without a callback, so Reset's wait still ends.
            ++eventsDone;
            eventsDoneChanged.notify_all();
        }
    }

    CMidiPortEngine& engine;
    const std::uintptr_t id;
    const MIDIINPROC callback;
    const DWORD_PTR instance;
    CMessageRing ring;  // from the transport's thread to the driver thread
    std::atomic<bool> receiving{false};
    std::atomic<std::uint32_t> generation{0};

    std::mutex lock;
    CMidiInputParser parser;
    std::deque<MIDIHDR*> buffers;  // queued by the host; the front one is being filled
    DWORD filled = 0;              // bytes already in the front buffer
    std::deque<Event> outbox;      // callbacks still to run, in order
    // Counts of events queued and run; Reset compares them.
    std::uint64_t eventsQueued = 0;
    std::uint64_t eventsDone = 0;
    std::condition_variable eventsDoneChanged;
    bool started = false;
    bool closing = false;
    bool silenced = false;  // no callback may run any more
    Clock::time_point startedAt;
    std::thread thread;
    // The driver thread's id, used to tell calls made from inside the callback.
    std::thread::id threadId;
};

// ---------------------------------------------------------------------------------------------

CMidiPortEngine::CMidiPortEngine(CMidiTransport& transport) : transport(transport) {}

// The engine owns this transport and keeps it for its whole life.
CMidiPortEngine::CMidiPortEngine(std::unique_ptr<CMidiTransport> owned)
    : owned(std::move(owned)), transport(*this->owned) {}

CMidiPortEngine::~CMidiPortEngine() {
    // The maps are taken under the lock, but handles end without it: Silence joins driver threads
    // whose callbacks may call engine functions that take it.
    std::map<std::uintptr_t, std::shared_ptr<COutHandle>> openOuts;
    std::map<std::uintptr_t, std::shared_ptr<CInHandle>> openIns;
    {
        std::lock_guard<std::mutex> guard(lock);
        openOuts.swap(outs);
        openIns.swap(ins);
    }
    for (auto& [id, out] : openOuts) {
        out->Abandon();
    }
    for (auto& [id, in] : openIns) {
        in->Silence();
    }
}

// The shared_ptr keeps the handle alive even if a close removes it from the map meanwhile.
std::shared_ptr<CMidiPortEngine::COutHandle> CMidiPortEngine::FindOut(HMIDIOUT handle) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = outs.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == outs.end() ? nullptr : found->second;
}

std::shared_ptr<CMidiPortEngine::CInHandle> CMidiPortEngine::FindIn(HMIDIIN handle) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = ins.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == ins.end() ? nullptr : found->second;
}

// Null when the handle is already gone, so a Withdrawn after a close does nothing.
std::shared_ptr<CMidiPortEngine::COutHandle> CMidiPortEngine::TakeOut(std::uintptr_t id) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = outs.find(id);
    if (found == outs.end()) {
        return nullptr;
    }
    std::shared_ptr<COutHandle> taken = std::move(found->second);
    outs.erase(found);
    return taken;
}

std::shared_ptr<CMidiPortEngine::CInHandle> CMidiPortEngine::TakeIn(std::uintptr_t id) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = ins.find(id);
    if (found == ins.end()) {
        return nullptr;
    }
    std::shared_ptr<CInHandle> taken = std::move(found->second);
    ins.erase(found);
    return taken;
}

// Ids grow by one on every open, failed ones too, so an id is not handed out twice.
std::uintptr_t CMidiPortEngine::NewHandleId() {
    std::lock_guard<std::mutex> guard(lock);
    return nextHandle++;
}

// ---------------------------------------------------------------------------------------------
// Output

UINT CMidiPortEngine::OutGetNumDevs() {
    return transport.PortCount(MidiDirection::kOutput);
}

MMRESULT CMidiPortEngine::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
    return FillCaps(transport, deviceId, caps, capsSize);
}

MMRESULT CMidiPortEngine::OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR /*callback*/,
                                  DWORD_PTR /*instance*/, DWORD flags) {
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    // Completion is seen through the done flag only; no output callbacks are offered.
    if ((flags & kCallbackTypeMask) != CALLBACK_NULL) {
        return MMSYSERR_INVALFLAG;
    }
    // No mapper is offered.
    if (deviceId == MIDI_MAPPER) {
        return MMSYSERR_BADDEVICEID;
    }
    try {
        const std::uintptr_t id = NewHandleId();
        // The handle object exists before the transport opens, so the transport gets its event
        // sink and fills `out->port`. On failure nothing is registered and the id stays unused.
        auto out = std::make_shared<COutHandle>(*this, id);
        if (MMRESULT result = transport.OpenOutput(deviceId, *out, out->port);
            result != MMSYSERR_NOERROR) {
            return result;
        }
        std::lock_guard<std::mutex> guard(lock);
        // Registered only after the port opened, so lookups never find a handle without a port.
        outs[id] = std::move(out);
        *handle = reinterpret_cast<HMIDIOUT>(id);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT CMidiPortEngine::OutClose(HMIDIOUT handle) {
    std::shared_ptr<COutHandle> out;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = outs.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == outs.end()) {
            return MMSYSERR_INVALHANDLE;
        }
        // Close is refused while any header is still in flight.
        if (found->second->AnyPending()) {
            return MIDIERR_STILLPLAYING;
        }
        out = std::move(found->second);
        outs.erase(found);
    }
    // Closed outside the engine lock; ClosePort waits for any send still running.
    out->ClosePort();
    return MMSYSERR_NOERROR;
}

MMRESULT CMidiPortEngine::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    return Prepare(FindOut(handle) != nullptr, header, headerSize);
}

MMRESULT CMidiPortEngine::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<COutHandle> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderGiven(header, headerSize)) {
        return MMSYSERR_INVALPARAM;
    }
    if (out->HoldsLocked(header)) {
        return MIDIERR_STILLPLAYING;
    }
    // Unpreparing needs no PREPARED flag beforehand.
    ChangeFlags(header, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT CMidiPortEngine::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<COutHandle> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderUsable(header, headerSize) || header->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;
    }
    // An unprepared header is refused before anything is queued.
    if ((MidiHeaderFlags(header) & MHDR_PREPARED) == 0) {
        return MIDIERR_UNPREPARED;
    }
    return out->Send(header);
}

MMRESULT CMidiPortEngine::OutReset(HMIDIOUT handle) {
    std::shared_ptr<COutHandle> out = FindOut(handle);
    if (out == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    out->Reset();
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------------------------------------
// Input

UINT CMidiPortEngine::InGetNumDevs() {
    return transport.PortCount(MidiDirection::kInput);
}

bool CMidiPortEngine::SystemPortName(bool input, UINT deviceId, std::string& name) {
    return transport.SystemPortName(input ? MidiDirection::kInput : MidiDirection::kOutput,
                                    deviceId, name);
}

MMRESULT CMidiPortEngine::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
    return FillCaps(transport, deviceId, caps, capsSize);
}

MMRESULT CMidiPortEngine::InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback,
                                 DWORD_PTR instance, DWORD flags) {
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    const DWORD callbackType = flags & kCallbackTypeMask;
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_FUNCTION) {
        return MMSYSERR_INVALFLAG;
    }
    if (deviceId == MIDI_MAPPER) {
        return MMSYSERR_BADDEVICEID;
    }
    std::shared_ptr<CInHandle> in;
    try {
        const std::uintptr_t id = NewHandleId();
        in = std::make_shared<CInHandle>(
            *this, id,
            callbackType == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr,
            callbackType == CALLBACK_FUNCTION ? instance : 0);
        if (MMRESULT result = transport.OpenInput(deviceId, *in, in->port);
            result != MMSYSERR_NOERROR) {
            return result;
        }
        std::lock_guard<std::mutex> guard(lock);
        // Copied rather than moved, since `in` still starts the thread below.
        ins[id] = in;
        *handle = reinterpret_cast<HMIDIIN>(id);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    if (MMRESULT result = in->StartThread(); result != MMSYSERR_NOERROR) {
        // If the thread cannot start, the handle leaves the map, ends without callbacks, and the
        // host's handle is set to null.
        TakeIn(reinterpret_cast<std::uintptr_t>(*handle));
        in->Silence();
        *handle = nullptr;
        return result;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT CMidiPortEngine::InClose(HMIDIIN handle) {
    std::shared_ptr<CInHandle> in;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = ins.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == ins.end()) {
            return MMSYSERR_INVALHANDLE;
        }
        // Checked under the engine lock; Close runs without it because it may run the MIM_CLOSE
        // callback and join the thread.
        if (found->second->HasBuffers()) {
            return MIDIERR_STILLPLAYING;
        }
        in = std::move(found->second);
        ins.erase(found);
    }
    in->Close();
    return MMSYSERR_NOERROR;
}

MMRESULT CMidiPortEngine::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return Prepare(FindIn(handle) != nullptr, header, headerSize);
}

MMRESULT CMidiPortEngine::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<CInHandle> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderGiven(header, headerSize)) {
        return MMSYSERR_INVALPARAM;
    }
    // Refused while the buffer is queued or its callback is still pending.
    return in->Unprepare(header);
}

MMRESULT CMidiPortEngine::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    std::shared_ptr<CInHandle> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderUsable(header, headerSize) || header->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;
    }
    if ((MidiHeaderFlags(header) & MHDR_PREPARED) == 0) {
        return MIDIERR_UNPREPARED;
    }
    return in->AddBuffer(header);
}

MMRESULT CMidiPortEngine::InStart(HMIDIIN handle) {
    std::shared_ptr<CInHandle> in = FindIn(handle);
    return in == nullptr ? MMSYSERR_INVALHANDLE : in->Start();
}

MMRESULT CMidiPortEngine::InStop(HMIDIIN handle) {
    std::shared_ptr<CInHandle> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    in->Stop();
    return MMSYSERR_NOERROR;
}

MMRESULT CMidiPortEngine::InReset(HMIDIIN handle) {
    std::shared_ptr<CInHandle> in = FindIn(handle);
    if (in == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    in->Reset();
    return MMSYSERR_NOERROR;
}

}  // namespace vkt3
