// The firmware images that travel inside the updater: their ids, sizes and version tags, and
// the 48-byte trailer that closes each of them. Shared by the build-time image tool, the
// image lookup and the emulated device.
#pragma once

#include <cstdint>
#include <string_view>

namespace vkt3 {

struct FirmwareImageInfo {
    int imageId;
    std::int32_t size;
    std::string_view versionTag;
};

inline constexpr FirmwareImageInfo kFirmwareCatalog[] = {
    {142, 0x20000, "1.00"},   // BOOT
    {143, 0x100000, "1.21"},  // MAIN, the one image the update writes
    {144, 0x100000, "1.00"},  // UPDATER
    {145, 0x20000, "1.00"},   // component 2, read but not reported
    {147, 0x25000, "1.00"},   // CPLD
    {148, 0x9B000, "1.00"},   // DSP
};

// Trailer layout, offsets counted back from the end of the image.
inline constexpr std::int32_t kTrailerSize = 48;
inline constexpr std::int32_t kVersionTagFromEnd = 32;
inline constexpr std::int32_t kVersionTagLength = 4;
inline constexpr std::int32_t kSignatureFromEnd = 16;
inline constexpr std::string_view kImageSignature = "Kavo Instruments";

}  // namespace vkt3
