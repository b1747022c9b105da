#include "update/component_table.h"

#include "resources/firmware_catalog.h"
#include "resources/resource_ids.h"

namespace vkt3 {

const ComponentRow ComponentTable[kComponentCount] = {
    {0x01FFE0, kBootImageId, "BOOT"},   {0x13FFE0, kUpdaterImageId, "UPDATER"},
    {0x03FFE0, kComponent2ImageId, ""}, {0x23FFE0, kMainImageId, "MAIN"},
    {0x2DAFE0, kDspImageId, "DSP"},     {0x3FFFE0, kCpldImageId, "CPLD"},
};

const ComponentRow* FindComponent(int index) {
    if (index < 0 || index >= kComponentCount) {
        return nullptr;
    }
    return &ComponentTable[index];
}

std::int32_t ComponentRegionStart(const ComponentRow& row, std::int32_t imageSize) {
    return row.tagAddress + kVersionTagFromEnd - imageSize;
}

}  // namespace vkt3
