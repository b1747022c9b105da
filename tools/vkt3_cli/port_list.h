// The MIDI ports as the updater's device discovery sees them, with their device indices.
#pragma once

#include <cstdio>

namespace vkt3 {

void PrintPorts(std::FILE* out);

}  // namespace vkt3
