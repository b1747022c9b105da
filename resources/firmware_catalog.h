// The firmware images that travel inside the updater: their ids, sizes and version tags, and
// the 48-byte trailer that closes each of them. Shared by the build-time image tool, the
// image lookup and the emulated device.
#pragma once

#include <cstdint>
#include <string_view>

#include "resources/resource_ids.h"

namespace vkt3 {

struct FirmwareImageInfo {
    int imageId;
    std::int32_t size;
    std::string_view versionTag;
};

inline constexpr FirmwareImageInfo kFirmwareCatalog[] = {
    {kBootImageId, 0x20000, "1.00"},     {kMainImageId, 0x100000, "1.21"},
    {kUpdaterImageId, 0x100000, "1.00"}, {kComponent2ImageId, 0x20000, "1.00"},
    {kCpldImageId, 0x25000, "1.00"},     {kDspImageId, 0x9B000, "1.00"},
};

// Trailer layout, offsets counted back from the end of the image.
inline constexpr std::int32_t kTrailerSize = 48;
inline constexpr std::int32_t kVersionTagFromEnd = 32;
inline constexpr std::int32_t kVersionTagLength = 4;
inline constexpr std::int32_t kSignatureFromEnd = 16;
inline constexpr std::string_view kImageSignature = "Kavo Instruments";

}  // namespace vkt3
