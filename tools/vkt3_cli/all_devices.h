// update --all: every connected KAVO VKT-3 at once. Each device is updated by a copy of this
// program of its own, which claims the instance slot whose port names the device carries; the
// copies' output comes out line by line, each line marked with its device.
#pragma once

#include <string>
#include <vector>

#include "tools/vkt3_cli/cli_options.h"

namespace vkt3 {

// A device present, in the instance slot whose names its ports carry.
struct FoundDevice {
    int instance = 0;
    // Its two ports as "vkt3-cli ports" names them; empty when its names match more than one
    // port in a direction.
    std::string inPort;
    std::string outPort;
};

// The devices present, in instance order (with --emulate, 1 to --emulate-count).
std::vector<FoundDevice> DevicesPresent(const CliOptions& options);

// The command line of the copy for `device`: `common` (the program's path first) with its
// slot and, unless `common` names ports already, the device's own ports. The copy in slot 1
// would otherwise find every device, as their names all hold the texts it looks for.
std::vector<std::string> CopyArguments(const std::vector<std::string>& common,
                                       const FoundDevice& device);

// Runs one copy per device with the command line `argv` (without --all and --emulate-count)
// and returns 0 when every copy succeeded, otherwise the exit status of the first device (in
// instance order) that did not; kExitNoDevice when there is none.
int UpdateAll(int argc, char** argv, const CliOptions& options);

// The first line that a copy started for instance `instance` prints on its standard output
// once it holds its slot; the copy that started it reads it and prints it no further.
std::string SlotClaimedLine(int instance);

}  // namespace vkt3
