#include "tools/vkt3_cli/image_export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/file_replace.h"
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
    const std::size_t size = static_cast<std::size_t>(image->size);
    const std::string_view tag = VersionTag(*image);
    if (path == "-") {
        std::fflush(out);
        if (!WriteAll(fileno(out), image->bytes, size)) {
            std::fprintf(err, "vkt3-cli: writing the image to standard output failed: %s\n",
                         std::strerror(errno));
            return kExitFailure;
        }
        return kExitSuccess;
    }
    std::string what;
    errno = 0;
    if (ReplaceFile(path, image->bytes, size, what) < 0) {
        std::fprintf(err, "vkt3-cli: %s: %s; nothing was changed.\n", what.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    std::fprintf(out, "Image %d (%d bytes, version %.*s) written to %s\n", imageId, image->size,
                 static_cast<int>(tag.size()), tag.data(), path.c_str());
    return kExitSuccess;
}

}  // namespace vkt3
