// The window layouts and the string table, checked against the numbers that the updater's
// windows and messages depend on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/framework/string.h"
#include "resources/layouts.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"

namespace vkt3 {
namespace {

using namespace style;

// One row of the updater's expected layout, compared field by field against the control at the
// same index; a null `text` means the text is not compared at all.
struct ExpectedControl {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, width, height;
    std::uint32_t style;
};

// The full style words, written out bit by bit apart from the layouts' own constants.
constexpr std::uint32_t kButton = 0x50010000;         // child, visible, tab stop
// Differs from kButton only in its lowest bit, so a layout that drops the default flag from a
// button fails on that bit alone.
constexpr std::uint32_t kDefaultButton = 0x50010001;  // ... default button
// Unlike the other words here it lacks the visible bit that kButton has, so both combo boxes using
// it start hidden.
constexpr std::uint32_t kHiddenList = 0x40210003;     // child, v-scroll, tab stop, drop-down list
constexpr std::uint32_t kReadOnlyLine =
    0x50010880;  // child, visible, tab stop, read-only, auto h-scroll
constexpr std::uint32_t kReadOnlyMultiLine = 0x50011804;  // ... multi-line, read-only, want return

// Listed in layout order, not id order: the test compares by index, so buttons 1 and 2 must stay
// first and 1008 last.
const ExpectedControl kUpdater[] = {
    {1, ControlKind::kButton, "Execute", 118, 110, 50, 16, kDefaultButton},
    {2, ControlKind::kButton, "Exit", 182, 110, 50, 16, kButton},
    {1000, ControlKind::kComboBox, "", 7, 23, 225, 115, kHiddenList},
    {1001, ControlKind::kComboBox, "", 7, 21, 225, 115, kHiddenList},
    {1002, ControlKind::kProgressBar, "", 7, 84, 225, 14, 0x50800000},
    {1003, ControlKind::kEdit, "", 7, 68, 220, 12, kReadOnlyLine},
    {1004, ControlKind::kButton, "Rescan Device", 146, 37, 87, 16, kDefaultButton},
    {1005, ControlKind::kPicture, "", 7, 105, 13, 14, 0x5000000E},
    {1006, ControlKind::kEdit, "", 7, 56, 29, 12, kReadOnlyLine},
    {1007, ControlKind::kButton, "Version Check", 47, 111, 57, 15, kButton},
    {1008, ControlKind::kEdit, "", 7, 15, 225, 21, kReadOnlyMultiLine},
};

// The picture and the static text carry no id and a null text, so only their kind, place, size and
// style are checked here. The icon and the notice are checked separately below.
const ExpectedControl kAbout[] = {
    {kNoControlId, ControlKind::kPicture, nullptr, 11, 17, 20, 20, 0x50000003},
    {kNoControlId, ControlKind::kText, nullptr, 40, 45, 188, 8, 0x50020000},
    {1, ControlKind::kButton, "OK", 178, 6, 50, 16, 0x50030001},
    {1003, ControlKind::kEdit, "", 39, 19, 134, 14, 0x50010800},
};

// `controls` views one of the arrays above, so each dialog's control count comes from the array's
// own length.
struct ExpectedDialog {
    int id;
    const char* caption;
    int width, height;
    std::uint32_t style;
    std::uint32_t exStyle;
    std::span<const ExpectedControl> controls;
};

// The updater (103) comes before the About box (100), but each is looked up by id, so this order
// only affects the order of the checks.
const ExpectedDialog kDialogs[] = {
    {103, "", 239, 133, 0x90C800C0, 0x00040000, kUpdater},
    {100, "About KAVO VKT-3 Firmware Updater", 235, 60, 0x80C800C0, 0, kAbout},
};

// The size check comes first, so adding a layout without adding its row here fails before any
// lookup.
TEST(LayoutsTest, DialogsAndControlsInLayoutOrder) {
    ASSERT_EQ(DialogLayouts().size(), std::size(kDialogs));
    for (const ExpectedDialog& expected : kDialogs) {
        SCOPED_TRACE(expected.id);
        const DialogLayout* layout = FindDialogLayout(expected.id);
        ASSERT_NE(layout, nullptr);
        EXPECT_STREQ(layout->caption, expected.caption);
        EXPECT_EQ(layout->width, expected.width);
        EXPECT_EQ(layout->height, expected.height);
        EXPECT_EQ(layout->style, expected.style);
        EXPECT_EQ(layout->exStyle, expected.exStyle);
        // Font and default button are checked the same way for every dialog, so they have no
        // column in ExpectedDialog.
        EXPECT_STREQ(layout->fontName, "MS UI Gothic");
        EXPECT_EQ(layout->fontPoints, 9);
        EXPECT_EQ(layout->defaultButtonId, 1);
        // Stops the dialog here on a count mismatch, so the index loop below cannot read past
        // either list.
        ASSERT_EQ(layout->controls.size(), expected.controls.size());
        for (std::size_t i = 0; i < expected.controls.size(); ++i) {
            const ExpectedControl& want = expected.controls[i];
            const ControlLayout& got = layout->controls[i];
            SCOPED_TRACE(want.id);
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.kind, want.kind);
            if (want.text != nullptr) {
                EXPECT_STREQ(got.text, want.text);
            }
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            // Prints the actual style in hex so it can be set beside the hex literals above.
            EXPECT_EQ(got.style, want.style) << std::hex << got.style;
        }
    }
    // 101 lies between the two real ids, which shows the lookup is exact and never takes a nearby
    // layout.
    EXPECT_EQ(FindDialogLayout(101), nullptr);
}

// Relies on the About layout order from kAbout: picture first, notice text second.
TEST(LayoutsTest, AboutBoxShowsTheIconAndANoticeLine) {
    const DialogLayout* about = FindDialogLayout(kAboutLayoutId);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->controls[0].imageId, 128);
    EXPECT_GT(std::string(about->controls[1].text).size(), 0u);
}

TEST(StringTableTest, TextsByNumber) {
    const std::pair<int, const char*> expected[] = {
        {101, "About KAVO VKT-3 Firmware Updater(&A)..."},
        {102, "Time out error(1)"},
        {103, "Time out error(2)"},
        {104, "Time out error(3)"},
        {105, "Illegal device connected."},
        {106, "Please set the Version update mode."},
        {107, "Transfer error occurred."},
        {108, "Version update completed."},
        {109, "In Progress."},
        {110, "Can't open MIDI In device."},
        {111, "Error"},
        {112, "KAVO VKT-3 Firmware Updater"},
        {113, "Can't open MIDI Out device."},
        {114, "Erasing Flash memory."},
        {115, "Data transmit  %d / %d "},
        {117, "Time out error(4)"},
        {118, "Time out error(5)"},
        {119, "Time out error(6)"},
        {120, "Please close Fadrex and all applications."},
    };
    // Collecting ids in a set means duplicate table ids collapse; an equal count, with every
    // expected id found, leaves no extra ids in the table.
    std::set<int> ids;
    for (const StringEntry& entry : StringTable()) ids.insert(entry.id);
    EXPECT_EQ(ids.size(), std::size(expected));
    for (const auto& [id, text] : expected) {
        SCOPED_TRACE(id);
        ASSERT_NE(FindString(id), nullptr);
        EXPECT_STREQ(FindString(id), text);
    }
    // 100 is just below the range, 116 is the gap between 115 and 117, 121 is just above it, and 0
    // is never used.
    for (int missing : {100, 116, 121, 0}) EXPECT_EQ(FindString(missing), nullptr) << missing;
}

// A failed load also clears the text, so "In Progress." from the first load does not survive.
TEST(StringTableTest, LoadingAndFormattingByNumber) {
    CString text;
    EXPECT_TRUE(text.LoadString(109));
    EXPECT_EQ(text, "In Progress.");
    EXPECT_FALSE(text.LoadString(116));
    EXPECT_TRUE(text.IsEmpty());

    // The unsigned id selects string 115 as the format; its doubled space and trailing space
    // survive into the result.
    text.Format(115u, 2048, 1048576);
    EXPECT_EQ(text, "Data transmit  2048 / 1048576 ");
    text.Format("%s (%d)", "KAVO VKT-3 System v1.21 Updater", 2);
    EXPECT_EQ(text, "KAVO VKT-3 System v1.21 Updater (2)");
    // "KAVO VKT-3 System v1.21 Updater " is 32 characters, so "(2)" starts at index 32; -1 means
    // not found.
    EXPECT_EQ(text.Find("(2)"), 32);
    EXPECT_EQ(text.Find("(3)"), -1);
}

}  // namespace
}  // namespace vkt3
