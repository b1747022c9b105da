// How a run ended, kept as data: the procedures record what they show while they show it, and
// the programs around the window (the command line, the session driver, the web page) read
// this record instead of the texts on the screen.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/win32_types.h"
#include "update/component_table.h"
#include "update/verification.h"

namespace vkt3 {

// Which procedure a run's worker carries out.
enum class RunKind { kUpdate, kVersionCheck, kVerify };

enum class RunOutcome {
    kNone,  // no run yet
    kUnderWay,
    kCompleted,  // the update completed, the report was shown, or the read-back found the image
    kFailed,
    kCancelled,  // the window closed during the run
};

// The steps of the procedures, in the order an update meets them.
enum class RunStep {
    kStart,        // the window opens the ports and starts the worker
    kHandshake,    // the identity request
    kBeginUpdate,  // BeginUpdate
    kErase,        // the erase's two passes
    kTransfer,     // the image's blocks
    kQuietWait,    // the wait before EndUpdate in which no reply may come
    kVerify,       // the read-back, piece by piece
    kEndUpdate,    // EndUpdate
    kVersionRead,  // the version check's reads, one per component
};
inline constexpr int kRunStepCount = 9;

enum class FailureKind {
    kNone,             // no failure; or a run that ended without showing why
    kTimeout,          // "Time out error(n)"
    kDeviceError,      // "Transfer error occurred."
    kWrongDevice,      // "Illegal device connected."
    kNotInUpdateMode,  // "Please set the Version update mode."
    kPortNotOpened,    // "Can't open MIDI In device." or "Can't open MIDI Out device."
    kNoWorker,         // the run's thread could not be started (a text built in code)
    kNoImage,          // an image the update plan names is missing; no box
    kDiffers,          // the read-back differs from the image; the status line says where
};

// What the reply was that made a run fail, as far as the updater can tell.
enum class ReplyFault {
    kNone,       // none recorded (a time-out says itself that no reply came)
    kRefused,    // an error status (`faultValue`) where a reply or data belonged
    kCorrupted,  // a read reply whose checksum does not match its data
    kNoData,     // an acknowledgement where a read reply's data belonged
    kForeign,    // an identity reply with a model byte (`faultValue`) the updater refuses
};

struct StepCounts {
    int resends = 0;        // requests sent again: a block, a piece, an identity request
    int failedReplies = 0;  // waits that brought no reply, an error reply or an unwanted one
};

struct ComponentVersions {
    std::string device;    // as the device holds it: its tag's four characters, or "Erased";
                           // read by this run, or for an update by the version check just
                           // before it; empty when not read
    std::string carried;   // the tag of the image this program carries for it; empty: none
    bool planned = false;  // the update writes that image (the report shows it)
};

struct RunRecord {
    std::uint32_t number = 0;  // the runs of the window counted from 1; 0 before the first
    RunKind kind = RunKind::kUpdate;
    RunOutcome outcome = RunOutcome::kNone;
    FailureKind failure = FailureKind::kNone;
    int timeout = 0;  // n of "Time out error(n)"; 0 for other failures
    UINT textId = 0;  // the error box's text; 0 without a box or for a text built in code
    RunStep step = RunStep::kStart;  // where the run was when it ended
    // The step's request at the end (from 0): the transfer's block, the read-back's piece,
    // the erase's pass, the component being read; -1 before the step's first request.
    std::int32_t request = -1;
    std::int32_t requests = 0;  // of how many; 0 for a step of one request
    int tries = 0;              // sends of that request in a row
    std::array<ComponentVersions, kComponentCount> versions;
    std::array<StepCounts, kRunStepCount> counts;  // by RunStep
    VerifyOutcome verify;                          // what the read-back found, if one ran
    ReplyFault fault = ReplyFault::kNone;          // the last failed reply's kind
    std::int32_t faultValue = 0;                   // its status, or the model byte

    const StepCounts& Counts(RunStep at) const { return counts[static_cast<int>(at)]; }
};

// The record of the current run, written by the window's thread and the run's worker and read
// from any thread. Each change is one lock; a copy is taken whole.
class CRunRecorder {
  public:
    RunRecord Snapshot() const;
    std::uint32_t Number() const;

    // A new run: the next number, under way, the carried versions; counts cleared. An update
    // reads no versions itself: it keeps the device's versions that the run before it read,
    // when that was a version check and the device has not been looked for since.
    void Begin(RunKind kind);
    // The window looked for the device again: the versions read before may be another's.
    void DeviceDiscovered();
    // The run reaches `step`, which has `requests` requests (0: one).
    void EnterStep(RunStep step, std::int32_t requests = 0);
    // Request `request` of the step was sent; counted as a resend when it went before.
    void Sent(std::int32_t request);
    void FailedReply();
    // What that failed reply was (the last one noted stays).
    void NoteFault(ReplyFault fault, std::int32_t value = 0);
    void SetDeviceVersion(int component, const std::string& version);
    void SetVerifyOutcome(const VerifyOutcome& outcome);

    // The end of a run under way: failed with the box of `textId`, failed without a box,
    // completed or cancelled. A run that has ended stays as it ended.
    void Fail(UINT textId);
    void Fail(FailureKind kind);
    void End(RunOutcome outcome);
    // Ends run `number`, if it is still the current one and under way (a worker's last word).
    void EndRun(std::uint32_t number, RunOutcome outcome);

  private:
    mutable std::mutex lock;
    RunRecord record;              // under lock
    std::int32_t firstUnsent = 0;  // under lock: the step's requests below it went once
    bool sameDevice = false;       // under lock: no discovery since the current run began
};

// The failure shown by the error box of `textId`, and its time-out number (0 if none).
FailureKind FailureOfText(UINT textId, int* timeout = nullptr);

// Names for logs and JSON: "completed", "time-out", "transfer", ...
const char* RunKindName(RunKind kind);
const char* RunOutcomeName(RunOutcome outcome);
const char* RunStepName(RunStep step);
const char* FailureKindName(FailureKind kind);

}  // namespace vkt3
