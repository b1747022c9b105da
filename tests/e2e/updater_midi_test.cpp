// The desktop updater's MIDI as its window sees it: the system's when it opens; where it does
// not, a notice of why and no ports at all, even with a device on the in-process bus.
#include "tools/vkt3_updater/updater_midi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/midi/engine.h"
#include "platform/midi/virtual/transport.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

TEST(UpdaterMidi, TheWindowListsTheSystemsPortsOrNoneAndTheNoticeSaysWhy) {
    struct Case {
        const char* what;
        MidiOpener open;
        std::string notice;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        std::string status;
    };
    const Case cases[] = {
        {"the system's MIDI opens (here the bus stands for it)",
         [](std::string*) { return std::make_unique<CMidiPortEngine>(VirtualBus()); }, "",
         DeviceInputPortNames(1), DeviceOutputPortNames(1), "Device found. \r\nReady for update."},
        {"it cannot be opened",
         [](std::string* why) {
             *why = "no JACK server is running";
             return std::unique_ptr<CMidiDriver>();
         },
         "No MIDI ports can be listed: no JACK server is running.",
         {},
         {},
         "No device found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUpdaterHarness harness;  // an emulated device on the in-process bus
        CUpdaterMidi midi(c.open);
        EXPECT_EQ(midi.Notice(), c.notice);
        harness.Open();
        EXPECT_EQ(harness.host.Items(kInputListId), c.inputs);
        EXPECT_EQ(harness.host.Items(kOutputListId), c.outputs);
        EXPECT_EQ(harness.host.Text(kDeviceStatusId), c.status);
        harness.Close();
    }
}

}  // namespace
}  // namespace vkt3
