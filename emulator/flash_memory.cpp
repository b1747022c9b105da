/*
 * Holds a flat byte image of the flash and carries out erase, program, load, read and compare on
 * it. Every operation first checks its range with InRange, and returns -1 (-2 for FirstDifference)
 * without touching anything when the range falls outside.
 */
#include "emulator/flash_memory.h"

#include <algorithm>
#include <cstring>

namespace vkt3 {

// A new flash is all 0xFF, the erased state.
CFlashMemory::CFlashMemory() : bytes(static_cast<std::size_t>(kFlashSize), 0xFF) {}

bool CFlashMemory::InRange(std::int64_t address, std::int64_t count) {
    // Working in 64 bits means address + count cannot overflow for any pair of int32 values.
    return address >= 0 && count >= 0 && address + count <= kFlashSize;
}

bool CFlashMemory::SectorAligned(std::int64_t address, std::int64_t size) {
    return address % kFlashSectorSize == 0 && size % kFlashSectorSize == 0;
}

int CFlashMemory::Erase(std::int32_t address, std::int32_t size) {
    // The range is checked before alignment, so a negative address is refused here and never
    // reaches the modulo.
    if (!InRange(address, size) || !SectorAligned(address, size)) {
        return -1;
    }
    std::fill_n(bytes.begin() + address, size, std::uint8_t{0xFF});
    return 0;
}

int CFlashMemory::Program(std::int32_t address, const std::uint8_t* data, std::int32_t count) {
    if (!InRange(address, count)) {
        return -1;
    }
    std::uint8_t* cell = bytes.data() + address;
    for (std::int32_t i = 0; i < count; ++i) {
        // AND can only clear bits: programming 0x0F over 0xF0 leaves 0x00 unless the sector is
        // erased first.
        cell[i] &= data[i];
    }
    return 0;
}

int CFlashMemory::Load(std::int32_t address, const std::uint8_t* data, std::int32_t count) {
    if (!InRange(address, count)) {
        return -1;
    }
    // A zero count skips memcpy, so a null data pointer with no bytes is never passed to it.
    if (count > 0) {
        std::memcpy(bytes.data() + address, data, static_cast<std::size_t>(count));
    }
    return 0;
}

int CFlashMemory::Read(std::int32_t address, std::uint8_t* destination, std::int32_t count) const {
    if (!InRange(address, count)) {
        return -1;
    }
    if (count > 0) {
        std::memcpy(destination, bytes.data() + address, static_cast<std::size_t>(count));
    }
    return 0;
}

std::int32_t CFlashMemory::FirstDifference(std::int32_t address, const std::uint8_t* data,
                                           std::int32_t count) const {
    if (!InRange(address, count)) {
        return -2;
    }
    const std::uint8_t* cell = bytes.data() + address;
    const auto mismatch = std::mismatch(cell, cell + count, data);
    // Gives an offset from address, not an absolute address; for example, bytes equal up to the
    // third give 2.
    return mismatch.first == cell + count ? -1 : static_cast<std::int32_t>(mismatch.first - cell);
}

}  // namespace vkt3
