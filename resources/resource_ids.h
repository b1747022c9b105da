// The ids of the updater's resources: window layouts, their controls, the texts of the string
// table, the icon and the firmware images. This is the one place where they are numbered; the
// program, its hosts and tools, the tests and the generated Windows resource script all take
// them from here.
//
// Every name ends in its kind: k<Name>LayoutId, k<Name>Id for a control, k<Name>CommandId for
// a menu command, k<Name>TextId, k<Name>IconId, k<Name>ImageId. The build reads the firmware
// image ids from this file as well (resources/CMakeLists.txt), and the page's tests and the
// Windows test scripts read every id, so each stays on a line of its own, in the form below.
//
// The buttons that end a dialog (Execute and OK, Exit) carry the platform's IDOK (1) and
// IDCANCEL (2): the framework ends a dialog on them, and Enter and Escape press them.
#pragma once

namespace vkt3 {

// Window layouts (dialog templates).
inline constexpr int kAboutLayoutId = 100;
inline constexpr int kUpdaterLayoutId = 103;

// Controls of the updater window.
inline constexpr int kExecuteId = 1;          // "Execute" button, IDOK
inline constexpr int kExitId = 2;             // "Exit" button, IDCANCEL
inline constexpr int kInputListId = 1000;     // MIDI In port list, never shown
inline constexpr int kOutputListId = 1001;    // MIDI Out port list, never shown
inline constexpr int kProgressId = 1002;      // progress bar
inline constexpr int kStatusLineId = 1003;    // status line
inline constexpr int kRescanId = 1004;        // "Rescan Device" button
inline constexpr int kBitmapId = 1005;        // picture
inline constexpr int kStepCounterId = 1006;   // step counter, "1/2"
inline constexpr int kVersionCheckId = 1007;  // "Version Check" button
inline constexpr int kDeviceStatusId = 1008;  // device status box

// Controls of the About box.
inline constexpr int kAboutOkId = 1;        // "OK" button, IDOK
inline constexpr int kVersionBoxId = 1003;  // the program's title and version

// Commands of the updater window.
// The About entry of the system menu; the system keeps the command's low four bits.
inline constexpr int kAboutBoxCommandId = 0x0010;
// Read-back verification of the device's flash: a command without a menu entry or control,
// sent by the programs that drive the window (vkt3-cli verify).
inline constexpr int kVerifyCommandId = 0x0020;

// Texts of the string table.
inline constexpr int kAboutMenuTextId = 101;  // the About command of the system menu
inline constexpr int kTimeout1TextId = 102;
inline constexpr int kTimeout2TextId = 103;
inline constexpr int kTimeout3TextId = 104;
inline constexpr int kIllegalDeviceTextId = 105;
inline constexpr int kSetUpdateModeTextId = 106;
inline constexpr int kTransferErrorTextId = 107;
inline constexpr int kUpdateCompletedTextId = 108;
inline constexpr int kInProgressTextId = 109;
inline constexpr int kCantOpenMidiInTextId = 110;
inline constexpr int kErrorCaptionTextId = 111;
inline constexpr int kProgramTitleTextId = 112;  // also the caption of warning boxes
inline constexpr int kCantOpenMidiOutTextId = 113;
inline constexpr int kErasingTextId = 114;
inline constexpr int kDataTransmitTextId = 115;  // a format: byte offset of the block, image size
inline constexpr int kTimeout4TextId = 117;
inline constexpr int kTimeout5TextId = 118;
inline constexpr int kTimeout6TextId = 119;
inline constexpr int kCloseOtherAppsTextId = 120;

// Icons.
inline constexpr int kAppIconId = 128;

// Firmware images ("BIN" resources), one per component of the device.
inline constexpr int kBootImageId = 142;
inline constexpr int kMainImageId = 143;  // the one image an update writes
inline constexpr int kUpdaterImageId = 144;
inline constexpr int kComponent2ImageId = 145;  // read but not reported
inline constexpr int kCpldImageId = 147;
inline constexpr int kDspImageId = 148;

}  // namespace vkt3
