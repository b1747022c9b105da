// The status byte of the emulated device's Ack. 0 and 11 are the ones the updater knows by
// meaning; the rest are the device's own reasons for refusing a request. All are SysEx data
// bytes (below 128), and none is 255, which the updater keeps for a cancelled run.
#pragma once

#include <cstdint>

namespace vkt3 {

enum DeviceStatus : std::uint8_t {
    kStatusOk = 0x00,
    kStatusNotInUpdateMode = 0x0B,  // not in update mode, or erase/write before BeginUpdate
    kStatusMalformed = 0x21,        // wrong length, no F7 at the end, bit 7 set, bad field
    kStatusBadChecksum = 0x22,      // WriteBlock data does not match its checksum
    kStatusOutOfRange = 0x23,       // address range not inside the flash
    kStatusNotAligned = 0x24,       // erase range not on 4096-byte sector boundaries
    kStatusInjectedError = 0x30,    // default status of an injected error reply
};

}  // namespace vkt3
