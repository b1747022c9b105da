// vkt3-cli image: one of the firmware images that the updater carries, written to a file
// exactly as the updater would send it.
#pragma once

#include <cstdio>
#include <string>

namespace vkt3 {

// Writes image `imageId` to `path`, or to `out` when `path` is "-". A file is written under a
// temporary name in the same folder and renamed over `path` only once it is complete, so a
// failed write (disk full, a file size limit) leaves an existing file as it was; a link at
// `path` is followed, as for any file the user names. Returns the exit status; failures are
// explained on `err`, success on `err` too when the image went to `out`.
int ExportImage(int imageId, const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace vkt3
