#include "tools/vkt3_cli/image_export.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/vkt3_cli/exit_codes.h"
#include "update/component_table.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

// "142, 143, 144, 145, 147 and 148": the images the updater carries, one per component.
std::string KnownImages() {
    std::vector<int> ids;
    for (const ComponentRow& row : ComponentTable) {
        if (LocateImage(row.imageId)) ids.push_back(row.imageId);
    }
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
        text += std::to_string(ids[i]);
    }
    return text;
}

}  // namespace

int ExportImage(int imageId, const std::string& path, std::FILE* out, std::FILE* err) {
    const std::optional<FirmwareImage> image = LocateImage(imageId);
    if (!image) {
        std::fprintf(err, "vkt3-cli: there is no firmware image %d; the updater carries %s.\n",
                     imageId, KnownImages().c_str());
        return kExitFailure;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(err, "vkt3-cli: cannot open %s for writing: %s\n", path.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    const std::size_t size = static_cast<std::size_t>(image->size);
    errno = 0;
    bool written = std::fwrite(image->bytes, 1, size, file) == size;
    written = std::fflush(file) == 0 && written;
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(err, "vkt3-cli: writing %s failed: %s; the file is incomplete\n", path.c_str(),
                     std::strerror(writeError != 0 ? writeError : errno));
        return kExitFailure;
    }
    const std::string_view tag = VersionTag(*image);
    std::fprintf(out, "Image %d (%d bytes, version %.*s) written to %s\n", imageId, image->size,
                 static_cast<int>(tag.size()), tag.data(), path.c_str());
    return kExitSuccess;
}

}  // namespace vkt3
