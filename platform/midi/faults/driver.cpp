/*
 * Keeps per-function call counts and pending failures in arrays indexed by the MidiCall value, all
 * under one mutex; BeforeCall, run by the forwarding base before each call, counts it and spends
 * one pending failure if any remain.
 */
#include "platform/midi/faults/driver.h"

namespace vkt3 {

CDriverFaults::CDriverFaults(CMidiDriver& inner) : CForwardingDriver(inner) {}

void CDriverFaults::FailNextCalls(MidiCall call, int count, MMRESULT result) {
    std::lock_guard<std::mutex> guard(lock);
    // A zero or negative count is stored as 0, which cancels any failures still pending for that
    // call.
    failures[static_cast<std::size_t>(call)] = Failure{count > 0 ? count : 0, result};
}

int CDriverFaults::CallCount(MidiCall call) const {
    std::lock_guard<std::mutex> guard(lock);
    return counts[static_cast<std::size_t>(call)];
}

void CDriverFaults::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    failures = {};
    counts = {};
}

MMRESULT CDriverFaults::BeforeCall(MidiCall call) {
    std::lock_guard<std::mutex> guard(lock);
    const auto kind = static_cast<std::size_t>(call);
    ++counts[kind];
    Failure& failure = failures[kind];
    if (failure.remaining == 0) {
        return MMSYSERR_NOERROR;
    }
    --failure.remaining;
    return failure.result;
}

}  // namespace vkt3
