// What vkt3-cli makes of a run's record: the exit status, the error box's text, a line of
// advice in plain words, and the JSON result. Nothing here reads the window's texts.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "tools/vkt3_cli/cli_options.h"
#include "update/run_record.h"

namespace vkt3 {

// The exit status that the run's end gives.
int ExitCodeForRun(const RunRecord& run);

// The text of the error box the run ended with; empty when it ended without one.
std::string ErrorTextOfRun(const RunRecord& run);

// One line after the error box: which step failed and what to do next. Empty for an end
// without advice (completed, cancelled, a read-back that differs). `update`: the command was
// an update, whose version check counts as part of it.
std::string AdviceForRun(const RunRecord& run, bool update);

// The name of an exit status in the JSON result: "success", "time-out", ...
const char* OutcomeName(int code);

// What the command itself found, when no run decided how it ended.
enum class CommandFailure {
    kNone,
    kNoMidiSystem,     // the system's MIDI would not open
    kNoDevice,         // no device found
    kDeviceUnusable,   // found, but the window keeps its buttons disabled
    kPortNotFound,     // --in-port or --out-port names no port
    kSlotTaken,        // a copy of update --all found its slot taken
    kNoFreeSlot,       // every instance slot taken
    kDeclined,         // a reinstall or downgrade declined at the question
    kNoResult,         // a run ended without a record of its end
    kFlashNotWritten,  // --emulate-flash-out could not be written
    kStopped,          // a stop signal
};
inline constexpr int kCommandFailureCount = 11;

// How a command ended, as its result reports it.
struct CommandEnd {
    int code = 0;
    std::optional<RunRecord> run;  // the run that decided the end; none when none did
    std::array<StepCounts, kRunStepCount> counts{};  // summed over every run of the command
    CommandFailure failure = CommandFailure::kNone;
    std::string failureText;  // the command's own line on it, without "vkt3-cli: "
};

// The last JSON object of `command`, at time `at`: its outcome and exit status; for a failure
// what failed and what to do ("error", "advice"); for an update the device's and the carried
// MAIN version; the resends and failed replies of each step that had any; after version's
// check, each component's versions.
std::string ResultJson(const CommandEnd& end, CliCommand command,
                       std::chrono::system_clock::time_point at);

// The MAIN versions of a run's record as JSON fields: ,"main":{"device":"1.10","carried":"1.21"},
// the device's version null when it was not read.
std::string MainVersionsJson(const RunRecord& run);

// "3 blocks were sent again; 3 replies were lost, refused or unexpected." Empty when every
// request went once and every reply was the one awaited.
std::string ResendLine(const std::array<StepCounts, kRunStepCount>& counts);

}  // namespace vkt3
