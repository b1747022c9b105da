/*
 * Wraps another transport's output so that sends can be swallowed or finished late; input ports
 * pass straight through. OpenOutput puts a COutputPort between the engine and the inner port, and
 * each Send reads the faults current at that moment. A delayed token waits in the delays map until
 * the inner port finishes it. It then moves to the due multimap, and a timer thread started on
 * first use reports SendDone to the engine at the due time.
 */
#include "platform/midi/faults/transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/time_scale.h"

namespace vkt3 {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Sits between the engine and the wrapped port: sees every send and every finish.
class CFaultTransport::COutputPort final : public CMidiOutputPort, public CMidiOutputEvents {
  public:
    COutputPort(CFaultTransport& owner, CMidiOutputEvents& events) : owner(owner), events(events) {}
    // The timer is stopped and joined before the inner port is destroyed, so no timer SendDone
    // follows. The thread is moved out under the lock but joined outside it, because RunTimer
    // needs the lock to see closing.
    ~COutputPort() override {
        std::thread timer;
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = true;
            timer = std::move(timerThread);
        }
        changed.notify_all();
        if (timer.joinable()) {
            timer.join();
        }
        inner.reset();
    }

    MMRESULT Send(std::uint64_t token, const std::uint8_t* bytes, std::size_t length,
                  bool& done) override {
        const Faults faults = owner.Current();
        if (faults.neverCompletes) {
            done = false;  // and no SendDone until a reset
            return MMSYSERR_NOERROR;
        }
        const bool delayed = faults.extraDelayMs > 0.0;
        // The delay is recorded before the inner send because the inner port may report SendDone
        // before Send returns, and SendDone looks for the token here.
        if (delayed) {
            std::lock_guard<std::mutex> guard(lock);
            delays[token] = faults.extraDelayMs;
        }
        bool innerDone = false;
        const MMRESULT result = inner->Send(token, bytes, length, innerDone);
        if (!delayed) {
            done = innerDone;
            return result;
        }
        // A delayed message is never done at once. If the inner port finished it synchronously,
        // its delay starts here rather than in SendDone; on failure the record is only dropped.
        done = false;
        if (result != MMSYSERR_NOERROR || innerDone) {
            std::lock_guard<std::mutex> guard(lock);
            // Not found when SendDone already took the entry and scheduled the finish.
            if (auto found = delays.find(token); found != delays.end()) {
                if (result == MMSYSERR_NOERROR) {
                    Schedule(token, found->second);
                }
                delays.erase(found);
            }
        }
        return result;
    }

    // Clearing both maps means no queued or postponed SendDone is delivered for tokens sent before
    // the cancel.
    void Cancel() override {
        {
            std::lock_guard<std::mutex> guard(lock);
            delays.clear();
            due.clear();
        }
        inner->Cancel();
    }

    // The wrapped port has finished a message.
    void SendDone(std::uint64_t token) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (auto found = delays.find(token); found != delays.end()) {
                Schedule(token, found->second);
                delays.erase(found);
                return;
            }
        }
        events.SendDone(token);
    }

    void Withdrawn() override { events.Withdrawn(); }

    std::unique_ptr<CMidiOutputPort> inner;

  private:
    // The caller holds the lock.
    void Schedule(std::uint64_t token, double delayMs) {
        // The delay goes through ScaledMilliseconds; the multimap keeps due times sorted and lets
        // several tokens share one time.
        due.emplace(Clock::now() + ScaledMilliseconds(delayMs), token);
        if (!timerThread.joinable()) {
            timerThread = std::thread([this] { RunTimer(); });
        }
        changed.notify_all();
    }

    void RunTimer() {
        std::unique_lock<std::mutex> held(lock);
        while (!closing) {
            if (due.empty()) {
                changed.wait(held);
                continue;
            }
            const auto first = due.begin();
            if (first->first > Clock::now()) {
                changed.wait_until(held, first->first);
                continue;
            }
            const std::uint64_t token = first->second;
            due.erase(first);
            // Unlocked around the callback, so the engine may call Send or Cancel from inside it
            // without blocking on this lock.
            held.unlock();
            events.SendDone(token);
            held.lock();
        }
    }

    CFaultTransport& owner;
    CMidiOutputEvents& events;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint64_t, double> delays;               // finished this much after the inner
    std::multimap<Clock::time_point, std::uint64_t> due;  // finished at these times
    bool closing = false;
    std::thread timerThread;
};

CFaultTransport::CFaultTransport(CMidiTransport& inner) : inner(inner) {}

void CFaultTransport::SetOutputNeverCompletes(bool neverCompletes) {
    std::lock_guard<std::mutex> guard(lock);
    faults.neverCompletes = neverCompletes;
}

void CFaultTransport::SetExtraCompletionDelayMs(double delayMs) {
    std::lock_guard<std::mutex> guard(lock);
    // A negative delay is stored as 0, which turns delaying off.
    faults.extraDelayMs = std::max(delayMs, 0.0);
}

void CFaultTransport::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    faults = Faults{};
}

CFaultTransport::Faults CFaultTransport::Current() {
    std::lock_guard<std::mutex> guard(lock);
    return faults;
}

UINT CFaultTransport::PortCount(MidiDirection direction) {
    return inner.PortCount(direction);
}

bool CFaultTransport::PortName(MidiDirection direction, UINT index, std::string& name) {
    return inner.PortName(direction, index, name);
}

MMRESULT CFaultTransport::OpenOutput(UINT index, CMidiOutputEvents& events,
                                     std::unique_ptr<CMidiOutputPort>& port) {
    std::unique_ptr<COutputPort> wrapped;
    try {
        // Built before the inner port is opened because the inner transport takes it as the events
        // sink.
        wrapped = std::make_unique<COutputPort>(*this, events);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    // On failure the wrapper is destroyed here and the caller's port is left unchanged.
    if (MMRESULT result = inner.OpenOutput(index, *wrapped, wrapped->inner);
        result != MMSYSERR_NOERROR) {
        return result;
    }
    port = std::move(wrapped);
    return MMSYSERR_NOERROR;
}

MMRESULT CFaultTransport::OpenInput(UINT index, CMidiInputEvents& events,
                                    std::unique_ptr<CMidiInputPort>& port) {
    return inner.OpenInput(index, events, port);
}

}  // namespace vkt3
