// The MIDI ports as the updater's device discovery sees them, with their device indices.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace vkt3 {

// `all`: each port with the name the system itself gives it beside the updater's.
void PrintPorts(std::FILE* out, bool all = false);

// The same as one JSON object at time `at`: {"event":"ports","time":...,"inputs":[{"index":0,
// "name":"..."},...],"outputs":[...]}, each port with "system" too when `all`.
std::string PortsJson(bool all, std::chrono::system_clock::time_point at);

}  // namespace vkt3
