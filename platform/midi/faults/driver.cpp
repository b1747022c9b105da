#include "platform/midi/faults/driver.h"

namespace vkt3 {

CDriverFaults::CDriverFaults(CMidiDriver& inner) : inner(inner) {}

void CDriverFaults::FailNextCalls(MidiCall call, int count, MMRESULT result) {
    std::lock_guard<std::mutex> guard(lock);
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

MMRESULT CDriverFaults::Enter(MidiCall call) {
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

UINT CDriverFaults::OutGetNumDevs() {
    Enter(MidiCall::OutGetNumDevs);
    return inner.OutGetNumDevs();
}

MMRESULT CDriverFaults::OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
    return Pass(MidiCall::OutGetDevCaps, [&] { return inner.OutGetDevCaps(id, caps, size); });
}

MMRESULT CDriverFaults::OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                                DWORD flags) {
    return Pass(MidiCall::OutOpen,
                [&] { return inner.OutOpen(handle, id, callback, instance, flags); });
}

MMRESULT CDriverFaults::OutClose(HMIDIOUT handle) {
    return Pass(MidiCall::OutClose, [&] { return inner.OutClose(handle); });
}

MMRESULT CDriverFaults::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::OutPrepareHeader,
                [&] { return inner.OutPrepareHeader(handle, header, size); });
}

MMRESULT CDriverFaults::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::OutUnprepareHeader,
                [&] { return inner.OutUnprepareHeader(handle, header, size); });
}

MMRESULT CDriverFaults::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::OutLongMsg, [&] { return inner.OutLongMsg(handle, header, size); });
}

MMRESULT CDriverFaults::OutReset(HMIDIOUT handle) {
    return Pass(MidiCall::OutReset, [&] { return inner.OutReset(handle); });
}

UINT CDriverFaults::InGetNumDevs() {
    Enter(MidiCall::InGetNumDevs);
    return inner.InGetNumDevs();
}

MMRESULT CDriverFaults::InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
    return Pass(MidiCall::InGetDevCaps, [&] { return inner.InGetDevCaps(id, caps, size); });
}

MMRESULT CDriverFaults::InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                               DWORD flags) {
    return Pass(MidiCall::InOpen,
                [&] { return inner.InOpen(handle, id, callback, instance, flags); });
}

MMRESULT CDriverFaults::InClose(HMIDIIN handle) {
    return Pass(MidiCall::InClose, [&] { return inner.InClose(handle); });
}

MMRESULT CDriverFaults::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::InPrepareHeader,
                [&] { return inner.InPrepareHeader(handle, header, size); });
}

MMRESULT CDriverFaults::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::InUnprepareHeader,
                [&] { return inner.InUnprepareHeader(handle, header, size); });
}

MMRESULT CDriverFaults::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::InAddBuffer, [&] { return inner.InAddBuffer(handle, header, size); });
}

MMRESULT CDriverFaults::InStart(HMIDIIN handle) {
    return Pass(MidiCall::InStart, [&] { return inner.InStart(handle); });
}

MMRESULT CDriverFaults::InStop(HMIDIIN handle) {
    return Pass(MidiCall::InStop, [&] { return inner.InStop(handle); });
}

MMRESULT CDriverFaults::InReset(HMIDIIN handle) {
    return Pass(MidiCall::InReset, [&] { return inner.InReset(handle); });
}

}  // namespace vkt3
