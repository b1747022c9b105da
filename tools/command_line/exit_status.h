// The exit status of vkt3-cli and vkt3-emulator: one code per kind of outcome, so that a
// script can tell a missing device from a device that refused the update.
#pragma once

namespace vkt3 {

enum ExitCode : int {
    kExitSuccess = 0,          // "Version update completed." or the version report
    kExitFailure = 1,          // anything not listed below
    kExitNoDevice = 2,         // not found, buttons disabled, or a port would not open
    kExitTimeout = 3,          // "Time out error(n)"
    kExitDeviceError = 4,      // "Transfer error occurred."
    kExitWrongDevice = 5,      // "Illegal device connected."
    kExitNotInUpdateMode = 6,  // "Please set the Version update mode."
    kExitNoInstanceSlot = 7,   // twenty copies run already
    kExitDeclined = 8,         // the user answered no to a reinstall or downgrade
    kExitVerifyFailed = 9,     // the flash read back differs from the image
    kExitUsage = 64,           // the command line was not understood
    kExitInterrupted = 130,    // SIGINT; the window was closed as with "Exit"
    kExitTerminated = 143,     // SIGTERM; likewise
};

}  // namespace vkt3
