/*
 * Keeps the record of the latest run under a mutex, so other threads can take a snapshot while the
 * worker updates it. Begin opens a new numbered record holding the carried image versions.
 * EnterStep, Sent and FailedReply then track requests and count resends and failed replies per
 * step. Fail, End and EndRun settle the outcome only while the run is still under way, so the
 * first settlement wins. The file also maps error box texts to failure kinds and names each enum
 * value for the page's JSON.
 */
#include "update/run_record.h"

#include <optional>

#include "resources/resource_ids.h"
#include "update/firmware_image.h"
#include "update/update_plan.h"

namespace vkt3 {
namespace {

// The error boxes the procedures and the window show, by what they mean.
struct FailureText {
    int textId;
    FailureKind kind;
    // Which of the six time-out texts this is, 1 to 6; 0 for every other kind.
    int timeout;
};

// Texts not listed here map to kNone with a timeout of 0.
constexpr FailureText kFailureTexts[] = {
    {kTimeout1TextId, FailureKind::kTimeout, 1},
    {kTimeout2TextId, FailureKind::kTimeout, 2},
    {kTimeout3TextId, FailureKind::kTimeout, 3},
    {kTimeout4TextId, FailureKind::kTimeout, 4},
    {kTimeout5TextId, FailureKind::kTimeout, 5},
    {kTimeout6TextId, FailureKind::kTimeout, 6},
    {kTransferErrorTextId, FailureKind::kDeviceError, 0},
    {kIllegalDeviceTextId, FailureKind::kWrongDevice, 0},
    {kSetUpdateModeTextId, FailureKind::kNotInUpdateMode, 0},
    {kCantOpenMidiInTextId, FailureKind::kPortNotOpened, 0},
    {kCantOpenMidiOutTextId, FailureKind::kPortNotOpened, 0},
};

// Each component's carried version, and whether the update writes it.
std::array<ComponentVersions, kComponentCount> CarriedVersions() {
    std::array<ComponentVersions, kComponentCount> versions;
    for (int i = 0; i < kComponentCount; ++i) {
        const int imageId = ComponentTable[i].imageId;
        versions[i].planned = PlanNamesImage(imageId);
        const std::optional<FirmwareImage> image = LocateImage(imageId);
        // A component whose image resource is missing keeps an empty carried version.
        if (image) versions[i].carried = std::string(VersionTag(*image));
    }
    return versions;
}

}  // namespace

// Searches kFailureTexts linearly. For example, kTimeout3TextId gives kTimeout with *timeout set
// to 3. The timeout pointer may be null.
FailureKind FailureOfText(UINT textId, int* timeout) {
    for (const FailureText& known : kFailureTexts) {
        if (static_cast<UINT>(known.textId) != textId) continue;
        if (timeout != nullptr) *timeout = known.timeout;
        return known.kind;
    }
    if (timeout != nullptr) *timeout = 0;
    return FailureKind::kNone;
}

// Copies the whole record under the lock, so a reader never sees it half updated.
RunRecord CRunRecorder::Snapshot() const {
    std::lock_guard<std::mutex> guard(lock);
    return record;
}

std::uint32_t CRunRecorder::Number() const {
    std::lock_guard<std::mutex> guard(lock);
    return record.number;
}

void CRunRecorder::Begin(RunKind kind) {
    // The images are looked up outside the lock: a reader never waits for them.
    std::array<ComponentVersions, kComponentCount> versions = CarriedVersions();
    std::lock_guard<std::mutex> guard(lock);
    RunRecord next;
    // Run numbers rise by one with each Begin.
    next.number = record.number + 1;
    next.kind = kind;
    next.outcome = RunOutcome::kUnderWay;
    next.versions = std::move(versions);
    // Device versions read by a version check carry over into the update that follows it, but only
    // if no DeviceDiscovered call came in between.
    if (kind == RunKind::kUpdate && record.kind == RunKind::kVersionCheck && sameDevice) {
        for (int i = 0; i < kComponentCount; ++i) {
            next.versions[i].device = record.versions[i].device;
        }
    }
    record = std::move(next);
    firstUnsent = 0;
    // The new run starts out assuming the same device; DeviceDiscovered clears this.
    sameDevice = true;
}

void CRunRecorder::DeviceDiscovered() {
    std::lock_guard<std::mutex> guard(lock);
    sameDevice = false;
}

// Entering a step forgets the previous request, so the step's first Sent counts as try 1 and never
// as a resend.
void CRunRecorder::EnterStep(RunStep step, std::int32_t requests) {
    std::lock_guard<std::mutex> guard(lock);
    record.step = step;
    record.request = -1;
    record.requests = requests;
    record.tries = 0;
    firstUnsent = 0;
}

void CRunRecorder::Sent(std::int32_t request) {
    std::lock_guard<std::mutex> guard(lock);
    // A request below the highest one sent so far counts as a resend in the current step. For
    // example, sending 0, 1, 2 and then 1 leaves firstUnsent at 3 with one resend.
    if (request < firstUnsent) {
        ++record.counts[static_cast<int>(record.step)].resends;
    } else {
        firstUnsent = request + 1;
    }
    // Tries count consecutive sends of the same request. In the handshake each retry sends request
    // 0 again, so the second attempt adds one resend and makes tries 2.
    record.tries = request == record.request ? record.tries + 1 : 1;
    record.request = request;
}

void CRunRecorder::FailedReply() {
    std::lock_guard<std::mutex> guard(lock);
    ++record.counts[static_cast<int>(record.step)].failedReplies;
}

void CRunRecorder::NoteFault(ReplyFault fault, std::int32_t value) {
    std::lock_guard<std::mutex> guard(lock);
    record.fault = fault;
    record.faultValue = value;
}

void CRunRecorder::SetDeviceVersion(int component, const std::string& version) {
    // An out-of-range component is ignored before the lock is taken.
    if (component < 0 || component >= kComponentCount) return;
    std::lock_guard<std::mutex> guard(lock);
    record.versions[component].device = version;
}

void CRunRecorder::SetVerifyOutcome(const VerifyOutcome& outcome) {
    std::lock_guard<std::mutex> guard(lock);
    record.verify = outcome;
}

void CRunRecorder::Fail(UINT textId) {
    int timeout = 0;
    // The text is mapped before the lock is taken; an unknown text records kNone with a timeout of
    // 0.
    const FailureKind kind = FailureOfText(textId, &timeout);
    std::lock_guard<std::mutex> guard(lock);
    // Only the first failure of a run is kept, and a run that has already ended is left as it is.
    if (record.outcome != RunOutcome::kUnderWay) return;
    record.outcome = RunOutcome::kFailed;
    record.failure = kind;
    record.timeout = timeout;
    record.textId = textId;
}

// Leaves timeout and textId as they were, so they keep whatever an earlier record set.
void CRunRecorder::Fail(FailureKind kind) {
    std::lock_guard<std::mutex> guard(lock);
    if (record.outcome != RunOutcome::kUnderWay) return;
    record.outcome = RunOutcome::kFailed;
    record.failure = kind;
}

void CRunRecorder::End(RunOutcome outcome) {
    std::lock_guard<std::mutex> guard(lock);
    if (record.outcome != RunOutcome::kUnderWay) return;
    record.outcome = outcome;
}

// Settles only the run with this number, so a late end from an earlier run cannot settle a newer
// one.
void CRunRecorder::EndRun(std::uint32_t number, RunOutcome outcome) {
    std::lock_guard<std::mutex> guard(lock);
    if (record.number != number || record.outcome != RunOutcome::kUnderWay) return;
    record.outcome = outcome;
}

// These are the names the page's JSON reads; a value outside the enum gives an empty string.
const char* RunKindName(RunKind kind) {
    switch (kind) {
        case RunKind::kUpdate:
            return "update";
        case RunKind::kVersionCheck:
            return "version-check";
        case RunKind::kVerify:
            return "verify";
    }
    return "";
}

const char* RunOutcomeName(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::kNone:
            return "none";
        case RunOutcome::kUnderWay:
            return "under-way";
        case RunOutcome::kCompleted:
            return "completed";
        case RunOutcome::kFailed:
            return "failed";
        case RunOutcome::kCancelled:
            return "cancelled";
    }
    return "";
}

const char* RunStepName(RunStep step) {
    switch (step) {
        case RunStep::kStart:
            return "start";
        case RunStep::kHandshake:
            return "handshake";
        case RunStep::kBeginUpdate:
            return "begin-update";
        case RunStep::kErase:
            return "erase";
        case RunStep::kTransfer:
            return "transfer";
        case RunStep::kQuietWait:
            return "quiet-wait";
        case RunStep::kVerify:
            return "verify";
        case RunStep::kEndUpdate:
            return "end-update";
        case RunStep::kVersionRead:
            return "version-read";
    }
    return "";
}

// Like the other name functions, this returns an empty string for a value outside the enum.
const char* FailureKindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::kNone:
            return "none";
        case FailureKind::kTimeout:
            return "time-out";
        case FailureKind::kDeviceError:
            return "device-error";
        case FailureKind::kWrongDevice:
            return "wrong-device";
        case FailureKind::kNotInUpdateMode:
            return "not-in-update-mode";
        case FailureKind::kPortNotOpened:
            return "port-not-opened";
        case FailureKind::kNoWorker:
            return "no-worker";
        case FailureKind::kNoImage:
            return "no-image";
        case FailureKind::kDiffers:
            return "differs";
    }
    return "";
}

}  // namespace vkt3
