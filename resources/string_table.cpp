#include "resources/string_table.h"

namespace vkt3 {
namespace {

const StringEntry kStrings[] = {
    {101, "About KAVO VKT-3 Firmware Updater(&A)..."},
    {102, "Time out error(1)"},
    {103, "Time out error(2)"},
    {104, "Time out error(3)"},
    {105, "Illegal device connected."},
    {106, "Please set the Version update mode."},
    {107, "Transfer error occurred."},
    {108, "Version update completed."},
    {109, "In Progress."},
    {110, "Can't open MIDI In device."},
    {111, "Error"},
    {112, "KAVO VKT-3 Firmware Updater"},
    {113, "Can't open MIDI Out device."},
    {114, "Erasing Flash memory."},
    // Two blanks after "transmit" and one at the end, exactly as shown.
    {115, "Data transmit  %d / %d "},
    {117, "Time out error(4)"},
    {118, "Time out error(5)"},
    {119, "Time out error(6)"},
    {120, "Please close Fadrex and all applications."},
};

}  // namespace

const char* FindString(int id) {
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id) return entry.text;
    }
    return nullptr;
}

std::span<const StringEntry> StringTable() {
    return kStrings;
}

}  // namespace vkt3
