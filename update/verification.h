// Read-back verification: the MAIN region read from the device in pieces and compared with the
// image the updater carries. Asked for on its own, or after an update's last block and before
// EndUpdate; never part of a plain update.
#pragma once

#include <cstdint>
#include <string>

#include "midi/midi_in.h"
#include "protocol/messages.h"

namespace vkt3 {

// Bytes asked for by one read at most; a device that refuses large reads is given smaller
// pieces.
inline constexpr std::int32_t kVerifyPieceSize = 2048;
// The largest piece whose reply fits the input port's receive buffer: 17 bytes of frame and
// the packed data (the device itself answers up to kMaxBlockLength bytes).
constexpr std::int32_t ReadReplyLength(std::int32_t n) {
    return WriteBlockLength(n) - 1;
}
inline constexpr std::int32_t kMaxVerifyPieceSize = [] {
    std::int32_t n = kMaxBlockLength;
    while (ReadReplyLength(n) > static_cast<std::int32_t>(CMidiIn::kBufferSize)) --n;
    return n;
}();
static_assert(kMaxVerifyPieceSize == 7153);

struct VerifyOptions {
    bool afterUpdate = false;  // read the region back before EndUpdate
    std::int32_t pieceSize = kVerifyPieceSize;
};

// What the last verification found.
struct VerifyOutcome {
    enum class State { kNotRun, kIdentical, kDiffers };
    State state = State::kNotRun;
    std::int32_t regionAddress = 0;
    std::int32_t regionSize = 0;
    std::int32_t pieces = 0;            // pieces of the region, as read
    std::int32_t differingPieces = 0;   // of those, the ones whose bytes differ from the image
    std::int32_t firstDifference = -1;  // flash address of the first differing byte
};

// The length of the next piece, at most pieceSize and never the length of the one before it:
// a read reply carries its length and not its address, and the device answers in order, so
// only the length tells the previous piece's late or doubled reply from this one's (on a
// stretch of equal bytes its data could not). Pieces of up to three bytes cannot always
// differ so.
std::int32_t NextPieceLength(std::int32_t remaining, std::int32_t pieceSize, std::int32_t previous);

// One line for the user: "the device holds the image" or where and how much it differs.
std::string DescribeVerifyOutcome(const VerifyOutcome& outcome);

}  // namespace vkt3
