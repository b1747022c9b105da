/*
 * Tests CRC-32 and the 7-bit packing. PackSeptets puts each group of up to seven bytes behind a
 * head byte that holds their top bits, UnpackSeptets reverses that, and PackedLength gives the
 * packed size. EncodeSeptets32 and EncodeSeptets14 spread a value over five or two 7-bit bytes,
 * low bits first, and the Decode calls read them back.
 */
#include "protocol/septets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vkt3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Crc32, MatchesTheCatalogueCheckValues) {
    // The register starts at 0xFFFFFFFF and is returned without a final inversion, so empty input
    // gives that start value back.
    EXPECT_EQ(Crc32(nullptr, 0), 0xFFFFFFFFu);
    const std::string digits = "123456789";
    EXPECT_EQ(Crc32(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x340BC6D9u);
    const Bytes allOnes(4, 0xFF);
    EXPECT_EQ(Crc32(allOnes.data(), 4), 0u);
    // Byte by byte through Crc32Update gives the same register.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : digits) crc = Crc32Update(crc, static_cast<std::uint8_t>(c));
    EXPECT_EQ(crc, 0x340BC6D9u);
}

TEST(PackSeptets, WorkedExamples) {
    struct Case {
        Bytes input;
        Bytes packed;
    };
    const Case cases[] = {
        {{0x81, 0x02, 0xFF}, {0x50, 0x01, 0x02, 0x7F}},
        {{0x80, 0, 0, 0, 0, 0, 0x01}, {0x40, 0, 0, 0, 0, 0, 0, 0x01}},
        {Bytes(8, 0xFF), {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x40, 0x7F}},
    };
    for (const Case& c : cases) {
        // Four 0xEE guard bytes after the packed length show any write past it.
        Bytes out(c.packed.size() + 4, 0xEE);
        const auto n = PackSeptets(out.data(), c.input.data(), static_cast<int>(c.input.size()));
        ASSERT_EQ(n, static_cast<int>(c.packed.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.packed);
        EXPECT_EQ(out[static_cast<std::size_t>(n)], 0xEE) << "wrote past its packed length";
    }
    Bytes unpacked(8, 0);
    EXPECT_EQ(UnpackSeptets(unpacked.data(), Bytes{0x50, 0x01, 0x02, 0x7F}.data(), 4), 3);
    EXPECT_EQ(Bytes(unpacked.begin(), unpacked.begin() + 3), (Bytes{0x81, 0x02, 0xFF}));
}

TEST(PackSeptets, PackedLengthTable) {
    const std::pair<int, int> cases[] = {{0, 0}, {1, 2}, {4, 5},       {6, 7},  {7, 8},
                                         {8, 10}, {2048, 2341}, {-3, 0}, {16383, 18724}};
    for (auto [n, expected] : cases) EXPECT_EQ(PackedLength(n), expected) << n;
}

TEST(PackSeptets, RoundTripsEveryLengthAndClearsBit7) {
    for (int n = 0; n <= 64; ++n) {
        Bytes data(static_cast<std::size_t>(n));
        // Every third byte gets bit 7 set so the head bytes carry real bits; lengths 0 to 64 cross
        // many group edges.
        for (int i = 0; i < n; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 37 + 0x80 * (i % 3 == 0));
        Bytes packed(static_cast<std::size_t>(PackedLength(n)) + 1);
        ASSERT_EQ(PackSeptets(packed.data(), data.data(), n), PackedLength(n));
        for (int i = 0; i < PackedLength(n); ++i) EXPECT_EQ(packed[static_cast<std::size_t>(i)] & 0x80, 0) << n;
        Bytes back(static_cast<std::size_t>(n) + 1);
        ASSERT_EQ(UnpackSeptets(back.data(), packed.data(), PackedLength(n)), n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data) << n;
    }
    // A group whose head byte is 0 unpacks to its data bytes unchanged.
    const Bytes plain{0x00, 0x11, 0x22, 0x33};
    Bytes out(3);
    EXPECT_EQ(UnpackSeptets(out.data(), plain.data(), 4), 3);
    EXPECT_EQ(out, (Bytes{0x11, 0x22, 0x33}));
}

TEST(Septets32And14, WorkedExamplesAndLimits) {
    const std::pair<std::uint32_t, Bytes> cases[] = {
        {0x12345678u, {0x78, 0x2C, 0x51, 0x11, 0x01}},
        {0xFFFFFFFFu, {0x7F, 0x7F, 0x7F, 0x7F, 0x0F}},
        {0x140000u, {0x00, 0x00, 0x50, 0x00, 0x00}},
    };
    for (const auto& [value, encoded] : cases) {
        Bytes out(5);
        EncodeSeptets32(value, out.data());
        EXPECT_EQ(out, encoded);
        EXPECT_EQ(DecodeSeptets32(encoded.data()), value);
    }
    const Bytes allHigh(5, 0x7F);
    EXPECT_EQ(DecodeSeptets32(allHigh.data()), 0xFFFFFFFFu);
    // Only the low seven bits of each byte count, and only four bits of the last byte: 0x7F | 1 <<
    // 28.
    const Bytes noisy{0xFF, 0x80, 0x80, 0x80, 0xF1};
    EXPECT_EQ(DecodeSeptets32(noisy.data()), 0x1000007Fu) << "bit 7 and the top of byte 4 are ignored";

    Bytes two(2);
    EncodeSeptets14(2048, two.data());
    // 2048 >> 7 = 16, so the low byte is 0 and the high byte 0x10.
    EXPECT_EQ(two, (Bytes{0x00, 0x10}));
    EncodeSeptets14(16383, two.data());
    EXPECT_EQ(two, (Bytes{0x7F, 0x7F}));
    EXPECT_EQ(DecodeSeptets14(two.data()), 16383u);
}

}  // namespace
}  // namespace vkt3
