#include "update/component_table.h"

#include "resources/firmware_catalog.h"

namespace vkt3 {

const ComponentRow ComponentTable[kComponentCount] = {
    {0x01FFE0, 142, "BOOT"}, {0x13FFE0, 144, "UPDATER"}, {0x03FFE0, 145, ""},
    {0x23FFE0, 143, "MAIN"}, {0x2DAFE0, 148, "DSP"},     {0x3FFFE0, 147, "CPLD"},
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
