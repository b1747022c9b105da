// Names the SysEx messages that travel between the updater and the device, by their bytes
// alone, so that logs can be counted and filtered. The model byte is not looked at.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vkt3 {

enum class MessageKind : std::uint8_t {
    kIdentityRequest,  // F0 7E xx 06 01 F7, from either side
    kIdentityReply,    // F0 7E xx 06 02 ..., from either side
    kAck,              // command 0x00, from either side
    kBeginUpdate,      // command 0x01 (host request, or the device's own)
    kWriteBlock,       // command 0x02
    kEndUpdate,        // command 0x04
    kDeviceRequest05,  // command 0x05
    kEraseRegion,      // command 0x0A
    kReadMemory,       // command 0x60, sub-code 0x30
    kReadMemoryData,   // command 0x60, marker 0x04
    kOther,
};

MessageKind ClassifyMessage(std::span<const std::uint8_t> message);
std::string_view MessageKindName(MessageKind kind);

}  // namespace vkt3
