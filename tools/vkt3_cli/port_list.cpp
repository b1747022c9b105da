/*
 * Lists the MIDI input and output ports, named as the updater's port classes name them and, with
 * `all`, alongside the system's names. The list is printed either as indented text or as one JSON
 * event object. PortsOf gathers one direction's entries, and PrintDirection or DirectionJson
 * renders them. Each index shown is the port's position in the list.
 */
#include "tools/vkt3_cli/port_list.h"

#include <string>
#include <vector>

#include "hosts/console/json_text.h"
#include "midi/midi_in.h"
#include "midi/midi_out.h"
#include "platform/midi/driver.h"

namespace vkt3 {
namespace {

struct PortEntry {
    std::string name;    // as the updater sees it
    std::string system;  // as the system gives it; empty when not asked for or not known
};

template <typename Port>
std::vector<PortEntry> PortsOf(Port& port, bool input, bool all) {
    std::vector<PortEntry> ports;
    const int count = static_cast<int>(port.GetDeviceCount());
    for (int i = 0; i < count; ++i) {
        // Zeroed, so that a name the port class does not write stays empty.
        char name[40] = {};
        port.GetDeviceName(i, name);
        PortEntry entry{name, {}};
        // The system name is asked of the current driver by the same index. Its result is not
        // checked: only a non-empty name is shown.
        if (all) CurrentMidiDriver().SystemPortName(input, static_cast<UINT>(i), entry.system);
        ports.push_back(entry);
    }
    return ports;
}

void PrintDirection(std::FILE* out, const char* heading, const std::vector<PortEntry>& ports) {
    if (ports.empty()) {
        std::fprintf(out, "%s: none\n", heading);
        return;
    }
    std::fprintf(out, "%s:\n", heading);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!ports[i].system.empty()) {
            // The updater's name is padded to 31 characters so that the system names line up.
            std::fprintf(out, "  %zu  %-31s  system: %s\n", i, ports[i].name.c_str(),
                         ports[i].system.c_str());
        } else {
            std::fprintf(out, "  %zu  %s\n", i, ports[i].name.c_str());
        }
    }
}

std::string DirectionJson(const std::vector<PortEntry>& ports, bool all) {
    std::string json;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // A comma goes before every entry but the first, judged by whether `json` is still empty.
        json += std::string(json.empty() ? "" : ",") + "{\"index\":" + std::to_string(i) +
                ",\"name\":" + JsonString(ports[i].name);
        if (all) {
            // With `all`, an unknown system name becomes JSON null rather than ""; without `all`
            // the key is left out.
            json += ",\"system\":" +
                    (ports[i].system.empty() ? std::string("null") : JsonString(ports[i].system));
        }
        json += "}";
    }
    return "[" + json + "]";
}

}  // namespace

void PrintPorts(std::FILE* out, bool all) {
    CMidiIn input;
    CMidiOut output;
    PrintDirection(out, "MIDI input ports", PortsOf(input, true, all));
    PrintDirection(out, "MIDI output ports", PortsOf(output, false, all));
    std::fflush(out);
}

std::string PortsJson(bool all, std::chrono::system_clock::time_point at) {
    CMidiIn input;
    CMidiOut output;
    // With no ports at all this gives {"event":"ports","time":…,"inputs":[],"outputs":[]}.
    return "{\"event\":\"ports\",\"time\":" + JsonTime(at) +
           ",\"inputs\":" + DirectionJson(PortsOf(input, true, all), all) +
           ",\"outputs\":" + DirectionJson(PortsOf(output, false, all), all) + "}";
}

}  // namespace vkt3
