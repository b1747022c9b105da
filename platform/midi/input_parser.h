// Reads the bytes an input port receives as MIDI 1.0 defines the stream, and keeps apart what
// goes into the host's long buffers from what does not:
// - System Exclusive runs from F0 to F7. A real-time byte (F8 to FF) inside it is taken out
//   and the message goes on; any other status byte ends it there (what came so far is one
//   piece without an F7) and is read as the start of its own message.
// - Channel messages (80 to EF, with running status), system common messages (F1 to F6) and
//   real-time bytes are short messages: they never enter a long buffer.
// - Data bytes that belong to no message, and an F7 outside a SysEx, are dropped.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/mmsystem_api.h"

namespace vkt3 {

class CMidiInputParser {
  public:
    // In the SysEx queue: a message ended here without its F7.
    static constexpr int kCut = 0x100;

    // Reads one byte. SysEx bytes queue up for TakeSysEx. True when the byte completes a short
    // message, which is then in `shortMessage` as MIM_DATA packs it (status, first data byte
    // << 8, second << 16).
    bool Feed(std::uint8_t byte, DWORD& shortMessage);

    bool HasSysEx() const { return !sysEx.empty(); }
    // The oldest queued SysEx byte, or kCut; call only when HasSysEx().
    int TakeSysEx();

    // Forgets the message under way and every queued byte (a stop or reset of the port).
    void Clear();

  private:
    bool ShortMessageDone(DWORD& shortMessage);

    std::deque<std::uint16_t> sysEx;
    bool inSysEx = false;
    std::uint8_t status = 0;  // of the short message being read; a channel status stays (running)
    std::uint8_t dataWanted = 0;
    std::uint8_t dataCount = 0;
    std::uint8_t data[2] = {0, 0};
};

}  // namespace vkt3
