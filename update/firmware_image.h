// Access to the firmware images that travel inside the updater.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vkt3 {

// One image, read in place: valid and unchanged for the life of the process.
struct FirmwareImage {
    const std::uint8_t* bytes;
    std::int32_t size;
};

// Finds the "BIN" resource with this integer id; no result when there is none (146, say).
std::optional<FirmwareImage> LocateImage(int imageId);

// The four-character version tag at size - 32. Empty for an image too short for a trailer.
std::string_view VersionTag(const FirmwareImage& image);

}  // namespace vkt3
