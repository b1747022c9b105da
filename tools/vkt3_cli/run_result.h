// What vkt3-cli makes of a run's record: the exit status, the error box's text, a line of
// advice in plain words, and the JSON result. Nothing here reads the window's texts.
#pragma once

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

// The last JSON object of `command`: its outcome and exit status `code`, and from `run`, the
// record of the run that decided them (none when no run did), the error, the advice and,
// after version's check, each component's versions.
std::string ResultJson(int code, const std::optional<RunRecord>& run, CliCommand command);

}  // namespace vkt3
