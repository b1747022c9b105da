#include "tools/vkt3_cli/port_list.h"

#include <string>

#include "midi/midi_in.h"
#include "midi/midi_out.h"
#include "platform/midi/driver.h"

namespace vkt3 {
namespace {

template <typename Port>
void PrintDirection(std::FILE* out, const char* heading, Port& port, bool input, bool all) {
    const int count = static_cast<int>(port.GetDeviceCount());
    if (count == 0) {
        std::fprintf(out, "%s: none\n", heading);
        return;
    }
    std::fprintf(out, "%s:\n", heading);
    for (int i = 0; i < count; ++i) {
        char name[40] = {};
        port.GetDeviceName(i, name);
        std::string system;
        if (all && CurrentMidiDriver().SystemPortName(input, static_cast<UINT>(i), system)) {
            std::fprintf(out, "  %d  %-31s  system: %s\n", i, name, system.c_str());
        } else {
            std::fprintf(out, "  %d  %s\n", i, name);
        }
    }
}

}  // namespace

void PrintPorts(std::FILE* out, bool all) {
    CMidiIn input;
    CMidiOut output;
    PrintDirection(out, "MIDI input ports", input, true, all);
    PrintDirection(out, "MIDI output ports", output, false, all);
    std::fflush(out);
}

}  // namespace vkt3
