/*
 * Sorts a raw SysEx message into a MessageKind by its header bytes, and names each kind. The
 * universal identity messages are told apart by the bytes at indices 3 and 4. Manufacturer
 * messages are told apart by the command byte at index 4, and for the read-memory command also by
 * the byte at index 5. Anything else, including short or non-SysEx input, is kOther.
 */
#include "emulator/message_kind.h"

#include "protocol/messages.h"

namespace vkt3 {

MessageKind ClassifyMessage(std::span<const std::uint8_t> message) {
    // Five bytes cover the indices 0 to 4 read below without a bounds check.
    if (message.size() < 5 || message[0] != kSysExStart) {
        return MessageKind::kOther;
    }
    // Universal identity messages are matched before the manufacturer check, and only the two
    // identity sub-IDs get their own kinds.
    if (message[1] == kUniversalNonRealTime && message[3] == kGeneralInformation) {
        switch (message[4]) {
            case kIdentityRequestSubId:
                return MessageKind::kIdentityRequest;
            case kIdentityReplySubId:
                return MessageKind::kIdentityReply;
            default:
                return MessageKind::kOther;
        }
    }
    if (message[1] != kManufacturerId) {
        return MessageKind::kOther;
    }
    switch (message[4]) {
        case kCommandAck:
            return MessageKind::kAck;
        case kCommandBeginUpdate:
            return MessageKind::kBeginUpdate;
        case kCommandWriteBlock:
            return MessageKind::kWriteBlock;
        case kCommandEndUpdate:
            return MessageKind::kEndUpdate;
        case kCommandDeviceRequest05:
            return MessageKind::kDeviceRequest05;
        case kCommandEraseRegion:
            return MessageKind::kEraseRegion;
        case kCommandReadMemory:
            // The read-memory command byte serves both the request and its data reply, so byte 5
            // decides which one; a message with no byte 5 is kOther.
            if (message.size() > 5 && message[5] == kReadMemorySubCode) {
                return MessageKind::kReadMemory;
            }
            if (message.size() > 5 && message[5] == kReadMemoryDataMarker) {
                return MessageKind::kReadMemoryData;
            }
            return MessageKind::kOther;
        default:
            return MessageKind::kOther;
    }
}

std::string_view MessageKindName(MessageKind kind) {
    switch (kind) {
        case MessageKind::kIdentityRequest:
            return "IdentityRequest";
        case MessageKind::kIdentityReply:
            return "IdentityReply";
        case MessageKind::kAck:
            return "Ack";
        case MessageKind::kBeginUpdate:
            return "BeginUpdate";
        case MessageKind::kWriteBlock:
            return "WriteBlock";
        case MessageKind::kEndUpdate:
            return "EndUpdate";
        case MessageKind::kDeviceRequest05:
            return "Request05";
        case MessageKind::kEraseRegion:
            return "EraseRegion";
        case MessageKind::kReadMemory:
            return "ReadMemory";
        case MessageKind::kReadMemoryData:
            return "ReadMemoryData";
        case MessageKind::kOther:
            break;
    }
    // kOther and any value outside the enum both print as "Other".
    return "Other";
}

}  // namespace vkt3
