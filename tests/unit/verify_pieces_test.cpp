// How a read-back cuts a region into pieces: the pieces cover it exactly, none is longer than
// asked, and no two in a row have the same length (a read reply says only how long it is).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "update/verification.h"

namespace vkt3 {
namespace {

struct PieceCase {
    std::int32_t regionSize;
    std::int32_t pieceSize;
};

std::vector<std::int32_t> Pieces(const PieceCase& c) {
    std::vector<std::int32_t> lengths;
    std::int32_t length = 0;
    for (std::int32_t offset = 0; offset < c.regionSize && lengths.size() < 1u << 21;
         offset += length) {
        length = NextPieceLength(c.regionSize - offset, c.pieceSize, length);
        lengths.push_back(length);
    }
    return lengths;
}

TEST(VerifyPiecesTest, CoverTheRegionWithNoTwoEqualLengthsInARow) {
    const PieceCase cases[] = {
        {0x100000, 2048},  // MAIN, the default pieces
        {0x100000, 1000},
        {0x100000, 7153},            // the largest piece
        {2048 + 2047 + 2047, 2048},  // the last piece as long as the one before it
        {100, 2048},
        {10, 4},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.regionSize << " in pieces of " << c.pieceSize);
        const std::vector<std::int32_t> lengths = Pieces(c);
        std::int64_t covered = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            ASSERT_GE(lengths[i], 1);
            ASSERT_LE(lengths[i], c.pieceSize);
            if (i > 0) {
                ASSERT_NE(lengths[i], lengths[i - 1]) << "piece " << i;
            }
            covered += lengths[i];
        }
        EXPECT_EQ(covered, c.regionSize);
    }
}

TEST(VerifyPiecesTest, OneBytePiecesStillCoverTheRegion) {
    EXPECT_EQ(Pieces({5, 1}), (std::vector<std::int32_t>{1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace vkt3
