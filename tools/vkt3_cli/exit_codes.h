// How vkt3-cli tells a run's outcome (the codes themselves in exit_status.h) and the help on
// its exit codes and time-outs.
#pragma once

#include <string>

#include "tools/command_line/exit_status.h"

namespace vkt3 {

// The table of exit codes, and what each "Time out error(n)" means, for --help.
std::string ExitCodeHelp();
std::string TimeoutHelp();

// A time-out of the updater in words: "30 s".
std::string SecondsText(unsigned milliseconds);

}  // namespace vkt3
