// The updater's window layouts: every dialog with its controls, as data. The window framework
// builds its windows from these tables, and generators for other toolkits read the same ones,
// so a position or a style is written down once, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vkt3 {

// Style words as the Windows dialog templates use them, so that a template can be written out
// bit for bit.
namespace style {
// Window styles.
constexpr std::uint32_t kPopup = 0x80000000u;
constexpr std::uint32_t kChild = 0x40000000u;
constexpr std::uint32_t kVisible = 0x10000000u;
constexpr std::uint32_t kCaption = 0x00C00000u;
constexpr std::uint32_t kBorder = 0x00800000u;
constexpr std::uint32_t kVScroll = 0x00200000u;
constexpr std::uint32_t kSysMenu = 0x00080000u;
constexpr std::uint32_t kGroup = 0x00020000u;
constexpr std::uint32_t kTabStop = 0x00010000u;
// Dialog styles.
constexpr std::uint32_t kModalFrame = 0x00000080u;
constexpr std::uint32_t kSetFont = 0x00000040u;
// Extended window style: the window has a taskbar button.
constexpr std::uint32_t kExAppWindow = 0x00040000u;
// Button styles.
constexpr std::uint32_t kPushButton = 0x00000000u;
constexpr std::uint32_t kDefPushButton = 0x00000001u;
// Combo box styles.
constexpr std::uint32_t kDropDownList = 0x00000003u;
// Edit styles.
constexpr std::uint32_t kMultiLine = 0x00000004u;
constexpr std::uint32_t kAutoHScroll = 0x00000080u;
constexpr std::uint32_t kReadOnly = 0x00000800u;
constexpr std::uint32_t kWantReturn = 0x00001000u;
// Static styles.
constexpr std::uint32_t kStaticLeft = 0x00000000u;
constexpr std::uint32_t kStaticIcon = 0x00000003u;
constexpr std::uint32_t kStaticBitmap = 0x0000000Eu;
}  // namespace style

enum class ControlKind {
    kButton,       // push button
    kComboBox,     // drop-down list
    kProgressBar,  // progress bar
    kEdit,         // edit box
    kPicture,      // static picture (bitmap or icon)
    kText,         // static text
};

// Controls that carry no id of their own.
constexpr int kNoControlId = -1;

struct ControlLayout {
    int id;
    ControlKind kind;
    const char* text;  // "" when the layout gives none
    int imageId;       // resource id of the picture; 0 for none
    int x;             // position and size in dialog units
    int y;
    int width;
    int height;
    std::uint32_t style;  // full style word, child and visibility bits included
};

struct DialogLayout {
    int id;
    const char* caption;  // "" for none: the program sets the title itself
    int width;            // dialog units
    int height;
    std::uint32_t style;
    std::uint32_t exStyle;
    const char* fontName;
    int fontPoints;
    int defaultButtonId;                      // what the Enter key presses
    std::span<const ControlLayout> controls;  // layout order, which is also the tab order
};

// The layout of a dialog by id; null for an unknown id.
const DialogLayout* FindDialogLayout(int id);

// Every layout, for generators.
std::span<const DialogLayout> DialogLayouts();

}  // namespace vkt3
