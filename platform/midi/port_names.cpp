/*
 * Splits port names as ALSA, JACK or Web MIDI list them into client, port and client number, and
 * from those builds Windows-style names. Ports are grouped by device name and client number in
 * order of first appearance, sorted within a group in natural order, and named from the group's
 * device name. Each result keeps its position in the input list in `source`, so a caller can map
 * the name back to the system port.
 */
#include "platform/midi/port_names.h"

#include <algorithm>
#include <cctype>

#include "platform/mmsystem_api.h"

namespace vkt3 {

namespace {

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Where the run of digits that ends at `end` starts (`end` when there is none).
std::size_t TrailingDigitsStart(const std::string& text, std::size_t end) {
    std::size_t start = end;
    while (start > 0 && IsDigit(text[start - 1])) {
        --start;
    }
    return start;
}

// " (n)" when the device name ends in one, else empty.
std::string InstanceSuffix(const std::string& device) {
    // Example: "Synth (12)" has its digits from index 7, "(" at 6 and a space at 5, so the suffix
    // is " (12)"; "(3)" is too short and "Synth(3)" lacks the space.
    if (device.size() < 4 || device.back() != ')') {
        return {};
    }
    const std::size_t digits = TrailingDigitsStart(device, device.size() - 1);
    // digits == size − 1 means no digit stands before the bracket; digits < 2 leaves no room for "
    // (" in front of them.
    if (digits == device.size() - 1 || digits < 2 || device[digits - 1] != '(' ||
        device[digits - 2] != ' ') {
        return {};
    }
    return device.substr(digits - 2);
}

// Names compared with runs of digits taken by value, so that port 2 comes before port 10.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && IsDigit(a[endA])) ++endA;
            while (endB < b.size() && IsDigit(b[endB])) ++endB;
            // Without leading zeros, the longer run is the larger number.
            while (i + 1 < endA && a[i] == '0') ++i;
            while (j + 1 < endB && b[j] == '0') ++j;
            // Leading zeros are skipped but a run's last digit kept, so "007" and "7" compare
            // equal and the comparison goes on after them; "2" comes before "10" because its run
            // is shorter.
            if (endA - i != endB - j) {
                return endA - i < endB - j;
            }
            const int order = a.compare(i, endA - i, b, j, endB - j);
            if (order != 0) {
                return order < 0;
            }
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) {
                // Other characters compare as unsigned bytes, so bytes above 127 sort after ASCII.
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            }
            ++i;
            ++j;
        }
    }
    // When one name runs out, the one with less left comes first; equal names give false, as a
    // strict ordering needs.
    return a.size() - i < b.size() - j;
}

std::string Cut(std::string name) {
    // MAXPNAMELEN counts the terminating zero of the fixed-size name field, so at most MAXPNAMELEN
    // − 1 characters remain.
    if (name.size() > static_cast<std::size_t>(MAXPNAMELEN - 1)) {
        name.resize(MAXPNAMELEN - 1);
    }
    return name;
}

}  // namespace

SystemMidiPort SplitPortName(const std::string& listedName, bool alsa) {
    std::string name = listedName;
    int clientNumber = -1;
    if (alsa) {
        // Drop the trailing " client:port" numbers.
        const std::size_t blank = name.rfind(' ');
        if (blank != std::string::npos) {
            const std::string numbers = name.substr(blank + 1);
            const std::size_t colon = numbers.find(':');
            // Example: "Synth:Synth MIDI 1 20:0" ends in "20:0", so clientNumber is 20 and
            // "Synth:Synth MIDI 1" is left; a last word such as "x:1", ":1" or "20:" is not taken
            // as numbers.
            const bool numeric = colon != std::string::npos && colon > 0 &&
                                 colon + 1 < numbers.size() &&
                                 std::all_of(numbers.begin(), numbers.end(),
                                             [](char c) { return c == ':' || IsDigit(c); });
            if (numeric) {
                clientNumber = std::stoi(numbers.substr(0, colon));
                name.resize(blank);
            }
        }
    }
    // The first colon splits client from port, so any later colon stays in the port name.
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos) {
        return {name, {}, clientNumber};
    }
    return {name.substr(0, colon), name.substr(colon + 1), clientNumber};
}

SystemMidiPort SplitWebMidiPortName(const std::string& name) {
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
        return {name.substr(0, colon), name.substr(colon + 1)};
    }
    static const std::string kKernelPort = " MIDI ";
    // Example: "Synth MIDI 1" has its digits at 11 and " MIDI " at 5, giving client "Synth" and
    // port "MIDI 1"; digits > 6 demands at least one character of device name.
    const std::size_t digits = TrailingDigitsStart(name, name.size());
    if (digits < name.size() && digits > kKernelPort.size() &&
        name.compare(digits - kKernelPort.size(), kKernelPort.size(), kKernelPort) == 0) {
        return {name.substr(0, digits - kKernelPort.size()), name.substr(digits - 5)};
    }
    return {name, {}};
}

std::string DeviceNameOfClient(const std::string& client) {
    const std::size_t digits = TrailingDigitsStart(client, client.size());
    // Only exactly two digits after a dash with a name before it count: "Synth-01" gives "Synth",
    // while "Synth-1", "Synth-001" and "-01" stay as they are.
    if (client.size() - digits == 2 && digits >= 2 && client[digits - 1] == '-') {
        return client.substr(0, digits - 1);
    }
    return client;
}

std::vector<NamedMidiPort> WindowsStylePortNames(const std::vector<SystemMidiPort>& ports,
                                                 bool input, const std::string& ownDevice) {
    struct Group {
        std::string client;  // the device's name as its client carries it
        int clientNumber;
        std::string device;  // its name here: the client's, with " (n)" for the n-th of a name
        std::vector<std::size_t> members;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string client = DeviceNameOfClient(ports[i].client);
        // The comparison is made after the "-NN" suffix is dropped, so every client renamed from
        // this program's own name is left out too.
        if (!ownDevice.empty() && client == ownDevice) {
            continue;
        }
        const int number = ports[i].clientNumber;
        // A group is one client name with one client number; ports split without ALSA numbers all
        // carry −1, so "Synth-01" and "Synth-02" join one group, while ALSA clients "Synth" 20 and
        // 24 form two.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.client == client && g.clientNumber == number;
        });
        if (group == groups.end()) {
            const auto sameName = std::count_if(groups.begin(), groups.end(),
                                                [&](const Group& g) { return g.client == client; });
            std::string device = client;
            // sameName counts the earlier groups of this name: the second group becomes "Synth
            // (2)", the third "Synth (3)".
            if (sameName > 0) {
                device += " (" + std::to_string(sameName + 1) + ")";
            }
            groups.push_back(Group{client, number, std::move(device), {}});
            group = std::prev(groups.end());
        }
        group->members.push_back(i);
    }

    std::vector<NamedMidiPort> named;
    const char* kind = input ? "MIDIIN" : "MIDIOUT";
    for (Group& group : groups) {
        // stable_sort keeps the listing order for ports whose names compare equal.
        std::stable_sort(group.members.begin(), group.members.end(),
                         [&ports](std::size_t a, std::size_t b) {
                             return NaturalLess(ports[a].port, ports[b].port);
                         });
        const std::string suffix = InstanceSuffix(group.device);
        for (std::size_t k = 0; k < group.members.size(); ++k) {
            std::string name = group.device;
            if (k > 0) {
                // Example: port k = 1 of input device "Synth (2)" becomes "MIDIIN2 (2) (Synth
                // (2))"; of device "Synth" it becomes "MIDIIN2 (Synth)".
                name = kind + std::to_string(k + 1) + suffix + " (" + group.device + ")";
            }
            named.push_back(NamedMidiPort{group.members[k], Cut(std::move(name))});
        }
    }
    return named;
}

}  // namespace vkt3
