// update --all: every connected KAVO VKT-3 at once. Each device is updated by a copy of this
// program of its own, which claims the instance slot whose port names the device carries; the
// copies' output comes out line by line, each line marked with its device.
#pragma once

#include "tools/vkt3_cli/cli_options.h"

namespace vkt3 {

// The instance numbers of the devices present (with --emulate, 1 to --emulate-count).
std::vector<int> DevicesPresent(const CliOptions& options);

// Runs one copy per device with the command line `argv` (without --all and --emulate-count)
// and returns 0 when every copy succeeded, otherwise the exit status of the first device (in
// instance order) that did not; kExitNoDevice when there is none.
int UpdateAll(int argc, char** argv, const CliOptions& options);

// The first line that a copy started for instance `instance` prints on its standard output
// once it holds its slot; the copy that started it reads it and prints it no further.
std::string SlotClaimedLine(int instance);

}  // namespace vkt3
