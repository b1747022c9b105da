/*
 * Looks up a carried firmware image by its id and writes its bytes either straight to an output
 * stream's descriptor or through ReplaceFile to a named file. Each outcome is reported on the
 * given streams and mapped to one of vkt3-cli's exit codes.
 */
#include "tools/vkt3_cli/image_export.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/vkt3_cli/cli_options.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/file_replace.h"
#include "update/component_table.h"
#include "update/firmware_image.h"

namespace vkt3 {

int ExportImage(int imageId, const std::string& path, std::FILE* out, std::FILE* err) {
    const std::optional<FirmwareImage> image = LocateImage(imageId);
    // An id the updater does not carry is a usage error, and the message lists the ids it does
    // carry.
    if (!image) {
        std::fprintf(err, "vkt3-cli: there is no firmware image %d; the updater carries %s.\n",
                     imageId, CarriedImageIds().c_str());
        return kExitUsage;
    }
    const std::size_t size = static_cast<std::size_t>(image->size);
    const std::string_view tag = VersionTag(*image);
    if (path == "-") {
        // Flushing first keeps any text stdio has buffered on `out` ahead of the raw bytes written
        // to its descriptor.
        std::fflush(out);
        if (!WriteAll(fileno(out), image->bytes, size)) {
            std::fprintf(err, "vkt3-cli: writing the image to standard output failed: %s\n",
                         std::strerror(errno));
            return kExitFailure;
        }
        return kExitSuccess;
    }
    std::string what;
    // Cleared so that a step failing without setting errno does not report a stale error left by
    // an earlier call.
    errno = 0;
    if (ReplaceFile(path, image->bytes, size, what) < 0) {
        std::fprintf(err, "vkt3-cli: %s: %s; nothing was changed.\n", what.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    // Only a file gets this line; the "-" case returns above without printing anything more.
    std::fprintf(out, "Image %d (%d bytes, version %.*s) written to %s\n", imageId, image->size,
                 static_cast<int>(tag.size()), tag.data(), path.c_str());
    return kExitSuccess;
}

}  // namespace vkt3
