/*
 * Holds the updater window's and the About box's control tables as static arrays, and the two
 * dialog layouts that point at them by span, so a layout and its controls are read from one place.
 * Both lookups read only kLayouts: FindDialogLayout scans it for an id, DialogLayouts hands all of
 * it to generators. Every pointer they return stays valid for the life of the program.
 */
#include "resources/layouts.h"

#include <iterator>

#include "resources/resource_ids.h"

namespace vkt3 {
namespace {

using namespace style;

// Rows that leave this out, like the two port lists, are built without kVisible and stay hidden.
constexpr std::uint32_t kControl = kChild | kVisible;

// Row order is the tab order, so moving a row changes where Tab goes.
const ControlLayout kUpdaterControls[] = {
    {kExecuteId, ControlKind::kButton, "Execute", 0, 118, 110, 50, 16,
     kControl | kDefPushButton | kTabStop},
    {kExitId, ControlKind::kButton, "Exit", 0, 182, 110, 50, 16, kControl | kPushButton | kTabStop},
    // The two port lists are never shown.
    {kInputListId, ControlKind::kComboBox, "", 0, 7, 23, 225, 115,
     kChild | kDropDownList | kVScroll | kTabStop},
    {kOutputListId, ControlKind::kComboBox, "", 0, 7, 21, 225, 115,
     kChild | kDropDownList | kVScroll | kTabStop},
    {kProgressId, ControlKind::kProgressBar, "", 0, 7, 84, 225, 14, kControl | kBorder},
    {kStatusLineId, ControlKind::kEdit, "", 0, 7, 68, 220, 12,
     kControl | kReadOnly | kAutoHScroll | kTabStop},
    {kRescanId, ControlKind::kButton, "Rescan Device", 0, 146, 37, 87, 16,
     kControl | kDefPushButton | kTabStop},
    {kBitmapId, ControlKind::kPicture, "", 0, 7, 105, 13, 14, kControl | kStaticBitmap},
    {kStepCounterId, ControlKind::kEdit, "", 0, 7, 56, 29, 12,
     kControl | kReadOnly | kAutoHScroll | kTabStop},
    {kVersionCheckId, ControlKind::kButton, "Version Check", 0, 47, 111, 57, 15,
     kControl | kPushButton | kTabStop},
    {kDeviceStatusId, ControlKind::kEdit, "", 0, 7, 15, 225, 21,
     kControl | kMultiLine | kReadOnly | kWantReturn | kTabStop},
};

// Two rows share kNoControlId, so neither can be found by id; the icon row shows the picture
// kAppIconId names.
const ControlLayout kAboutControls[] = {
    {kNoControlId, ControlKind::kPicture, "", kAppIconId, 11, 17, 20, 20, kControl | kStaticIcon},
    {kNoControlId, ControlKind::kText, "Copyright (C) KAVO. All rights reserved.", 0, 40, 45, 188,
     8, kControl | kStaticLeft | kGroup},
    {kAboutOkId, ControlKind::kButton, "OK", 0, 178, 6, 50, 16,
     kControl | kDefPushButton | kGroup | kTabStop},
    {kVersionBoxId, ControlKind::kEdit, "", 0, 39, 19, 134, 14, kControl | kReadOnly | kTabStop},
};

// Ids must stay distinct: FindDialogLayout returns the first row whose id matches. The About
// layout has no extended style, while the updater adds kExAppWindow.
const DialogLayout kLayouts[] = {
    {kAboutLayoutId, "About KAVO VKT-3 Firmware Updater", 235, 60,
     kPopup | kCaption | kSysMenu | kModalFrame | kSetFont, 0, "MS UI Gothic", 9, kAboutOkId,
     kAboutControls},
    {kUpdaterLayoutId, "", 239, 133,
     kPopup | kVisible | kCaption | kSysMenu | kModalFrame | kSetFont, kExAppWindow, "MS UI Gothic",
     9, kExecuteId, kUpdaterControls},
};

}  // namespace

// A linear scan over the two layouts; an unknown id, including kNoControlId, gives null.
const DialogLayout* FindDialogLayout(int id) {
    for (const DialogLayout& layout : kLayouts) {
        if (layout.id == id) return &layout;
    }
    return nullptr;
}

// Returns both layouts in declaration order, About first.
std::span<const DialogLayout> DialogLayouts() {
    return kLayouts;
}

}  // namespace vkt3
