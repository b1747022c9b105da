// Device discovery in the running updater: the ports that the virtual bus presents, the copy's
// instance slot, what the device status box says, which ports are selected and whether
// "Execute" and "Version Check" can be pressed, at start-up and after "Rescan Device".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/instance_slots.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

// Each status text is compared exactly, including the blank before the line break.
const std::string kFound = "Device found. \r\nReady for update.";
const std::string kMultiple = "Multiple devices found. \r\nConnect only one device.";
const std::string kNone = "No device found.";

// The ports of one thing plugged into the bus, in the order the driver lists them.
struct Ports {
    // Names in the order the driver lists them; `Listed` joins them across all plugged things in
    // plug order.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// The ports the emulated device presents in the given slot, as the shared helpers name them, so
// cases can place it on the bus next to other ports.
Ports Device(int slot) {
    return {DeviceInputPortNames(slot), DeviceOutputPortNames(slot)};
}
// Has one input and one output. `kTwoOutputs` differs only by a second output, and in the cases
// below that alone leaves the buttons enabled when no device is found.
const Ports kKeyboard{{"Keyboard In"}, {"Sound Module Out"}};
const Ports kTwoOutputs{{"Keyboard In"}, {"Sound Module Out", "Loopback Out"}};

// Returns the bus ids in plug order; the rescan test detaches the earlier ports by these ids.
std::vector<int> Attach(const std::vector<Ports>& plugged) {
    std::vector<int> ids;
    for (const Ports& ports : plugged) {
        ids.push_back(VirtualBus().AttachDevice(ports.inputs, ports.outputs));
    }
    return ids;
}

// Gives the list box contents expected for `plugged`. For example, {kKeyboard, Device(1)} puts the
// keyboard's single port at index 0 and the device's ports from index 1 on. The expected selection
// 2 is therefore the device's port at its own index 1, the same index the "listed first" case
// expects.
std::vector<std::string> Listed(const std::vector<Ports>& plugged, bool inputs) {
    std::vector<std::string> names;
    for (const Ports& ports : plugged) {
        const auto& some = inputs ? ports.inputs : ports.outputs;
        names.insert(names.end(), some.begin(), some.end());
    }
    return names;
}

// The state the window should show after a discovery; a selection of -1 means no port is selected.
struct Outcome {
    std::string text;
    int outputSelection;
    int inputSelection;
    bool buttonsEnabled;  // "Execute" and "Version Check"
};

// Checks that both lists hold exactly the plugged names in order, not only the selected ones.
// "Rescan Device" must be enabled whatever the outcome, so it stays possible to recover.
void ExpectOutcome(const CUpdaterHarness& harness, const std::vector<Ports>& plugged,
                   const Outcome& expected) {
    const CHeadlessHost& host = harness.host;
    EXPECT_EQ(host.Text(kDeviceStatusId), expected.text);
    EXPECT_EQ(host.Items(kOutputListId), Listed(plugged, false));
    EXPECT_EQ(host.Items(kInputListId), Listed(plugged, true));
    EXPECT_EQ(host.Selection(kOutputListId), expected.outputSelection);
    EXPECT_EQ(host.Selection(kInputListId), expected.inputSelection);
    EXPECT_EQ(host.IsEnabled(kExecuteId), expected.buttonsEnabled);
    EXPECT_EQ(host.IsEnabled(kVersionCheckId), expected.buttonsEnabled);
    EXPECT_TRUE(host.IsEnabled(kRescanId));
}

// The copy runs in `slot` (the slots below it held by others) with `plugged` on the bus.
struct StartCase {
    // Names the case in the trace.
    const char* what;
    // The slot the copy must take; every slot below it is held before start-up.
    int slot;
    std::vector<Ports> plugged;
    Outcome outcome;
};

// Discovery runs once when the window opens, so each case plugs its ports before opening.
TEST(UpdaterDiscovery, AtStartUp) {
    const StartCase cases[] = {
        {"found among other ports", 1, {kKeyboard, Device(1)}, {kFound, 2, 2, true}},
        {"found, listed first", 1, {Device(1), kTwoOutputs}, {kFound, 1, 1, true}},
        {"the device's output is the only output port",
         1,
         {{DeviceInputPortNames(1), {"MIDIOUT2 (KAVO VKT-3)"}}},
         {kFound, 0, 1, false}},
        {"two devices", 1, {Device(1), kKeyboard, Device(1)}, {kMultiple, -1, -1, false}},
        {"two matching outputs, one matching input",
         1,
         {Device(1), {{"Keyboard In"}, {"MIDIOUT2 (KAVO VKT-3)"}}},
         {kNone, -1, -1, true}},
        {"one matching output, two matching inputs",
         1,
         {Device(1), {{"MIDIIN2 (KAVO VKT-3)"}, {"Sound Module Out"}}},
         {kNone, -1, -1, true}},
        {"an input name with both port kinds counts twice",
         1,
         {{{"KAVO VKT-3", "MIDIIN2 MIDIOUT2 (KAVO VKT-3)"}, DeviceOutputPortNames(1)}},
         {kNone, -1, -1, true}},
        {"names with both port kinds in both lists",
         1,
         {{{"MIDIIN2 MIDIOUT2 (KAVO VKT-3)"},
           {"Sound Module Out", "MIDIOUT2 MIDIIN2 (KAVO VKT-3)"}}},
         {kMultiple, -1, -1, false}},
        {"the port kind in small letters",
         1,
         {{{"KAVO VKT-3", "midiin2 (KAVO VKT-3)"}, DeviceOutputPortNames(1)}},
         {kNone, -1, -1, true}},
        {"the model in small letters",
         1,
         {{{"kavo vkt-3", "MIDIIN2 (kavo vkt-3)"}, {"kavo vkt-3", "MIDIOUT2 (kavo vkt-3)"}}},
         {kNone, -1, -1, true}},
        {"no MIDI port at all", 1, {}, {kNone, -1, -1, false}},
        {"other ports only", 1, {kTwoOutputs}, {kNone, -1, -1, true}},
        {"one output port, not the device's", 1, {kKeyboard}, {kNone, -1, -1, false}},
        {"outputs but no input",
         1,
         {{{}, {"Sound Module Out", "MIDIOUT2 (KAVO VKT-3)"}}},
         {kNone, -1, -1, false}},
        {"inputs but no output",
         1,
         {{{"Keyboard In", "MIDIIN2 (KAVO VKT-3)"}, {}}},
         {kNone, -1, -1, true}},
        // Slot 1 looks for the bare texts, which the names of every slot contain.
        {"slot 1, the device of slot 2", 1, {kKeyboard, Device(2)}, {kFound, 2, 2, true}},
        {"slot 1, the devices of slots 1 and 2",
         1,
         {Device(1), Device(2)},
         {kMultiple, -1, -1, false}},
        {"slot 2, the device of slot 1", 2, {kKeyboard, Device(1)}, {kNone, -1, -1, true}},
        {"slot 2, the device of slot 2", 2, {kKeyboard, Device(2)}, {kFound, 2, 2, true}},
        {"slot 2, the devices of slots 1 and 2", 2, {Device(1), Device(2)}, {kFound, 3, 3, true}},
        {"slot 2, the number without its blank",
         2,
         {{{"MIDIIN2(2) (KAVO VKT-3(2))"}, {"Sound Module Out", "MIDIOUT2(2) (KAVO VKT-3(2))"}}},
         {kNone, -1, -1, true}},
        {"slot 3, the devices of slots 2 and 3", 3, {Device(2), Device(3)}, {kFound, 3, 3, true}},
        {"slot 3, the number after the port kind only",
         3,
         {{{"MIDIIN2 (3) (KAVO VKT-3)"}, {"Sound Module Out", "MIDIOUT2 (3) (KAVO VKT-3)"}}},
         {kNone, -1, -1, true}},
    };
    // Each case gets its own harness without the default device, so the bus holds only
    // `c.plugged`.
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        HarnessOptions options;
        options.plugDevice = false;
        CUpdaterHarness harness(options);
        harness.SlotFolder();
        std::vector<HANDLE> others;
        // Other copies hold the slots below, by the updater's own names for them.
        for (int slot = 1; slot < c.slot; ++slot) {
            // A copy takes the lowest free slot, so holding slots 1 to slot-1 here puts it in
            // `c.slot`. Unlike `HoldSlots` in the application test, these handles are not checked.
            others.push_back(CreateMutexA(nullptr, TRUE, InstanceName(slot).c_str()));
        }
        // Plugged before opening, so the start-up discovery is the one under test.
        Attach(c.plugged);
        ASSERT_TRUE(harness.OpenApplication());
        // The outcome depends on the slot: a slot 2 copy does not find slot 1's device, and a slot
        // 1 copy does find slot 2's.
        EXPECT_EQ(harness.app->instanceNumber, c.slot);
        ExpectOutcome(harness, c.plugged, c.outcome);
        EXPECT_TRUE(harness.Close());
        // Let go only after the window closes, so the next case starts with every slot free.
        for (HANDLE handle : others) {
            CloseHandle(handle);
        }
    }
}

// "Rescan Device" after the ports have changed: the same outcomes, and a none outcome that the
// port count test lets pass leaves the buttons as the discovery before left them.
struct RescanCase {
    // Names the case in the trace.
    const char* what;
    std::vector<Ports> before;
    // The state "Execute" had after the start-up discovery; the outcome after the rescan can
    // depend on it.
    bool enabledBefore;
    std::vector<Ports> after;
    Outcome outcome;
};

// Each case runs start-up discovery on `before`, swaps the bus contents, then rescans.
TEST(UpdaterDiscovery, Rescan) {
    const RescanCase cases[] = {
        {"found, then other ports", {Device(1)}, true, {kTwoOutputs}, {kNone, -1, -1, true}},
        {"multiple, then other ports",
         {Device(1), Device(1)},
         false,
         {kTwoOutputs},
         {kNone, -1, -1, false}},
        {"multiple, then one device",
         {Device(1), Device(1)},
         false,
         {kKeyboard, Device(1)},
         {kFound, 2, 2, true}},
        {"no port, then the device", {}, false, {Device(1)}, {kFound, 1, 1, true}},
        {"found, then the device's output alone",
         {Device(1)},
         true,
         {{DeviceInputPortNames(1), {"MIDIOUT2 (KAVO VKT-3)"}}},
         {kFound, 0, 1, false}},
        {"found, then no port", {Device(1)}, true, {}, {kNone, -1, -1, false}},
        {"found, then one other output", {Device(1)}, true, {kKeyboard}, {kNone, -1, -1, false}},
        {"found, then two devices",
         {Device(1)},
         true,
         {Device(1), Device(1)},
         {kMultiple, -1, -1, false}},
        {"no port, then inputs only", {}, false, {{{"Keyboard In"}, {}}}, {kNone, -1, -1, false}},
    };
    for (const RescanCase& c : cases) {
        SCOPED_TRACE(c.what);
        HarnessOptions options;
        options.plugDevice = false;
        CUpdaterHarness harness(options);
        // Kept so the same ports can be detached by id before the new ones are plugged.
        const std::vector<int> before = Attach(c.before);
        harness.Open();
        // Confirms the starting state. "found, then other ports" keeps true and "multiple, then
        // other ports" keeps false: the same bus gives different buttons depending on this.
        ASSERT_EQ(harness.host.IsEnabled(kExecuteId), c.enabledBefore);
        // Removed first, so the rescan sees only `c.after` and the lists match `Listed(c.after)`.
        for (int id : before) {
            VirtualBus().DetachDevice(id);
        }
        Attach(c.after);
        harness.Click(kRescanId);
        ExpectOutcome(harness, c.after, c.outcome);
        EXPECT_TRUE(harness.Close());
    }
}

// Without a selection the buttons open position -1, which no output port of the bus has.
TEST(UpdaterDiscovery, NoSelectionOpensNoPort) {
    // `kTwoOutputs` gives "No device found." with both buttons enabled and nothing selected, so a
    // click reaches the open calls with position -1.
    for (int button : {kExecuteId, kVersionCheckId}) {
        SCOPED_TRACE(button);
        HarnessOptions options;
        options.plugDevice = false;
        CUpdaterHarness harness(options);
        Attach({kTwoOutputs});
        harness.Open();
        ASSERT_EQ(harness.host.Text(kDeviceStatusId), kNone);
        ASSERT_TRUE(harness.host.IsEnabled(button));
        // Counting from here leaves out the start-up warning box, which `Boxes()` would include.
        const std::size_t since = harness.host.EventCount();
        harness.Click(button);
        const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Can't open MIDI Out device.");
        // Exactly one output open and no input open: the failed output open ends the run before
        // the input is tried.
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutOpen), 1);
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::InOpen), 0);
        // The failed open must leave the core idle, or the window's buttons and closing would
        // behave as if a run were going on.
        EXPECT_EQ(harness.dialog->core.Busy(), false);
        EXPECT_TRUE(harness.Close());
    }
}

}  // namespace
}  // namespace vkt3
