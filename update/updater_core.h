// The update and version-check procedures, run by a worker thread against the device link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/timer_resolution.h"
#include "protocol/device_link.h"
#include "resources/resource_ids.h"
#include "update/transfer_pairing.h"
#include "update/run_record.h"
#include "update/update_plan.h"
#include "update/verification.h"
#include "update/window_services.h"

namespace vkt3 {

// The update and the version check, each run by a worker thread against the device link and
// reported through the window's services. The window owns the link and this core; the core
// owns the run state (a run under way, its workers) and changes the link's state only through
// the link's operations.
class CUpdaterCore {
  public:
    CUpdaterCore(CDeviceLink& link, CWindowServices& window);
    ~CUpdaterCore();  // cancels the run and waits for its workers
    CUpdaterCore(const CUpdaterCore&) = delete;
    CUpdaterCore& operator=(const CUpdaterCore&) = delete;

    // A run's life. MarkRunStarted marks a run as under way (the window has locked its
    // controls), begins its record, forgets any reply signal an earlier run left and raises
    // the timer resolution for the run's sends; StartRun then starts the worker at normal
    // priority, false when it could not be started (never waits: a worker that has handed the
    // window back may still be finishing). MarkRunEnded is the window's part of handing itself
    // back (ResetControls) and gives the timer resolution back; a run cut short by the
    // window's closing gives it back when the core goes.
    void MarkRunStarted(RunKind kind);
    bool StartRun(RunKind kind);
    // A run that ended before it was under way: the window could not open a port for it and
    // shows the box of `textId`.
    void RecordPortFailure(RunKind kind, UINT textId);
    // How the latest run ended, or how far it is.
    RunRecord LastRun() const { return record.Snapshot(); }
    // The window has looked for the device again (see CRunRecorder::DeviceDiscovered).
    void DeviceDiscovered() { record.DeviceDiscovered(); }
    void MarkRunEnded();
    // True from MarkRunStarted until MarkRunEnded.
    bool Busy() const { return busy.load() != 0; }
    // Waits until every worker thread has ended (not to be called from a worker).
    void WaitForWorker();
    bool WorkerRunning() const;
    // The timer period a run holds, in ms; 0 while none is held.
    UINT TimerPeriod() const { return timer.Period(); }

    // Cancels the run for good: every wait from now on yields status 255, and the window's
    // services are no longer called for it.
    void CancelRun();
    bool RunCancelled() const { return link.Cancelled(); }

    // The procedures: 0 success, -1 failure (already reported, or cancelled silently).
    // Handshake (handshake.cpp): identify the device and adopt its model byte.
    int Handshake(bool updateRun);
    // The update sequence (update_sequence.cpp).
    void RunUpdate();
    int RunUpdatePlan();
    int EraseRegionStep(std::int32_t regionAddress, std::int32_t regionSize);
    int TransferImageStep(std::int32_t regionAddress, std::int32_t size, int imageId);
    // The latest transfer step's state: where it stopped, its resends and failed replies, the
    // quiet wait it ended with. Written by the worker; read it once the run has ended.
    const TransferState& LastTransfer() const { return transfer; }
    // Read-back verification (verification.cpp). The options hold for the runs started after
    // they are set; the outcome is that of the latest run (kNotRun when it verified nothing),
    // as its record holds it.
    void SetVerifyOptions(const VerifyOptions& options);
    VerifyOutcome LastVerifyOutcome() const;
    // Reads the region back and compares it with the image: 0 identical, 1 differs, -1 failed
    // (reported, or cancelled silently). After a transfer the progress bar goes on from where
    // the transfer left it; otherwise it counts the region alone.
    int VerifyRegionStep(std::int32_t regionAddress, std::int32_t size, int imageId,
                         bool afterTransfer);
    void RunVerify();
    // The version check (version_check.cpp).
    void RunVersionCheck();
    int ReadDeviceVersion(int index, char* deviceVersion);  // slot of 7 characters
    int ReadImageVersion(int index, char* imageVersion);    // slot of 5 characters

  private:
    CDeviceLink& link;
    CWindowServices& window;
    std::atomic<std::int32_t> busy;
    mutable std::mutex workerLock;
    std::condition_variable workersEnded;
    int workersRunning;  // under workerLock; a worker's last act is to count itself out
    // Held from a run's start to its end: the output port's wait for a sent message sleeps
    // in 1 ms steps, which the system's default timer would stretch to a whole tick.
    CTimerResolution timer;

    struct WorkerStart {
        CUpdaterCore* core;
        RunKind kind;
        std::uint32_t run;  // the run's number in the record
    };
    static UINT WorkerTrampoline(LPVOID start);
    int DiscardOwedReplies(int owed);
    int DrainAfterRefusal();
    TransferState transfer;  // of the latest transfer step
    void FailStep(UINT textId);
    // Notes in the record what a memory read's failed reply was, from its status.
    void NoteReadFault(std::int32_t status);
    int ReadPiece(std::int32_t piece, std::int32_t address, std::int32_t length,
                  std::uint8_t* into);

    // The run's end as it is shown; once the run is cancelled, shown as cancelled whatever
    // the procedure met.
    void RecordFailure(UINT textId);
    void RecordFailure(FailureKind kind);
    void RecordCompleted();
    CRunRecorder record;

    mutable std::mutex verifyLock;
    VerifyOptions verifyOptions;  // under verifyLock
    VerifyOptions CurrentVerifyOptions() const;
};

// printf-style text with up to two numbers, as the procedures show them.
std::string FormatText(const std::string& format, int a, int b);

}  // namespace vkt3
