// Data linked into the executable in place of Windows executable resources: the firmware
// images ("BIN" resources). The platform's resource lookup reads this table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkt3 {

struct EmbeddedResource {
    const char* type;
    int id;
    const std::uint8_t* bytes;
    std::size_t size;
};

extern const EmbeddedResource kEmbeddedResources[];
extern const std::size_t kEmbeddedResourceCount;

}  // namespace vkt3
