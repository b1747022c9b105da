// The bytes of resources/icons/app.ico, linked in by the build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkt3 {

extern const std::uint8_t kAppIconBytes[];
extern const std::size_t kAppIconSize;

}  // namespace vkt3
