// The septet codecs and the checksum on arbitrary bytes and lengths.
//
// Every buffer handed to a codec is a heap block of exactly the size the codec may touch, so
// a read or write one byte too far is caught. Checks:
// - packing the input and unpacking the result gives the input back, in septets only;
// - the input itself, taken as packed data of any length, unpacks to m - ceil(m / 8) bytes;
// - a count of 0 or less reads and writes nothing;
// - the number forms decode whatever arrives and encode back to the septets they came from;
// - the checksum register, appended little endian, leaves a register of 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/septets.h"

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;

Buffer Copy(const std::uint8_t* data, std::size_t count) {
    Buffer copy(new std::uint8_t[count]);
    if (count != 0) {
        std::memcpy(copy.get(), data, count);
    }
    return copy;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void RoundTrip(const std::uint8_t* data, std::int32_t count) {
    const Buffer source = Copy(data, static_cast<std::size_t>(count));
    const std::int32_t packedCount = vkt3::PackedLength(count);
    Check(packedCount == count + (count + 6) / 7);
    const Buffer packed(new std::uint8_t[static_cast<std::size_t>(packedCount)]);
    Check(vkt3::PackSeptets(packed.get(), source.get(), count) == packedCount);
    for (std::int32_t i = 0; i < packedCount; ++i) {
        Check((packed[i] & 0x80U) == 0);
    }
    const Buffer unpacked(new std::uint8_t[static_cast<std::size_t>(count)]);
    Check(vkt3::UnpackSeptets(unpacked.get(), packed.get(), packedCount) == count);
    Check(count == 0 || std::memcmp(unpacked.get(), source.get(), count) == 0);
}

void UnpackAsReceived(const std::uint8_t* data, std::int32_t packedCount) {
    const Buffer source = Copy(data, static_cast<std::size_t>(packedCount));
    const std::int32_t expected = packedCount - (packedCount + 7) / 8;
    const Buffer destination(new std::uint8_t[static_cast<std::size_t>(expected)]);
    Check(vkt3::UnpackSeptets(destination.get(), source.get(), packedCount) == expected);
    // Data bytes keep their low seven bits as received.
    for (std::int32_t i = 0; i < expected; ++i) {
        const std::int32_t at = i / 7 * 8 + 1 + i % 7;
        Check((destination[i] & 0x7FU) == (source[at] & 0x7FU));
    }
}

void NothingForNoCount(const std::uint8_t* data, std::int32_t count) {
    const Buffer empty(new std::uint8_t[0]);
    Check(vkt3::PackedLength(count) == 0);
    Check(vkt3::PackSeptets(empty.get(), data, count) == 0);
    Check(vkt3::UnpackSeptets(empty.get(), data, count) == 0);
}

void NumberForms(const std::uint8_t* data, std::size_t size) {
    std::uint8_t window[5] = {};
    std::memcpy(window, data, size < 5 ? size : 5);

    const Buffer five = Copy(window, 5);
    const std::uint32_t value32 = vkt3::DecodeSeptets32(five.get());
    const Buffer encoded32(new std::uint8_t[5]);
    vkt3::EncodeSeptets32(value32, encoded32.get());
    for (int k = 0; k < 5; ++k) {
        Check(encoded32[k] == (window[k] & (k < 4 ? 0x7FU : 0x0FU)));
    }

    const Buffer two = Copy(window, 2);
    const std::uint32_t value14 = vkt3::DecodeSeptets14(two.get());
    Check(value14 == window[0] + window[1] * 128U);
    if (((window[0] | window[1]) & 0x80U) == 0) {
        Check(value14 < 16384);
        const Buffer encoded14(new std::uint8_t[2]);
        vkt3::EncodeSeptets14(value14, encoded14.get());
        Check(encoded14[0] == window[0] && encoded14[1] == window[1]);
    }
}

void ChecksumResidue(const std::uint8_t* data, std::size_t size) {
    const Buffer source = Copy(data, size);
    const std::uint32_t crc = vkt3::Crc32(source.get(), static_cast<std::uint32_t>(size));
    std::uint32_t residue = crc;
    for (int k = 0; k < 4; ++k) {
        residue = vkt3::Crc32Update(residue, static_cast<std::uint8_t>(crc >> (8 * k)));
    }
    Check(residue == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1U << 20) {
        return 0;
    }
    const auto count = static_cast<std::int32_t>(size);
    RoundTrip(data, count);
    UnpackAsReceived(data, count);
    NothingForNoCount(data, -count);
    NumberForms(data, size);
    ChecksumResidue(data, size);
    return 0;
}
