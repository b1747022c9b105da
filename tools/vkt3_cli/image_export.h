// vkt3-cli image: one of the firmware images that the updater carries, written to a file
// exactly as the updater would send it.
#pragma once

#include <cstdio>
#include <string>

namespace vkt3 {

// Writes image `imageId` to `path` (a link there is followed, as for any file the user
// names). Returns the exit status; failures are explained on `err`, success on `out`.
int ExportImage(int imageId, const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace vkt3
