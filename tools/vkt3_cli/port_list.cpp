#include "tools/vkt3_cli/port_list.h"

#include "midi/midi_in.h"
#include "midi/midi_out.h"

namespace vkt3 {
namespace {

template <typename Port>
void PrintDirection(std::FILE* out, const char* heading, Port& port) {
    const int count = static_cast<int>(port.GetDeviceCount());
    if (count == 0) {
        std::fprintf(out, "%s: none\n", heading);
        return;
    }
    std::fprintf(out, "%s:\n", heading);
    for (int i = 0; i < count; ++i) {
        char name[40] = {};
        port.GetDeviceName(i, name);
        std::fprintf(out, "  %d  %s\n", i, name);
    }
}

}  // namespace

void PrintPorts(std::FILE* out) {
    CMidiIn input;
    CMidiOut output;
    PrintDirection(out, "MIDI input ports", input);
    PrintDirection(out, "MIDI output ports", output);
    std::fflush(out);
}

}  // namespace vkt3
