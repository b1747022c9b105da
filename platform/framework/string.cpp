/*
 * Implements CString over a std::string whose text comes either from the string table or from
 * printf-style formatting. Both Format overloads go through FormatList, which measures the output
 * with one vsnprintf pass and writes it with a second. The overload that takes an id first fetches
 * its format through StringFromTable, the same lookup that LoadString and LoadStringText use.
 */
#include "platform/framework/string.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "resources/string_table.h"

namespace {

std::string FormatList(LPCSTR format, va_list args) {
    if (format == nullptr) return {};
    va_list measure;
    // vsnprintf uses up the va_list it is given, so the measuring pass works on a copy and `args`
    // stays usable for the writing pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A format error, which gives a negative length, and an empty result both give an empty
    // string.
    if (length <= 0) return {};
    // One extra byte holds the terminating null that vsnprintf writes. For example, "%d" with 42
    // measures 2, so the buffer has 3 bytes and the result is "42".
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// String `id` of the string table: on Windows the executable's own, elsewhere the table that
// the resource script is made from. False when there is no such string.
bool StringFromTable(UINT id, std::string& text) {
#ifdef _WIN32
    char buffer[1024];
    const int length = ::LoadStringA(::GetModuleHandleA(nullptr), id, buffer, sizeof buffer);
    // A missing string gives a length of 0, so the text becomes empty.
    text.assign(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    return length > 0;
#else
    const char* found = vkt3::FindString(static_cast<int>(id));
    text = found != nullptr ? found : "";
    return found != nullptr;
#endif
}

}  // namespace

BOOL CString::LoadString(UINT id) {
    return StringFromTable(id, text) ? TRUE : FALSE;
}

void CString::Format(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    text = FormatList(format, args);
    va_end(args);
}

void CString::Format(UINT formatId, ...) {
    std::string format;
    // When the format string is missing, the text is cleared and the variadic arguments are never
    // read.
    if (!StringFromTable(formatId, format)) {
        text.clear();
        return;
    }
    va_list args;
    va_start(args, formatId);
    text = FormatList(format.c_str(), args);
    va_end(args);
}

int CString::Find(LPCSTR part, int start) const {
    if (part == nullptr || start < 0 || start > GetLength()) return -1;
    const std::size_t at = text.find(part, static_cast<std::size_t>(start));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString& CString::operator=(LPCSTR givenText) {
    text = givenText != nullptr ? givenText : "";
    return *this;
}

CString& CString::operator+=(LPCSTR givenText) {
    if (givenText != nullptr) text += givenText;
    return *this;
}

CString LoadStringText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}
