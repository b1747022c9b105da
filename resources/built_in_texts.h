// The updater's texts that are built in code rather than loaded from the string table: what
// discovery found, the window's title, the version report's caption and the boxes that the
// string table has no text for. Every face shows them as they are written here; the Windows
// resources do not carry them.
#pragma once

namespace vkt3 {

// The device status box after discovery.
inline constexpr const char* kDeviceFoundText = "Device found. \r\nReady for update.";
inline constexpr const char* kMultipleDevicesText =
    "Multiple devices found. \r\nConnect only one device.";
inline constexpr const char* kNoDeviceText = "No device found.";

// The window's title in instance slot 1, and the About box's version line in every slot;
// the title in slot n from 2 on is followed by " (n)".
inline constexpr const char* kInstanceTitleText = "KAVO VKT-3 System v1.21 Updater";

// The caption of the version report.
inline constexpr const char* kVersionInformationText = "Version Information";

// When the receive thread or a worker cannot be started.
inline constexpr const char* kThreadStartFailedText =
    "The updater could not start a thread of its own.";

// When every instance slot is held; %d is the number of slots.
inline constexpr const char* kTooManyInstancesText =
    "It is forbidden to launch more than %d instance of this application.";

}  // namespace vkt3
