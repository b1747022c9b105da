// A run's life: its start and end, and the workers that carry out the procedures.
#include "update/updater_core.h"

#include <cstdio>

namespace vkt3 {

std::string FormatText(const std::string& format, int a, int b) {
    char text[256];
    std::snprintf(text, sizeof text, format.c_str(), a, b);
    return text;
}

CUpdaterCore::CUpdaterCore(CDeviceLink& link, CWindowServices& window)
    : link(link), window(window), busy(0), workersRunning(0) {}

CUpdaterCore::~CUpdaterCore() {
    CancelRun();
    WaitForWorker();
    // A run cut short by the window's closing never handed the window back: timer, going
    // after this, gives its period back.
}

void CUpdaterCore::CancelRun() {
    link.Cancel();
}

void CUpdaterCore::MarkRunStarted(RunKind kind) {
    busy = 1;
    record.Begin(kind);
    link.BeginRequest();
    timer.Raise();
}

void CUpdaterCore::MarkRunEnded() {
    timer.Release();
    busy = 0;
}

UINT CUpdaterCore::WorkerTrampoline(LPVOID start) {
    const WorkerStart launch = *static_cast<WorkerStart*>(start);
    delete static_cast<WorkerStart*>(start);
    CUpdaterCore& core = *launch.core;
    if (launch.kind == RunKind::kUpdate) {
        core.RunUpdate();
    } else if (launch.kind == RunKind::kVerify) {
        core.RunVerify();
    } else {
        core.RunVersionCheck();
    }
    // A procedure that ended without showing why was cut short by the window's closing.
    core.record.EndRun(launch.run,
                       core.link.Cancelled() ? RunOutcome::kCancelled : RunOutcome::kFailed);
    // Last touch of the core: from here the thread only returns.
    std::lock_guard<std::mutex> guard(core.workerLock);
    --core.workersRunning;
    core.workersEnded.notify_all();
    return 0;
}

bool CUpdaterCore::StartRun(RunKind kind) {
    {
        std::lock_guard<std::mutex> guard(workerLock);
        ++workersRunning;
    }
    auto* start = new WorkerStart{this, kind, record.Number()};
    if (AfxBeginThread(&CUpdaterCore::WorkerTrampoline, start, THREAD_PRIORITY_NORMAL) == nullptr) {
        delete start;
        record.Fail(FailureKind::kNoWorker);
        std::lock_guard<std::mutex> guard(workerLock);
        --workersRunning;
        return false;
    }
    return true;
}

void CUpdaterCore::RecordPortFailure(RunKind kind, UINT textId) {
    record.Begin(kind);
    record.Fail(textId);
}

void CUpdaterCore::WaitForWorker() {
    std::unique_lock<std::mutex> guard(workerLock);
    workersEnded.wait(guard, [this] { return workersRunning == 0; });
}

bool CUpdaterCore::WorkerRunning() const {
    std::lock_guard<std::mutex> guard(workerLock);
    return workersRunning > 0;
}

void CUpdaterCore::RecordFailure(UINT textId) {
    if (link.Cancelled()) {
        record.End(RunOutcome::kCancelled);
    } else {
        record.Fail(textId);
    }
}

void CUpdaterCore::RecordFailure(FailureKind kind) {
    if (link.Cancelled()) {
        record.End(RunOutcome::kCancelled);
    } else {
        record.Fail(kind);
    }
}

void CUpdaterCore::RecordCompleted() {
    record.End(link.Cancelled() ? RunOutcome::kCancelled : RunOutcome::kCompleted);
}

void CUpdaterCore::FailStep(UINT textId) {
    RecordFailure(textId);
    window.ShowErrorBox(textId);
    window.ResetControls();
}

void CUpdaterCore::NoteReadFault(std::int32_t status) {
    if (status == kReplySuccess) {
        record.NoteFault(ReplyFault::kNoData);
    } else if (link.ReadReplyCorrupted()) {
        record.NoteFault(ReplyFault::kCorrupted);
    } else {
        record.NoteFault(ReplyFault::kRefused, status);
    }
}

}  // namespace vkt3
