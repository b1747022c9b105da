/*
 * Reads the firmware images from the executable's "BIN" resources in place, through FindResourceA,
 * LoadResource and LockResource, and reads an image's version tag from its trailer.
 */
#include "update/firmware_image.h"

#include "platform/executable_resources.h"
#include "resources/firmware_catalog.h"

namespace vkt3 {

std::optional<FirmwareImage> LocateImage(int imageId) {
    // Resource ids are 16-bit; a larger number must not alias a smaller one.
    if (imageId <= 0 || imageId > 0xFFFF) {
        return std::nullopt;
    }
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(imageId), "BIN");
    if (resource == nullptr) {
        return std::nullopt;
    }
    HGLOBAL loaded = LoadResource(nullptr, resource);
    // LockResource is only called on a loaded handle, and a failure at either step gives no
    // result.
    const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
    if (bytes == nullptr) {
        return std::nullopt;
    }
    return FirmwareImage{static_cast<const std::uint8_t*>(bytes),
                         static_cast<std::int32_t>(SizeofResource(nullptr, resource))};
}

std::string_view VersionTag(const FirmwareImage& image) {
    if (image.size < kTrailerSize) {
        return {};
    }
    // Points into the image rather than copying it, so the tag stays valid as long as the image
    // bytes do.
    return {reinterpret_cast<const char*>(image.bytes) + image.size - kVersionTagFromEnd,
            static_cast<std::size_t>(kVersionTagLength)};
}

}  // namespace vkt3
