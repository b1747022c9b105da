/*
 * Keeps each message text under its id from resource_ids.h and serves it by id or as the whole
 * table.
 */
#include "resources/string_table.h"

#include "resources/resource_ids.h"

namespace vkt3 {
namespace {

// Rows stay in increasing id order because StringTable promises id order; 116 has no row.
const StringEntry kStrings[] = {
    {kAboutMenuTextId, "About KAVO VKT-3 Firmware Updater(&A)..."},
    {kTimeout1TextId, "Time out error(1)"},
    {kTimeout2TextId, "Time out error(2)"},
    {kTimeout3TextId, "Time out error(3)"},
    {kIllegalDeviceTextId, "Illegal device connected."},
    {kSetUpdateModeTextId, "Please set the Version update mode."},
    {kTransferErrorTextId, "Transfer error occurred."},
    {kUpdateCompletedTextId, "Version update completed."},
    {kInProgressTextId, "In Progress."},
    {kCantOpenMidiInTextId, "Can't open MIDI In device."},
    {kErrorCaptionTextId, "Error"},
    {kProgramTitleTextId, "KAVO VKT-3 Firmware Updater"},
    {kCantOpenMidiOutTextId, "Can't open MIDI Out device."},
    {kErasingTextId, "Erasing Flash memory."},
    // Two blanks after "transmit" and one at the end, exactly as shown.
    {kDataTransmitTextId, "Data transmit  %d / %d "},
    {kTimeout4TextId, "Time out error(4)"},
    {kTimeout5TextId, "Time out error(5)"},
    {kTimeout6TextId, "Time out error(6)"},
    {kCloseOtherAppsTextId, "Please close Fadrex and all applications."},
};

}  // namespace

// A linear scan; the first matching row wins, and the text is a literal that lives as long as the
// program.
const char* FindString(int id) {
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id) return entry.text;
    }
    return nullptr;
}

// Returns the rows exactly as kStrings lists them.
std::span<const StringEntry> StringTable() {
    return kStrings;
}

}  // namespace vkt3
