/*
 * Turns a run's record, or a command's own failure, into what vkt3-cli reports: an exit status,
 * the error text, one line of advice, a resend summary and the closing JSON object. Advice is
 * built in two halves: WhatFailed names the failed step and NextStep says what to do, and
 * AdviceForRun gives a line only when both halves have one. ResultJson lets a failed run explain
 * the end only when ExitCodeForRun of that run equals the end's code; otherwise the command's own
 * failure and CommandAdvice speak. ResultError and ResultAdvice supply their own texts where the
 * run's error box or advice line is empty.
 */
#include "tools/vkt3_cli/run_result.h"

#include <cstdio>

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "hosts/console/json_text.h"
#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/version_report.h"
#include "update/update_plan.h"

namespace vkt3 {
namespace {

// The update's and any other command's wording of the same advice; NextStep picks one by its
// `update` flag.
constexpr const char* kCheckLink =
    "check that the device is on and its USB cable is plugged in, then run the update again";
constexpr const char* kCheckLinkOfCommand =
    "check that the device is on and its USB cable is plugged in, then run the command again";
// NextStep's answer to time-outs other than codes 1, 2 and 6, and to any time-out in an update's
// read-back.
constexpr const char* kRunAgain =
    "the device stays in update mode; check the cable and run the update again";
constexpr const char* kFreePorts =
    "close other programs that use the device, then run the command again";

// "block 37 of 512": the transfer's block at the end, counted from 1.
std::string BlockOf(const RunRecord& run) {
    // request counts from 0, so request 36 with requests 512 reads "block 37 of 512"; a negative
    // index or no count leaves the block unnamed.
    if (run.request < 0 || run.requests <= 0) return "a block";
    return "block " + std::to_string(run.request + 1) + " of " + std::to_string(run.requests);
}

// "piece 5 of 513": the read-back's piece at the end, counted from 1.
std::string PieceOf(const RunRecord& run) {
    if (run.request < 0 || run.requests <= 0) return "a piece";
    return "piece " + std::to_string(run.request + 1) + " of " + std::to_string(run.requests);
}

std::string Hex(std::int32_t value) {
    char text[16];
    // Only the low byte is shown, as two hex digits: 0x1A3 prints "0xA3" and -1 prints "0xFF".
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value) & 0xFFu);
    return text;
}

// ", 3 times" when the request went more than once.
std::string Times(const RunRecord& run) {
    // tries 3 gives ", 3 times"; a single try, or none recorded, adds nothing.
    return run.tries > 1 ? ", " + std::to_string(run.tries) + " times" : "";
}

// "Illegal device connected." stands for several replies; the record tells which one came.
std::string WrongDevice(const RunRecord& run) {
    // The same faults come from the read-back and from a version read; the step decides which of
    // the two the sentence names.
    const bool readBack = run.step == RunStep::kVerify;
    const std::string read = readBack ? "the read-back of " + PieceOf(run) : "a version read";
    switch (run.fault) {
        case ReplyFault::kForeign:
            return "the device that answered reports model " + Hex(run.faultValue) +
                   ", which is not a KAVO VKT-3";
        case ReplyFault::kCorrupted:
            return "the device's reply to " + read +
                   " was corrupted on the way (its checksum is wrong)" + Times(run);
        case ReplyFault::kRefused:
            // A refusal in the handshake has no read to name, so it gets its own sentence without
            // a try count.
            if (run.step == RunStep::kHandshake) {
                return "the device answered who it is with an error (status " +
                       Hex(run.faultValue) + ")";
            }
            return "the device refused " + read + " (status " + Hex(run.faultValue) + ")" +
                   Times(run);
        case ReplyFault::kNoData:
            return "the device acknowledged " + read + " but sent no data" + Times(run);
        case ReplyFault::kNone:
            break;
    }
    // kNone, and any fault outside the cases above, falls back to the plain wrong-device sentence.
    return "the device that answered is not a KAVO VKT-3";
}

// What failed, in words; empty for an end without advice.
std::string WhatFailed(const RunRecord& run) {
    // Sentences for time-outs that wait on a single command reply quote kCommandTimeoutMs; the
    // handshake and the blocks quote their own limits.
    const std::string command = SecondsText(kCommandTimeoutMs);
    switch (run.failure) {
        case FailureKind::kTimeout:
            // Each timeout code the record carries picks its sentence; a code without one returns
            // empty, so AdviceForRun gives no line and ResultAdvice falls back to its generic
            // retry.
            switch (run.timeout) {
                case 1:
                    return "the device did not answer who it is (" +
                           std::to_string(kIdentityAttempts) + " tries of " +
                           SecondsText(kIdentityTimeoutMs) + ")";
                case 2:
                    return "no reply came to the start of the update within " + command;
                case 3:
                    return "the device did not confirm the erase within " + command;
                case 4:
                    return "the device did not confirm " + BlockOf(run) + " within " +
                           SecondsText(kBlockTimeoutMs) + ", " + std::to_string(run.tries) +
                           " times";
                case 5:
                    return "the device did not confirm the end of the update within " + command;
                case 6:
                    // Code 6 is shared by the read-back and the version read, told apart by the
                    // step.
                    if (run.step == RunStep::kVerify) {
                        return "no reply came to the read-back of " + PieceOf(run) + " within " +
                               command + Times(run);
                    }
                    return "the device did not send a version within " + command;
                default:
                    return {};
            }
        case FailureKind::kDeviceError:
            return "the device reported an error";
        case FailureKind::kWrongDevice:
            return WrongDevice(run);
        case FailureKind::kNotInUpdateMode:
            return "the device is not in its update mode";
        case FailureKind::kPortNotOpened:
            // Only the input-port text id names the input; every other text id is reported as the
            // output port.
            return run.textId == static_cast<UINT>(kCantOpenMidiInTextId)
                       ? "the device's MIDI input port would not open"
                       : "the device's MIDI output port would not open";
        // These failures get no sentence here; ResultAdvice has its own lines for kDiffers,
        // kNoWorker and kNoImage.
        case FailureKind::kNone:
        case FailureKind::kNoWorker:
        case FailureKind::kNoImage:
        case FailureKind::kDiffers:
            break;
    }
    return {};
}

// What to do next.
std::string NextStep(const RunRecord& run, bool update) {
    // A read-back after the transfer sent no EndUpdate.
    const bool unfinished = run.kind == RunKind::kUpdate && run.step == RunStep::kVerify;
    // The command's word goes only into the advice for corrupted, refused and empty replies, so a
    // version command is not told to run an update.
    const std::string again = update ? "run the update again" : "run the command again";
    switch (run.failure) {
        case FailureKind::kTimeout:
            // A time-out in an update's read-back leaves the device in update mode, whatever the
            // timeout code.
            if (unfinished) return kRunAgain;
            if (run.timeout == 1 || run.timeout == 6)
                return update ? kCheckLink : kCheckLinkOfCommand;
            if (run.timeout == 2) {
                return "check that the device is on, connected and in its update mode, then "
                       "run the update again";
            }
            return kRunAgain;
        case FailureKind::kDeviceError:
            return "the device stays in update mode; run the update again";
        case FailureKind::kWrongDevice:
            switch (run.fault) {
                case ReplyFault::kCorrupted:
                    return (unfinished ? "the device stays in update mode; " : "") +
                           std::string("check the MIDI cable and its connections, then ") + again;
                case ReplyFault::kRefused:
                case ReplyFault::kNoData:
                    return (unfinished ? "the device stays in update mode; " : "") +
                           std::string("switch the device off and on, then ") + again;
                case ReplyFault::kForeign:
                case ReplyFault::kNone:
                    break;
            }
            // A foreign model, or no fault recorded, needs another device rather than another try.
            return "connect a KAVO VKT-3 and run the command again";
        case FailureKind::kNotInUpdateMode:
            return "put it into update mode as its manual describes, then run the update again";
        case FailureKind::kPortNotOpened:
            return kFreePorts;
        // kNone, kNoWorker, kNoImage and kDiffers give empty, which keeps AdviceForRun empty for
        // them.
        default:
            return {};
    }
}

// For the JSON result, what to do after a failure that AdviceForRun gives no line for.
std::string ResultAdvice(const RunRecord& run, bool update) {
    // The run's own advice line wins; the switch below covers only failures for which it was
    // empty.
    const std::string advice = AdviceForRun(run, update);
    if (!advice.empty()) return advice;
    switch (run.failure) {
        case FailureKind::kDiffers:
            // An update's differing read-back stopped before EndUpdate; a verify command only
            // compared, so its advice points at the update command.
            return run.kind == RunKind::kUpdate
                       ? "no EndUpdate was sent, so the device stays in its update mode; run the "
                         "update again."
                       : "the device does not hold the carried MAIN firmware; run \"vkt3-cli "
                         "update\" to write it.";
        case FailureKind::kNoWorker:
            return "close programs that are not needed, then run the command again.";
        case FailureKind::kNoImage:
            return "this program was built without a firmware image it needs; use a complete "
                   "build.";
        default:
            // Any other failure without advice, such as a timeout code that has no sentence, gets
            // the generic retry line.
            return "run the command again.";
    }
}

// The failure of a run in words, for the JSON result: the error box's text, or what the run
// showed instead of a box.
std::string ResultError(const RunRecord& run) {
    // The error box's text wins; a differing read-back showed no box, so its outcome is described
    // instead.
    const std::string text = ErrorTextOfRun(run);
    if (!text.empty()) return text;
    switch (run.failure) {
        case FailureKind::kDiffers:
            return DescribeVerifyOutcome(run.verify);
        case FailureKind::kNoImage:
            return "a firmware image that the update names is missing from this program.";
        default:
            return "the run ended without saying why.";
    }
}

std::string CommandAdvice(CommandFailure failure, CliCommand command) {
    switch (failure) {
        // kNone breaks out and returns empty, as does any value outside the cases listed.
        case CommandFailure::kNone:
            break;
        case CommandFailure::kNoMidiSystem:
            return "start the ALSA sequencer or a JACK server, or choose one with --midi-api, "
                   "then run the command again.";
        case CommandFailure::kNoDevice:
            return "check that the device is on and connected (\"vkt3-cli ports\" lists what "
                   "is there), then run the command again.";
        case CommandFailure::kDeviceUnusable:
            return "the updater needs a MIDI input port and another MIDI output port beside "
                   "the device's; \"vkt3-cli ports\" lists them.";
        case CommandFailure::kPortNotFound:
            return "name each port by an index or a name as \"vkt3-cli ports\" lists them.";
        case CommandFailure::kSlotTaken:
            return "let the other copy of the updater end, then run the command again.";
        case CommandFailure::kNoFreeSlot:
            return "close one of the " + std::to_string(kInstanceSlots) +
                   " copies of the updater, then run the command again.";
        case CommandFailure::kDeclined:
            return "run the update with --yes to write it all the same.";
        case CommandFailure::kNoResult:
            return "run the command again.";
        case CommandFailure::kFlashNotWritten:
            return "name a file in a folder that exists and has room, then run the command "
                   "again.";
        case CommandFailure::kStopped:
            // Only an update can have left the device in update mode, and only if it had begun.
            return command == CliCommand::kUpdate
                       ? "if the update had begun, the device stays in update mode: run the "
                         "update again."
                       : "run the command again.";
    }
    return {};
}

// The resends or failed replies of each step that had any: {"transfer":3}.
std::string CountsJson(const std::array<StepCounts, kRunStepCount>& counts,
                       int StepCounts::*count) {
    // The pointer to member chooses which counter is listed, so one loop builds both "resends" and
    // "failed_replies"; steps with zero are left out and all zeros give "{}".
    std::string json;
    for (int step = 0; step < kRunStepCount; ++step) {
        if (counts[step].*count == 0) continue;
        // A comma goes before each entry but the first; each key is the step's RunStepName as a
        // JSON string.
        json += std::string(json.empty() ? "" : ",") +
                JsonString(RunStepName(static_cast<RunStep>(step))) + ":" +
                std::to_string(counts[step].*count);
    }
    return "{" + json + "}";
}

// "3 blocks were sent again": what a step sends again, in words.
struct Resent {
    const char* one;
    const char* many;
    const char* verb;
};
Resent ResentOf(RunStep step) {
    switch (step) {
        case RunStep::kHandshake:
            return {"identity request", "identity requests", "sent"};
        case RunStep::kErase:
            return {"erase request", "erase requests", "sent"};
        case RunStep::kTransfer:
            return {"block", "blocks", "sent"};
        case RunStep::kVerify:
            return {"piece", "pieces", "read"};
        case RunStep::kVersionRead:
            return {"version", "versions", "read"};
        // Steps without nouns of their own, such as kBeginUpdate and kEndUpdate, count generic
        // requests.
        default:
            return {"request", "requests", "sent"};
    }
}

std::string CountOf(int count, const char* one, const char* many) {
    // The singular is used only for exactly 1: count 1 gives "1 reply", count 3 gives "3 replies".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

int ExitCodeForRun(const RunRecord& run) {
    // Only a failed run reaches the second switch; a run with no outcome or still under way ends
    // as a general failure.
    switch (run.outcome) {
        case RunOutcome::kCompleted:
            return kExitSuccess;
        case RunOutcome::kCancelled:
            return kExitInterrupted;
        case RunOutcome::kFailed:
            break;
        case RunOutcome::kNone:
        case RunOutcome::kUnderWay:
            return kExitFailure;
    }
    switch (run.failure) {
        case FailureKind::kTimeout:
            return kExitTimeout;
        case FailureKind::kDeviceError:
            return kExitDeviceError;
        case FailureKind::kWrongDevice:
            return kExitWrongDevice;
        case FailureKind::kNotInUpdateMode:
            return kExitNotInUpdateMode;
        case FailureKind::kPortNotOpened:
            // A port that would not open exits like a missing device.
            return kExitNoDevice;
        case FailureKind::kDiffers:
            return kExitVerifyFailed;
        // These failures have no exit status of their own.
        case FailureKind::kNone:
        case FailureKind::kNoWorker:
        case FailureKind::kNoImage:
            break;
    }
    return kExitFailure;
}

std::string ErrorTextOfRun(const RunRecord& run) {
    if (run.outcome != RunOutcome::kFailed) return {};
    // A worker that never started has no text id, so the built-in thread-start text is used.
    if (run.failure == FailureKind::kNoWorker) return kThreadStartFailedText;
    // Text id 0 means no box; an id the string table does not hold also yields empty.
    const char* text = run.textId != 0 ? FindString(static_cast<int>(run.textId)) : nullptr;
    return text != nullptr ? text : "";
}

std::string AdviceForRun(const RunRecord& run, bool update) {
    if (run.outcome != RunOutcome::kFailed) return {};
    const std::string what = WhatFailed(run);
    const std::string next = NextStep(run, update);
    // Both halves are needed; a timeout code 3 gives "the device did not confirm the erase within
    // ...; the device stays in update mode; check the cable and run the update again."
    if (what.empty() || next.empty()) return {};
    return what + "; " + next + ".";
}

// Interrupted and terminated share one name; any code not listed, such as kExitVerifyFailed or
// kExitFailure, is "failure".
const char* OutcomeName(int code) {
    switch (code) {
        case kExitSuccess:
            return "success";
        case kExitNoDevice:
            return "no-device";
        case kExitTimeout:
            return "time-out";
        case kExitDeviceError:
            return "device-error";
        case kExitWrongDevice:
            return "wrong-device";
        case kExitNotInUpdateMode:
            return "not-in-update-mode";
        case kExitNoInstanceSlot:
            return "no-instance-slot";
        case kExitDeclined:
            return "declined";
        case kExitInterrupted:
        case kExitTerminated:
            return "interrupted";
        default:
            return "failure";
    }
}

std::string ResultJson(const CommandEnd& end, CliCommand command,
                       std::chrono::system_clock::time_point at) {
    // Fields are appended in a fixed order: event, time, outcome and exit_code, then the optional
    // error and advice, the update's MAIN versions, both counts, and version's components.
    const bool update = command == CliCommand::kUpdate;
    std::string result = "{\"event\":\"result\",\"time\":" + JsonTime(at) +
                         ",\"outcome\":" + JsonString(OutcomeName(end.code)) +
                         ",\"exit_code\":" + std::to_string(end.code);
    std::string error;
    std::string advice;
    // A failed run speaks for the end it decided; the command's own failure for the rest.
    if (end.run && end.run->outcome == RunOutcome::kFailed &&
        ExitCodeForRun(*end.run) == end.code) {
        // Matching codes tie the end to this run: when the command changed the status the run
        // gave, the run's texts would describe the wrong end.
        error = ResultError(*end.run);
        advice = ResultAdvice(*end.run, update);
    } else if (end.failure != CommandFailure::kNone) {
        error = end.failureText;
        advice = CommandAdvice(end.failure, command);
    }
    if (!error.empty()) result += ",\"error\":" + JsonString(error);
    if (!advice.empty()) result += ",\"advice\":" + JsonString(advice);
    // Only an update carries the MAIN versions, and only when some run decided the end.
    if (update && end.run) result += MainVersionsJson(*end.run);
    result += ",\"resends\":" + CountsJson(end.counts, &StepCounts::resends) +
              ",\"failed_replies\":" + CountsJson(end.counts, &StepCounts::failedReplies);
    const std::optional<RunRecord>& run = end.run;
    // Components appear only after a completed version check by the version command;
    // update_available follows the MAIN component alone, and a device text that is not a version,
    // such as "Erased", counts as older and gives true.
    if (command == CliCommand::kVersion && run && run->kind == RunKind::kVersionCheck &&
        run->outcome == RunOutcome::kCompleted) {
        const std::vector<ComponentVersion> components = ReportedComponents(*run);
        std::string list;
        for (const ComponentVersion& component : components) {
            list += std::string(list.empty() ? "" : ",") +
                    "{\"name\":" + JsonString(component.name) +
                    ",\"device\":" + JsonString(component.device) +
                    ",\"carried\":" + JsonString(component.carried) + "}";
        }
        const ComponentVersion* main = MainComponent(components);
        const bool available = main != nullptr && CompareVersions(main->device, main->carried) < 0;
        result +=
            ",\"components\":[" + list + "],\"update_available\":" + (available ? "true" : "false");
    }
    return result + "}";
}

std::string MainVersionsJson(const RunRecord& run) {
    const std::vector<ComponentVersion> components = ReportedComponents(run);
    const ComponentVersion* main = MainComponent(components);
    // Without a planned component nothing is appended; the result starts with a comma so callers
    // append it as it is.
    if (main == nullptr) return {};
    // A version that was not read is JSON null rather than an empty string.
    const auto text = [](const std::string& version) {
        return version.empty() ? std::string("null") : JsonString(version);
    };
    return ",\"main\":{\"device\":" + text(main->device) + ",\"carried\":" + text(main->carried) +
           "}";
}

std::string ResendLine(const std::array<StepCounts, kRunStepCount>& counts) {
    std::string line;
    // Failed replies are summed over all steps into one clause, while resends are named step by
    // step.
    int failed = 0;
    for (int step = 0; step < kRunStepCount; ++step) {
        failed += counts[step].failedReplies;
        const int resends = counts[step].resends;
        if (resends == 0) continue;
        const Resent resent = ResentOf(static_cast<RunStep>(step));
        line += std::string(line.empty() ? "" : ", ") + CountOf(resends, resent.one, resent.many) +
                (resends == 1 ? " was " : " were ") + resent.verb + " again";
    }
    if (failed > 0) {
        line += std::string(line.empty() ? "" : "; ") + CountOf(failed, "reply", "replies") +
                (failed == 1 ? " was" : " were") + " lost, refused or unexpected";
    }
    // Example: 3 transfer resends and 1 failed reply give "3 blocks were sent again; 1 reply was
    // lost, refused or unexpected."; nothing counted gives empty.
    return line.empty() ? line : line + ".";
}

}  // namespace vkt3
