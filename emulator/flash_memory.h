// The device's 4 MiB of NOR flash. Erase works on whole 4096-byte sectors and sets them to
// 0xFF; programming can only clear bits (new = old AND data), so programming over flash that
// was not erased leaves a mix of old and new bits, as on a real chip.
//
// Not thread-safe: the device serialises every access.
#pragma once

#include <cstdint>
#include <vector>

namespace vkt3 {

inline constexpr std::int32_t kFlashSize = 0x400000;
inline constexpr std::int32_t kFlashSectorSize = 4096;

class CFlashMemory {
  public:
    // Starts fully erased.
    CFlashMemory();

    // True when [address, address + count) lies inside the flash (count 0 included).
    static bool InRange(std::int64_t address, std::int64_t count);
    static bool SectorAligned(std::int64_t address, std::int64_t size);

    // 0, or -1 (nothing erased) for a range outside the flash or not sector-aligned.
    int Erase(std::int32_t address, std::int32_t size);
    // new = old AND data. 0, or -1 (nothing programmed) for a range outside the flash.
    int Program(std::int32_t address, const std::uint8_t* data, std::int32_t count);
    // Puts bytes in place as they are, the way the factory fills a chip. 0 or -1 as Program.
    int Load(std::int32_t address, const std::uint8_t* data, std::int32_t count);
    // 0, or -1 (nothing copied) for a range outside the flash.
    int Read(std::int32_t address, std::uint8_t* destination, std::int32_t count) const;

    // Offset of the first byte of [address, address + count) that differs from data; -1 when
    // all are equal, -2 for a range outside the flash.
    std::int32_t FirstDifference(std::int32_t address, const std::uint8_t* data,
                                 std::int32_t count) const;

  private:
    std::vector<std::uint8_t> bytes;
};

}  // namespace vkt3
