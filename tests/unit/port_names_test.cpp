// The Windows-style names that the system MIDI transport gives the system's ports.
#include "platform/midi/port_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/bus_device.h"

namespace vkt3 {

namespace {

// Runs WindowsStylePortNames and keeps only each result's name, in the order returned; own
// defaults to "vkt3-cli", so the program's own clients are dropped unless a caller passes another
// name.
std::vector<std::string> Names(const std::vector<SystemMidiPort>& ports, bool input,
                               const std::string& own = "vkt3-cli") {
    std::vector<std::string> names;
    for (const NamedMidiPort& port : WindowsStylePortNames(ports, input, own)) {
        names.push_back(port.name);
    }
    return names;
}

// vkt3-emulator's ports on JACK: one client per port, renamed by JACK, in whatever order the
// server lists them, among the ports of other programs.
std::vector<SystemMidiPort> EmulatorPorts(int slot) {
    // The "-01" copy carries MIDI 2 and is listed first, so a match shows the names follow the
    // port numbers, not the list order; "vkt3-cli-01" is the program's own client and must vanish.
    const std::string device = DeviceInputPortNames(slot).front();
    return {{device + "-01", "MIDI 2"}, {"vkt3-cli-01", "MIDI out"}, {device, "MIDI 1"}};
}

TEST(PortNamesTest, EmulatorPortsAreNamedAsOnTheVirtualBus) {
    // Slots 1 to 20 cover one- and two-digit instance numbers, in both directions.
    for (int slot : {1, 2, 3, 10, 20}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(Names(EmulatorPorts(slot), true), DeviceInputPortNames(slot));
        EXPECT_EQ(Names(EmulatorPorts(slot), false), DeviceOutputPortNames(slot));
    }
}

TEST(PortNamesTest, PortsAreGroupedByDeviceAndOrderedByNumber) {
    // Numbered ports sort by value, so 10 comes after 2; system, whose first port is listed before
    // Synth's, comes first.
    const std::vector<SystemMidiPort> ports = {
        {"system", "midi_capture_10"},
        {"Synth", "out"},
        {"system", "midi_capture_2"},
        {"system", "midi_capture_1"},
    };
    // An empty own name leaves every client in.
    const std::vector<NamedMidiPort> named = WindowsStylePortNames(ports, true, "");
    ASSERT_EQ(named.size(), 4u);
    // Pairs of source index and name: the device's first port takes the bare client name, later
    // ones "MIDIIN<k> (client)" with k counted within the device.
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {3, "system"}, {2, "MIDIIN2 (system)"}, {0, "MIDIIN3 (system)"}, {1, "Synth"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(named[i].source, expected[i].first) << i;
        EXPECT_EQ(named[i].name, expected[i].second) << i;
    }
}

// Two of the same USB device on the ALSA sequencer: two clients of one name, told apart by
// their numbers; the second is found by the copy in instance slot 2, as on the virtual bus.
TEST(PortNamesTest, TwoDevicesOfOneNameAreTheFirstAndSecondInstance) {
    std::vector<SystemMidiPort> ports;
    for (const char* name :
         {"Midi Through:Midi Through Port-0 14:0", "KAVO VKT-3:KAVO VKT-3 MIDI 1 20:0",
          "KAVO VKT-3:KAVO VKT-3 MIDI 2 20:1", "KAVO VKT-3:KAVO VKT-3 MIDI 1 28:0",
          "KAVO VKT-3:KAVO VKT-3 MIDI 2 28:1"}) {
        // With alsa true the trailing "N:M" is cut off and N becomes the client number; 20 and 28
        // tell the two same-named clients apart and give the slot 1 and slot 2 names.
        ports.push_back(SplitPortName(name, true));
    }
    for (bool input : {true, false}) {
        SCOPED_TRACE(input);
        // Midi Through has one port, so it keeps its bare client name.
        std::vector<std::string> expected = {"Midi Through"};
        for (int slot : {1, 2}) {
            for (const std::string& name :
                 input ? DeviceInputPortNames(slot) : DeviceOutputPortNames(slot)) {
                expected.push_back(name);
            }
        }
        EXPECT_EQ(Names(ports, input), expected);
    }
}

TEST(PortNamesTest, NamesAreCutTo31Characters) {
    const std::string device = "An Unusually Long MIDI Interface Name";
    // The limit applies to the whole built name: "MIDIOUT2 (" takes ten characters, leaving 21 of
    // the device name and no closing parenthesis.
    EXPECT_EQ(Names({{device, "1"}, {device, "2"}}, false),
              (std::vector<std::string>{"An Unusually Long MIDI Interfac",
                                        "MIDIOUT2 (An Unusually Long MID"}));
}

TEST(PortNamesTest, TheProgramsOwnClientsAreLeftOut) {
    // Both the bare own name and its "-03" JACK renaming are dropped.
    EXPECT_EQ(Names({{"vkt3-cli", "MIDI in"}, {"vkt3-cli-03", "MIDI in"}, {"Synth", "in"}}, false),
              std::vector<std::string>{"Synth"});
}

TEST(PortNamesTest, RtMidiNamesAreSplitIntoClientAndPort) {
    struct Case {
        std::string rtMidiName;
        bool alsa;
        std::string client;
        std::string port;
        int clientNumber;
    };
    // JACK names split at the first colon and keep later colons in the port; ALSA names lose their
    // "N:M" tail, and a name with no colon is all client, with an empty port and -1.
    const Case cases[] = {
        {"KAVO VKT-3 (3)-01:MIDI 2", false, "KAVO VKT-3 (3)-01", "MIDI 2", -1},
        {"a2j:USB Keys [24] (capture): USB Keys MIDI 1", false, "a2j",
         "USB Keys [24] (capture): USB Keys MIDI 1", -1},
        {"Midi Through:Midi Through Port-0 14:0", true, "Midi Through", "Midi Through Port-0", 14},
        {"USB Keys:USB Keys MIDI 2 24:1", true, "USB Keys", "USB Keys MIDI 2", 24},
        {"Loose Name", true, "Loose Name", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtMidiName);
        const SystemMidiPort port = SplitPortName(c.rtMidiName, c.alsa);
        EXPECT_EQ(port.client, c.client);
        EXPECT_EQ(port.port, c.port);
        EXPECT_EQ(port.clientNumber, c.clientNumber);
    }
}

// Chromium on Linux names a USB MIDI device's ports as the kernel does, "DEVICE MIDI n".
TEST(PortNamesTest, WebMidiNamesAreSplitIntoClientAndPort) {
    // Only a final " MIDI " followed by digits, or a colon, splits the name; no digits after "MIDI
    // " or an empty client before it leaves the whole name as client.
    const std::pair<std::string, SystemMidiPort> cases[] = {
        {"KAVO VKT-3 MIDI 1", {"KAVO VKT-3", "MIDI 1"}},
        {"KAVO VKT-3 MIDI 12", {"KAVO VKT-3", "MIDI 12"}},
        {"KAVO VKT-3:MIDI 2", {"KAVO VKT-3", "MIDI 2"}},
        {"KAVO VKT-3", {"KAVO VKT-3", ""}},
        {"MIDIIN2 (KAVO VKT-3)", {"MIDIIN2 (KAVO VKT-3)", ""}},
        {"Midi Through Port-0", {"Midi Through Port-0", ""}},
        {" MIDI 1", {" MIDI 1", ""}},
        {"KAVO VKT-3 MIDI ", {"KAVO VKT-3 MIDI ", ""}},
    };
    for (const auto& [name, expected] : cases) {
        const SystemMidiPort port = SplitWebMidiPortName(name);
        EXPECT_EQ(port.client, expected.client) << name;
        EXPECT_EQ(port.port, expected.port) << name;
    }
    // Names split this way group into devices just as system names do.
    std::vector<SystemMidiPort> ports;
    for (const char* name : {"Midi Through Port-0", "KAVO VKT-3 MIDI 1", "KAVO VKT-3 MIDI 2"}) {
        ports.push_back(SplitWebMidiPortName(name));
    }
    EXPECT_EQ(Names(ports, true, ""), (std::vector<std::string>{"Midi Through Port-0", "KAVO VKT-3",
                                                                "MIDIIN2 (KAVO VKT-3)"}));
}

TEST(PortNamesTest, OnlyJacksTwoDigitRenamingIsTakenOff) {
    // Only a dash with exactly two digits is removed, and "-01" stays because nothing would be
    // left before it.
    const std::pair<std::string, std::string> cases[] = {
        {"KAVO VKT-3-01", "KAVO VKT-3"}, {"KAVO VKT-3", "KAVO VKT-3"}, {"Synth-99", "Synth"},
        {"Synth-1", "Synth-1"},          {"Synth-123", "Synth-123"},   {"-01", "-01"},
    };
    for (const auto& [client, device] : cases) {
        EXPECT_EQ(DeviceNameOfClient(client), device) << client;
    }
}

}  // namespace

}  // namespace vkt3
