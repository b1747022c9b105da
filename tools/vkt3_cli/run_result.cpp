#include "tools/vkt3_cli/run_result.h"

#include <cstdio>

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

constexpr const char* kCheckLink =
    "check that the device is on and its USB cable is plugged in, then run the update again";
constexpr const char* kCheckLinkOfCommand =
    "check that the device is on and its USB cable is plugged in, then run the command again";
constexpr const char* kRunAgain =
    "the device stays in update mode; check the cable and run the update again";
constexpr const char* kFreePorts =
    "close other programs that use the device, then run the command again";

// "block 37 of 512": the transfer's block at the end, counted from 1.
std::string BlockOf(const RunRecord& run) {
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
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value) & 0xFFu);
    return text;
}

// ", 3 times" when the request went more than once.
std::string Times(const RunRecord& run) {
    return run.tries > 1 ? ", " + std::to_string(run.tries) + " times" : "";
}

// "Illegal device connected." stands for several replies; the record tells which one came.
std::string WrongDevice(const RunRecord& run) {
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
    return "the device that answered is not a KAVO VKT-3";
}

// What failed, in words; empty for an end without advice.
std::string WhatFailed(const RunRecord& run) {
    const std::string command = SecondsText(kCommandTimeoutMs);
    switch (run.failure) {
        case FailureKind::kTimeout:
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
            return run.textId == static_cast<UINT>(kCantOpenMidiInTextId)
                       ? "the device's MIDI input port would not open"
                       : "the device's MIDI output port would not open";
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
    const std::string again = update ? "run the update again" : "run the command again";
    switch (run.failure) {
        case FailureKind::kTimeout:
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
            return "connect a KAVO VKT-3 and run the command again";
        case FailureKind::kNotInUpdateMode:
            return "put it into update mode as its manual describes, then run the update again";
        case FailureKind::kPortNotOpened:
            return kFreePorts;
        default:
            return {};
    }
}

}  // namespace

int ExitCodeForRun(const RunRecord& run) {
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
            return kExitNoDevice;
        case FailureKind::kDiffers:
            return kExitVerifyFailed;
        case FailureKind::kNone:
        case FailureKind::kNoWorker:
        case FailureKind::kNoImage:
            break;
    }
    return kExitFailure;
}

std::string ErrorTextOfRun(const RunRecord& run) {
    if (run.outcome != RunOutcome::kFailed) return {};
    if (run.failure == FailureKind::kNoWorker) return kThreadStartFailedText;
    const char* text = run.textId != 0 ? FindString(static_cast<int>(run.textId)) : nullptr;
    return text != nullptr ? text : "";
}

std::string AdviceForRun(const RunRecord& run, bool update) {
    if (run.outcome != RunOutcome::kFailed) return {};
    const std::string what = WhatFailed(run);
    const std::string next = NextStep(run, update);
    if (what.empty() || next.empty()) return {};
    return what + "; " + next + ".";
}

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

std::string ResultJson(int code, const std::optional<RunRecord>& run, CliCommand command) {
    std::string result = "{\"event\":\"result\",\"outcome\":" + JsonString(OutcomeName(code)) +
                         ",\"exit_code\":" + std::to_string(code);
    if (!run) return result + "}";
    const std::string error = ErrorTextOfRun(*run);
    const std::string advice = AdviceForRun(*run, command == CliCommand::kUpdate);
    if (!error.empty()) result += ",\"error\":" + JsonString(error);
    if (!advice.empty()) result += ",\"advice\":" + JsonString(advice);
    if (command == CliCommand::kVersion && run->kind == RunKind::kVersionCheck &&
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

}  // namespace vkt3
