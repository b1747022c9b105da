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

void CUpdaterCore::MarkRunStarted() {
    busy = 1;
    {
        std::lock_guard<std::mutex> guard(verifyLock);
        verifyOutcome = VerifyOutcome{};
    }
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
    auto* start = new WorkerStart{this, kind};
    if (AfxBeginThread(&CUpdaterCore::WorkerTrampoline, start, THREAD_PRIORITY_NORMAL) == nullptr) {
        delete start;
        std::lock_guard<std::mutex> guard(workerLock);
        --workersRunning;
        return false;
    }
    return true;
}

void CUpdaterCore::WaitForWorker() {
    std::unique_lock<std::mutex> guard(workerLock);
    workersEnded.wait(guard, [this] { return workersRunning == 0; });
}

bool CUpdaterCore::WorkerRunning() const {
    std::lock_guard<std::mutex> guard(workerLock);
    return workersRunning > 0;
}

void CUpdaterCore::FailStep(UINT textId) {
    window.ShowErrorBox(textId);
    window.ResetControls();
}

}  // namespace vkt3
