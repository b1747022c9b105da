// The device's six firmware components: where each one's version tag lies in flash, which
// image belongs to it, and how the version report shows it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vkt3 {

struct ComponentRow {
    std::int32_t tagAddress;  // 32 bytes before the end of the component's flash region
    int imageId;
    std::string_view reportLabel;  // empty: read but not shown
    // The report's line: the label, a colon, reportGap, the versions, then reportEnd.
    std::string_view reportGap;
    std::string_view reportEnd;
};

inline constexpr int kComponentCount = 6;
extern const ComponentRow ComponentTable[kComponentCount];

// The row of a component index, or null for an index outside 0 to 5.
const ComponentRow* FindComponent(int index);

// First flash address of a component's region: tagAddress + 32 - image size.
std::int32_t ComponentRegionStart(const ComponentRow& row, std::int32_t imageSize);

}  // namespace vkt3
