// Files the command line writes: replaced whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vkt3 {

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size);

// Writes the bytes to `path` through a temporary file in the same folder, renamed over `path`
// once complete: on any failure `path` is as it was. A link at `path` is followed. 0, or -1
// with errno set and `what` saying which step failed.
int ReplaceFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                std::string& what);

}  // namespace vkt3
