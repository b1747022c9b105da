#include "platform/midi/input_parser.h"

namespace vkt3 {

namespace {

constexpr std::uint8_t kStartOfExclusive = 0xF0;
constexpr std::uint8_t kEndOfExclusive = 0xF7;
constexpr std::uint8_t kFirstRealTime = 0xF8;

// Data bytes that follow a status byte; undefined system common statuses take none and make
// no message.
std::uint8_t DataBytesAfter(std::uint8_t status) {
    if (status < 0xF0) {
        const std::uint8_t kind = status & 0xF0;
        return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
    }
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

bool CMidiInputParser::Feed(std::uint8_t byte, DWORD& shortMessage) {
    if (byte >= kFirstRealTime) {
        // Real-time bytes may come anywhere and interrupt nothing.
        shortMessage = byte;
        return true;
    }
    if (byte < 0x80) {
        if (inSysEx) {
            sysEx.push_back(byte);
            return false;
        }
        if (status == 0 || dataCount >= dataWanted) {
            return false;  // belongs to no message
        }
        data[dataCount++] = byte;
        return ShortMessageDone(shortMessage);
    }
    if (inSysEx) {
        inSysEx = false;
        sysEx.push_back(byte == kEndOfExclusive ? kEndOfExclusive : kCut);
        if (byte == kEndOfExclusive) {
            return false;
        }
    }
    status = 0;
    dataCount = 0;
    if (byte == kStartOfExclusive) {
        inSysEx = true;
        sysEx.push_back(byte);
        return false;
    }
    if (byte == kEndOfExclusive || (byte > 0xF0 && DataBytesAfter(byte) == 0 && byte != 0xF6)) {
        return false;  // a stray end, or an undefined system common status
    }
    status = byte;
    dataWanted = DataBytesAfter(byte);
    return ShortMessageDone(shortMessage);
}

bool CMidiInputParser::ShortMessageDone(DWORD& shortMessage) {
    if (dataCount < dataWanted) {
        return false;
    }
    shortMessage = status;
    for (std::uint8_t i = 0; i < dataCount; ++i) {
        shortMessage |= static_cast<DWORD>(data[i]) << (8 * (i + 1));
    }
    dataCount = 0;
    if (status >= 0xF0) {
        status = 0;  // system common messages have no running status
    }
    return true;
}

int CMidiInputParser::TakeSysEx() {
    const int item = sysEx.front();
    sysEx.pop_front();
    return item;
}

void CMidiInputParser::Clear() {
    sysEx.clear();
    inSysEx = false;
    status = 0;
    dataCount = 0;
}

}  // namespace vkt3
