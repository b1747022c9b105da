/*
 * Gives CString its text operations on a std::string: loading by id from the string table,
 * printf-style formatting, searching and assignment. A null pointer or an id missing from the
 * table yields empty text.
 */
#include "platform/framework_string.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "resources/string_table.h"

namespace {

// Measures on a copy of args, because a va_list read by vsnprintf cannot be read again. For "%d
// items" with 12 the length is 8, the buffer 9 bytes with the terminator, and the result keeps 8
// characters.
std::string FormatList(LPCSTR format, va_list args) {
    if (format == nullptr) return {};
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length from a formatting error and empty output both give an empty string.
    if (length <= 0) return {};
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

BOOL CString::LoadString(UINT id) {
    const char* text = vkt3::FindString(static_cast<int>(id));
    text_ = text != nullptr ? text : "";
    // The text is cleared for a missing id, so a FALSE result never leaves old text behind.
    return text != nullptr ? TRUE : FALSE;
}

void CString::Format(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    text_ = FormatList(format, args);
    va_end(args);
}

void CString::Format(UINT formatId, ...) {
    const char* format = vkt3::FindString(static_cast<int>(formatId));
    va_list args;
    va_start(args, formatId);
    text_ = FormatList(format, args);
    va_end(args);
}

int CString::Find(LPCSTR part, int start) const {
    // A start equal to the length is allowed; searching there finds only an empty part.
    if (part == nullptr || start < 0 || start > GetLength()) return -1;
    const std::size_t at = text_.find(part, static_cast<std::size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString& CString::operator=(LPCSTR text) {
    text_ = text != nullptr ? text : "";
    return *this;
}

CString& CString::operator+=(LPCSTR text) {
    if (text != nullptr) text_ += text;
    return *this;
}

CString LoadStringText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}
