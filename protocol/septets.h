// Seven-bit number forms and the checksum used inside every SysEx message.
//
// Between F0 and F7 only bytes with bit 7 clear may travel, so addresses, lengths, data and
// checksums are carried in septet forms. All functions are pure: the caller supplies the
// output space (PackedLength(n) bytes for PackSeptets, m - ceil(m / 8) for UnpackSeptets).
#pragma once

#include <cstdint>

namespace vkt3 {

// CRC-32 with the reflected polynomial 0xEDB88320, start value 0xFFFFFFFF and no final
// inversion (the complement of the common CRC-32).
std::uint32_t Crc32Update(std::uint32_t crc, std::uint8_t byte);
std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t count);

// Packed form: groups of up to seven bytes, each led by a head byte that holds bit 7 of the
// group's bytes (bit 6 for the first byte, down to bit 0 for the seventh).
std::int32_t PackedLength(std::int32_t count);
std::int32_t PackSeptets(std::uint8_t* destination, const std::uint8_t* source, std::int32_t count);
std::int32_t UnpackSeptets(std::uint8_t* destination, const std::uint8_t* source,
                           std::int32_t packedCount);

// Five septets for 32 bits and two septets for 14 bits, least significant first.
void EncodeSeptets32(std::uint32_t value, std::uint8_t* destination);
std::uint32_t DecodeSeptets32(const std::uint8_t* source);
void EncodeSeptets14(std::uint32_t value, std::uint8_t* destination);
std::uint32_t DecodeSeptets14(const std::uint8_t* source);

}  // namespace vkt3
