// The string table: every message of the updater that is not built in code, by number.
#pragma once

#include <span>

namespace vkt3 {

struct StringEntry {
    int id;
    const char* text;
};

// The text of string `id`; null when the table has no such string.
const char* FindString(int id);

// Every entry in id order, for generators.
std::span<const StringEntry> StringTable();

}  // namespace vkt3
