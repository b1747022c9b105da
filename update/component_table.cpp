#include "update/component_table.h"

#include "resources/firmware_catalog.h"
#include "resources/resource_ids.h"

namespace vkt3 {

// The report's lines are uneven as the window has always shown them: UPDATER is followed by a
// blank and one tab, the others by two tabs; the MAIN and CPLD lines end without a blank.
const ComponentRow ComponentTable[kComponentCount] = {
    {0x01FFE0, kBootImageId, "BOOT", "\t\t", " "},
    {0x13FFE0, kUpdaterImageId, "UPDATER", " \t", " "},
    {0x03FFE0, kComponent2ImageId, "", "", ""},
    {0x23FFE0, kMainImageId, "MAIN", "\t\t", ""},
    {0x2DAFE0, kDspImageId, "DSP", "\t\t", " "},
    {0x3FFFE0, kCpldImageId, "CPLD", "\t\t", ""},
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
