#include "tools/vkt3_cli/run_result.h"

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
                    return "the device did not accept the start of the update within " + command;
                case 3:
                    return "the device did not confirm the erase within " + command;
                case 4:
                    return "the device did not confirm " + BlockOf(run) + " within " +
                           SecondsText(kBlockTimeoutMs) + ", " + std::to_string(run.tries) +
                           " times";
                case 5:
                    return "the device did not confirm the end of the update within " + command;
                case 6:
                    return "the device did not send a version within " + command;
                default:
                    return {};
            }
        case FailureKind::kDeviceError:
            return "the device reported an error";
        case FailureKind::kWrongDevice:
            return "the device that answered is not a KAVO VKT-3";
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
    switch (run.failure) {
        case FailureKind::kTimeout:
            if (run.timeout == 1 || run.timeout == 6)
                return update ? kCheckLink : kCheckLinkOfCommand;
            if (run.timeout == 2)
                return "put the device into its update mode and run the update again";
            return kRunAgain;
        case FailureKind::kDeviceError:
            return "the device stays in update mode; run the update again";
        case FailureKind::kWrongDevice:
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
