// The framework's text: loaded from the string table by number, or formatted printf-style.
#pragma once

#include <string>

#include "platform/win32_types.h"

#if defined(__GNUC__)
#define VKT3_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define VKT3_PRINTF_FORMAT(formatIndex, firstArg)
#endif

class CString {
  public:
    CString() = default;
    CString(LPCSTR givenText)
        : text(givenText != nullptr ? givenText : "") {}  // NOLINT: as the framework's
    explicit CString(std::string givenText) : text(std::move(givenText)) {}

    // Replaces the text with string `id` of the string table. FALSE, and empty, when there is
    // no such string.
    BOOL LoadString(UINT id);

    // printf-style: %d, %s and the rest of the C library's conversions. A CString argument is
    // passed as GetString().
    void Format(LPCSTR format, ...) VKT3_PRINTF_FORMAT(2, 3);
    // The same with string `formatId` of the string table as the format.
    void Format(UINT formatId, ...);

    int GetLength() const { return static_cast<int>(text.size()); }
    bool IsEmpty() const { return text.empty(); }
    void Empty() { text.clear(); }
    LPCSTR GetString() const { return text.c_str(); }
    operator LPCSTR() const { return text.c_str(); }  // NOLINT: as the framework's
    const std::string& Str() const { return text; }

    // Position of the first `part` at or after `start`, or -1. Case-sensitive.
    int Find(LPCSTR part, int start = 0) const;

    CString& operator=(LPCSTR text);
    CString& operator+=(LPCSTR text);
    friend bool operator==(const CString& a, const CString& b) { return a.text == b.text; }
    friend bool operator==(const CString& a, LPCSTR b) { return a.text == (b ? b : ""); }

  private:
    std::string text;
};

// The text of string `id` of the string table; empty when there is none.
CString LoadStringText(UINT id);
