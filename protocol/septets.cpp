/*
 * Implements the septet codecs and the checksum as pure functions over buffers that the caller
 * supplies. The CRC table is computed at compile time. Packing moves bit 7 of each byte into a
 * head byte for each group of up to seven. The fixed-width encoders split a number into seven-bit
 * pieces, least significant first.
 */
#include "protocol/septets.h"

#include <array>

namespace vkt3 {
namespace {

// Entry i is byte i shifted through eight steps, with the polynomial xored in whenever the bit
// shifted out is 1. This lets Crc32Update handle a whole byte with one lookup.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1U) != 0 ? (value >> 1) ^ 0xEDB88320U : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, std::uint8_t byte) {
    return (crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFFU];
}

std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t count) {
    // With a count of zero, the start value 0xFFFFFFFF is returned unchanged.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::uint32_t i = 0; i < count; ++i) {
        crc = Crc32Update(crc, data[i]);
    }
    return crc;
}

std::int32_t PackedLength(std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    // Each full group of seven costs eight bytes, and a partial group costs its length plus a
    // head: 10 bytes give 8 + 4 = 12.
    const std::int32_t rest = count % 7;
    return count / 7 * 8 + (rest == 0 ? 0 : rest + 1);
}

std::int32_t PackSeptets(std::uint8_t* destination, const std::uint8_t* source,
                         std::int32_t count) {
    std::int32_t written = 0;
    for (std::int32_t start = 0; start < count; start += 7) {
        const std::int32_t groupLength = count - start < 7 ? count - start : 7;
        // The head slot is reserved at the group's start and written after the loop, once all its
        // bits are known. For example, a third byte 0x9A sets head bit 0x10 and travels as 0x1A.
        std::uint8_t* head = destination + written;
        std::uint8_t headByte = 0;
        std::uint8_t mask = 0x40;
        for (std::int32_t i = 0; i < groupLength; ++i) {
            const std::uint8_t byte = source[start + i];
            if ((byte & 0x80U) != 0) {
                headByte |= mask;
            }
            head[1 + i] = byte & 0x7FU;
            mask >>= 1;
        }
        *head = headByte;
        written += groupLength + 1;
    }
    return written;
}

std::int32_t UnpackSeptets(std::uint8_t* destination, const std::uint8_t* source,
                           std::int32_t packedCount) {
    std::int32_t written = 0;
    for (std::int32_t start = 0; start < packedCount; start += 8) {
        // A group's data length is what follows its head, up to seven bytes. For 12 packed bytes
        // the groups give 7 and 3, 10 bytes in all; a trailing lone head byte gives none.
        const std::int32_t rest = packedCount - start - 1;
        const std::int32_t groupLength = rest < 7 ? rest : 7;
        const std::uint8_t headByte = source[start];
        std::uint8_t mask = 0x40;
        for (std::int32_t i = 0; i < groupLength; ++i) {
            const std::uint8_t high = (headByte & mask) != 0 ? 0x80U : 0x00U;
            destination[written + i] = static_cast<std::uint8_t>(source[start + 1 + i] | high);
            mask >>= 1;
        }
        written += groupLength;
    }
    return written;
}

void EncodeSeptets32(std::uint32_t value, std::uint8_t* destination) {
    for (int k = 0; k < 4; ++k) {
        destination[k] = static_cast<std::uint8_t>((value >> (7 * k)) & 0x7FU);
    }
    // The fifth septet carries only the top four bits, so it is at most 15. For example, 300
    // encodes as 2C 02 00 00 00.
    destination[4] = static_cast<std::uint8_t>(value >> 28);
}

std::uint32_t DecodeSeptets32(const std::uint8_t* source) {
    // The last septet is masked to four bits, matching the encoder.
    return (source[0] & 0x7FU) | (source[1] & 0x7FU) << 7 | (source[2] & 0x7FU) << 14 |
           (source[3] & 0x7FU) << 21 | (source[4] & 0x0FU) << 28;
}

void EncodeSeptets14(std::uint32_t value, std::uint8_t* destination) {
    destination[0] = static_cast<std::uint8_t>(value & 0x7FU);
    // Bits above 13 are dropped, so 16384 encodes as 00 00.
    destination[1] = static_cast<std::uint8_t>((value >> 7) & 0x7FU);
}

std::uint32_t DecodeSeptets14(const std::uint8_t* source) {
    // The bytes are not masked before they are combined; 2C 02 gives 44 + 2 × 128 = 300.
    return source[0] + source[1] * 128U;
}

}  // namespace vkt3
