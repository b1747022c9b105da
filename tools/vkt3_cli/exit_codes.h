// How vkt3-cli tells a run's outcome (the codes themselves in exit_status.h): for each error
// the window shows, its exit code and a line in plain words on what failed and what to do next.
#pragma once

#include <string>
#include <string_view>

#include "tools/command_line/exit_status.h"

namespace vkt3 {

// The exit code for the text of an error box that the updater window showed.
int ExitCodeForErrorText(std::string_view text);

// What the run had reached when an error box came, for the advice below.
struct RunPoint {
    bool update = false;     // an update, not a version check
    std::string statusLine;  // the window's status line, e.g. "Data transmit  75776 / 1048576 "
};

// One line in plain words after an error box's text: which step failed and what to do next.
// Empty for a text the window does not show.
std::string AdviceForErrorText(std::string_view text, const RunPoint& point);

// The table of exit codes, and what each "Time out error(n)" means, for --help.
std::string ExitCodeHelp();
std::string TimeoutHelp();

}  // namespace vkt3
