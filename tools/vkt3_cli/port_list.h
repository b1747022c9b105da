// The MIDI ports as the updater's device discovery sees them, with their device indices.
#pragma once

#include <cstdio>

namespace vkt3 {

// `all`: each port with the name the system itself gives it beside the updater's.
void PrintPorts(std::FILE* out, bool all = false);

}  // namespace vkt3
