// Test driver for the Windows updater under Wine: plays the user from outside the program. It
// finds the updater's windows and message boxes by their titles, reads their texts, presses
// their buttons, and checks the executable's resources.
//
//   window_driver SCRIPT       runs the commands of SCRIPT, one a line; stops at the first
//                              that fails (exit status 1) and says why on stderr
//   window_driver resources EXE
//                              prints what the executable's resources hold
//   window_driver hold-slots N RELEASE_EVENT
//                              holds the mutexes of instance slots 1 to N until the named
//                              event is signalled (by the script command `signal`)
//
// Script commands; texts are in double quotes, with \r, \n, \t and \" as in C:
//   box "CAPTION" "TEXT"        a message box with that caption shows TEXT; press its OK
//   box-print "CAPTION"         a message box with that caption: print its text, press OK
//   box-open "CAPTION" "TEXT"   a message box with that caption shows TEXT; leave it open
//   window "TITLE"              a visible top-level window with that title exists
//   absent "TITLE"              no top-level window has that title now
//   gone "TITLE"                the window with that title goes away
//   text "TITLE" ID "TEXT"      control ID of the window shows TEXT
//   text-starts "TITLE" ID "TEXT"  control ID shows a text that starts with TEXT
//   enabled "TITLE" ID 0|1      control ID is disabled (0) or enabled (1)
//   visible "TITLE" ID 0|1      control ID is hidden (0) or shown (1)
//   list-print "TITLE" ID       print the entries of combo box ID, one a line, the chosen one
//                               marked "* " and the others "  "
//   click "TITLE" ID            click button ID, which must be enabled
//   syscommand "TITLE" CMD      choose system command CMD (a number) of the window
//   close "TITLE"               the window's close box
//   iconic "TITLE" 0|1          the window is minimised (1) or not (0)
//   signal "EVENT"              signal the named event
// Every wait gives up after 60 seconds (VKT3_DRIVER_TIMEOUT_MS overrides).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource_ids.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessageBoxTextId = 0xFFFF;

int TimeoutMs() {
    const char* text = std::getenv("VKT3_DRIVER_TIMEOUT_MS");
    return text != nullptr ? std::atoi(text) : 60000;
}

std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string WindowText(HWND hwnd) {
    char buffer[2048] = {};
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer),
                               SMTO_ABORTIFHUNG, 5000, &length)) {
        return {};
    }
    return std::string(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
}

std::string ClassName(HWND hwnd) {
    char buffer[256] = {};
    ::GetClassNameA(hwnd, buffer, sizeof buffer);
    return buffer;
}

struct Search {
    std::string title;
    bool messageBox;
    HWND found;
};

BOOL CALLBACK FindTopLevel(HWND hwnd, LPARAM parameter) {
    auto* search = reinterpret_cast<Search*>(parameter);
    if (!::IsWindowVisible(hwnd) || WindowText(hwnd) != search->title) return TRUE;
    const bool isBox = ClassName(hwnd) == "#32770" && ::GetDlgItem(hwnd, kMessageBoxTextId);
    if (isBox != search->messageBox) return TRUE;
    search->found = hwnd;
    return FALSE;
}

HWND FindWindowNow(const std::string& title, bool messageBox) {
    Search search{title, messageBox, nullptr};
    ::EnumWindows(&FindTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

template <typename Done>
bool WaitFor(Done done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs());
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

HWND WaitForWindow(const std::string& title, bool messageBox) {
    HWND found = nullptr;
    WaitFor([&] { return (found = FindWindowNow(title, messageBox)) != nullptr; });
    return found;
}

// Splits a script line into words; a quoted text is one word.
bool SplitLine(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t') {
            ++at;
            continue;
        }
        std::string word;
        if (line[at] != '"') {
            while (at < line.size() && line[at] != ' ' && line[at] != '\t') word += line[at++];
            words.push_back(word);
            continue;
        }
        ++at;
        while (at < line.size() && line[at] != '"') {
            char c = line[at++];
            if (c == '\\' && at < line.size()) {
                const char escaped = line[at++];
                c = escaped == 'r' ? '\r' : escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            }
            word += c;
        }
        if (at >= line.size()) return false;
        ++at;
        words.push_back(word);
    }
    return true;
}

class CScript {
  public:
    bool Run(const std::vector<std::string>& words) {
        const std::string& command = words[0];
        if (command == "box" && words.size() == 3) return Box(words[1], &words[2], true);
        if (command == "box-print" && words.size() == 2) return Box(words[1], nullptr, true);
        if (command == "box-open" && words.size() == 3) return Box(words[1], &words[2], false);
        if (command == "window" && words.size() == 2) return Window(words[1]);
        if (command == "absent" && words.size() == 2) return Absent(words[1]);
        if (command == "gone" && words.size() == 2) return Gone(words[1]);
        if (command == "text" && words.size() == 4) {
            return Text(words[1], words[2], words[3], false);
        }
        if (command == "text-starts" && words.size() == 4) {
            return Text(words[1], words[2], words[3], true);
        }
        if (command == "enabled" && words.size() == 4) {
            return State(words[1], words[2], words[3], &::IsWindowEnabled, "enabled");
        }
        if (command == "visible" && words.size() == 4) {
            return State(words[1], words[2], words[3], &::IsWindowVisible, "shown");
        }
        if (command == "list-print" && words.size() == 3) return ListPrint(words[1], words[2]);
        if (command == "click" && words.size() == 3) return Click(words[1], words[2]);
        if (command == "syscommand" && words.size() == 3) return SysCommand(words[1], words[2]);
        if (command == "close" && words.size() == 2) return Close(words[1]);
        if (command == "iconic" && words.size() == 3) return Iconic(words[1], words[2]);
        if (command == "signal" && words.size() == 2) return Signal(words[1]);
        return Fail("unknown command or wrong number of arguments");
    }

  private:
    static bool Fail(const std::string& why) {
        std::fprintf(stderr, "  %s\n", why.c_str());
        return false;
    }

    static HWND Need(const std::string& title) {
        HWND hwnd = WaitForWindow(title, false);
        if (hwnd == nullptr) Fail("no window titled \"" + title + "\"");
        return hwnd;
    }

    static bool Box(const std::string& caption, const std::string* expected, bool answer) {
        HWND box = WaitForWindow(caption, true);
        if (box == nullptr) return Fail("no message box captioned \"" + caption + "\"");
        const std::string text = WindowText(::GetDlgItem(box, kMessageBoxTextId));
        if (expected == nullptr) std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (expected != nullptr && text != *expected) {
            return Fail("the box shows \"" + Printable(text) + "\"");
        }
        if (!answer) return true;
        ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        if (!WaitFor([&] { return !::IsWindow(box); })) return Fail("the box stayed open");
        return true;
    }

    static bool Window(const std::string& title) { return Need(title) != nullptr; }

    static bool Absent(const std::string& title) {
        if (FindWindowNow(title, false) != nullptr || FindWindowNow(title, true) != nullptr) {
            return Fail("a window titled \"" + title + "\" is there");
        }
        return true;
    }

    static bool Gone(const std::string& title) {
        if (WaitFor([&] { return FindWindowNow(title, false) == nullptr; })) return true;
        return Fail("the window stayed");
    }

    static bool Text(const std::string& title, const std::string& id, const std::string& text,
                     bool prefixOnly) {
        HWND hwnd = Need(title);
        if (hwnd == nullptr) return false;
        HWND control = ::GetDlgItem(hwnd, std::atoi(id.c_str()));
        std::string shown;
        const auto matches = [&] {
            shown = WindowText(control);
            return prefixOnly ? shown.rfind(text, 0) == 0 : shown == text;
        };
        if (WaitFor(matches)) return true;
        return Fail("control " + id + " shows \"" + Printable(shown) + "\"" + OpenBoxes());
    }

    static bool State(const std::string& title, const std::string& id, const std::string& on,
                      BOOL(WINAPI* query)(HWND), const char* what) {
        HWND hwnd = Need(title);
        if (hwnd == nullptr) return false;
        const bool want = on == "1";
        HWND control = ::GetDlgItem(hwnd, std::atoi(id.c_str()));
        if (WaitFor([&] { return (query(control) != FALSE) == want; })) return true;
        return Fail("control " + id + (want ? " is not " : " is ") + what);
    }

    static bool ListPrint(const std::string& title, const std::string& id) {
        HWND hwnd = Need(title);
        if (hwnd == nullptr) return false;
        HWND list = ::GetDlgItem(hwnd, std::atoi(id.c_str()));
        const LRESULT count = ::SendMessageA(list, CB_GETCOUNT, 0, 0);
        if (list == nullptr || count == CB_ERR) return Fail("control " + id + " is no list");
        const LRESULT chosen = ::SendMessageA(list, CB_GETCURSEL, 0, 0);
        // Wide: the list of another process is read in its own characters.
        for (LRESULT i = 0; i < count; ++i) {
            wchar_t entry[256] = {};
            if (::SendMessageW(list, CB_GETLBTEXTLEN, i, 0) >= LRESULT{256}) {
                return Fail("entry " + std::to_string(i) + " is too long");
            }
            ::SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry));
            char text[512] = {};
            ::WideCharToMultiByte(CP_UTF8, 0, entry, -1, text, sizeof text, nullptr, nullptr);
            std::printf("%s%s\n", i == chosen ? "* " : "  ", text);
        }
        std::fflush(stdout);
        return true;
    }

    static bool Click(const std::string& title, const std::string& id) {
        HWND hwnd = Need(title);
        if (hwnd == nullptr) return false;
        const int controlId = std::atoi(id.c_str());
        HWND button = ::GetDlgItem(hwnd, controlId);
        if (button == nullptr || !::IsWindowEnabled(button)) {
            return Fail("button " + id + " is not there or disabled");
        }
        // What a click on the button sends its dialog.
        ::PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(controlId, BN_CLICKED),
                       reinterpret_cast<LPARAM>(button));
        return true;
    }

    static bool SysCommand(const std::string& title, const std::string& command) {
        HWND hwnd = Need(title);
        if (hwnd == nullptr) return false;
        ::PostMessageA(hwnd, WM_SYSCOMMAND, std::strtoul(command.c_str(), nullptr, 0), 0);
        return true;
    }

    static bool Close(const std::string& title) { return SysCommand(title, "0xF060"); }

    static bool Iconic(const std::string& title, const std::string& on) {
        HWND hwnd = Need(title);
        if (hwnd == nullptr) return false;
        const bool want = on == "1";
        if (WaitFor([&] { return (::IsIconic(hwnd) != FALSE) == want; })) return true;
        return Fail(want ? "the window is not minimised" : "the window stays minimised");
    }

    static bool Signal(const std::string& name) {
        HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (event == nullptr) return Fail("no event \"" + name + "\"");
        ::SetEvent(event);
        ::CloseHandle(event);
        return true;
    }

    // For a failure's message: what boxes are open, which often says why.
    static std::string OpenBoxes() {
        std::string boxes;
        ::EnumWindows(
            [](HWND hwnd, LPARAM parameter) -> BOOL {
                if (::IsWindowVisible(hwnd) && ClassName(hwnd) == "#32770" &&
                    ::GetDlgItem(hwnd, kMessageBoxTextId) != nullptr) {
                    *reinterpret_cast<std::string*>(parameter) +=
                        "; open box \"" + WindowText(hwnd) + "\": \"" +
                        Printable(WindowText(::GetDlgItem(hwnd, kMessageBoxTextId))) + "\"";
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&boxes));
        return boxes;
    }
};

int RunScript(const char* path) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::string line;
    std::vector<std::string> words;
    CScript script;
    for (int number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!SplitLine(line, words)) {
            std::fprintf(stderr, "%s:%d: unterminated text\n", path, number);
            return 2;
        }
        if (words.empty() || words[0][0] == '#') continue;
        if (!script.Run(words)) {
            std::fprintf(stderr, "%s:%d: failed: %s\n", path, number, line.c_str());
            return 1;
        }
    }
    return 0;
}

std::string Tag(const std::uint8_t* bytes, DWORD size) {
    if (size < 32) return "?";
    return std::string(reinterpret_cast<const char*>(bytes) + size - 32, 4);
}

// Reads a dialog template field that is empty, an ordinal or a UTF-16 text; returns the text,
// or "#n" for an ordinal, and moves past it.
std::string ReadNameOrOrdinal(const std::uint8_t*& at) {
    WORD first = 0;
    std::memcpy(&first, at, 2);
    at += 2;
    if (first == 0) return {};
    if (first == 0xFFFF) {
        WORD ordinal = 0;
        std::memcpy(&ordinal, at, 2);
        at += 2;
        return "#" + std::to_string(ordinal);
    }
    std::string text(1, static_cast<char>(first));
    for (WORD c = 0;; text += static_cast<char>(c)) {
        std::memcpy(&c, at, 2);
        at += 2;
        if (c == 0) break;
    }
    return text;
}

const std::uint8_t* AlignToDword(const std::uint8_t* at, const std::uint8_t* base) {
    return base + ((at - base + 3) & ~3);
}

// An extended dialog template (version 1, signature 0xFFFF): its header and every control.
void PrintDialog(HMODULE module, int id) {
    HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(id), RT_DIALOG);
    if (found == nullptr) {
        std::printf("dialog %d missing\n", id);
        return;
    }
    const auto* base =
        static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module, found)));
    WORD words[2];
    std::memcpy(words, base, sizeof words);
    if (words[0] != 1 || words[1] != 0xFFFF) {
        std::printf("dialog %d not extended\n", id);
        return;
    }
    DWORD exStyle = 0;
    DWORD style = 0;
    WORD count = 0;
    short box[4];
    std::memcpy(&exStyle, base + 8, 4);
    std::memcpy(&style, base + 12, 4);
    std::memcpy(&count, base + 16, 2);
    std::memcpy(box, base + 18, sizeof box);
    const std::uint8_t* at = base + 26;
    ReadNameOrOrdinal(at);  // menu
    ReadNameOrOrdinal(at);  // class
    const std::string caption = ReadNameOrOrdinal(at);
    std::string font;
    int points = 0;
    if ((style & DS_SETFONT) != 0) {
        WORD size = 0;
        std::memcpy(&size, at, 2);
        points = size;
        at += 6;  // size, weight, italic, character set
        font = ReadNameOrOrdinal(at);
    }
    std::printf(
        "dialog %d style 0x%08lX exstyle 0x%08lX size %dx%d font %d \"%s\" caption \"%s\"\n", id,
        static_cast<unsigned long>(style), static_cast<unsigned long>(exStyle), box[2], box[3],
        points, font.c_str(), caption.c_str());
    for (WORD i = 0; i < count; ++i) {
        at = AlignToDword(at, base);
        DWORD itemStyle = 0;
        short place[4];
        LONG itemId = 0;
        std::memcpy(&itemStyle, at + 8, 4);
        std::memcpy(place, at + 12, sizeof place);
        std::memcpy(&itemId, at + 20, 4);
        at += 24;
        const std::string windowClass = ReadNameOrOrdinal(at);
        const std::string text = ReadNameOrOrdinal(at);
        WORD extra = 0;
        std::memcpy(&extra, at, 2);
        at += 2 + extra;
        std::printf("  control %ld %s 0x%08lX %d,%d %dx%d \"%s\"\n", static_cast<long>(itemId),
                    windowClass.c_str(), static_cast<unsigned long>(itemStyle), place[0], place[1],
                    place[2], place[3], text.c_str());
    }
}

int PrintResources(const char* path) {
    HMODULE module = ::LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return 2;
    }
    for (int id = 140; id <= 150; ++id) {
        HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(id), "BIN");
        if (found == nullptr) {
            std::printf("bin %d missing\n", id);
            continue;
        }
        const DWORD size = ::SizeofResource(module, found);
        const auto* bytes =
            static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module, found)));
        const std::string signature(reinterpret_cast<const char*>(bytes) + size - 16, 16);
        std::printf("bin %d size %lu tag %s signature %s\n", id, static_cast<unsigned long>(size),
                    Tag(bytes, size).c_str(), signature.c_str());
    }
    for (int id = 100; id <= 121; ++id) {
        char text[1024];
        const int length = ::LoadStringA(module, static_cast<UINT>(id), text, sizeof text);
        if (length > 0) std::printf("string %d \"%s\"\n", id, Printable(text).c_str());
    }
    PrintDialog(module, vkt3::kAboutLayoutId);
    PrintDialog(module, vkt3::kUpdaterLayoutId);
    std::printf("icon %d %s\n", vkt3::kAppIconId,
                ::FindResourceA(module, MAKEINTRESOURCEA(vkt3::kAppIconId), RT_GROUP_ICON)
                    ? "present"
                    : "missing");
    HRSRC manifest = ::FindResourceA(module, MAKEINTRESOURCEA(1), RT_MANIFEST);
    if (manifest != nullptr) {
        const std::string text(
            static_cast<const char*>(::LockResource(::LoadResource(module, manifest))),
            ::SizeofResource(module, manifest));
        for (const char* part :
             {"level=\"asInvoker\"", ">true</dpiAware>",
              "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""}) {
            std::printf("manifest %s %s\n", part,
                        text.find(part) != std::string::npos ? "present" : "missing");
        }
    } else {
        std::printf("manifest missing\n");
    }
    ::FreeLibrary(module);
    return 0;
}

int HoldSlots(int count, const char* releaseEvent) {
    HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, releaseEvent);
    std::vector<HANDLE> held;
    for (int slot = 1; slot <= count; ++slot) {
        char name[64];
        if (slot == 1) {
            std::snprintf(name, sizeof name, "KAVO VKT-3 System v1.21 Updater");
        } else {
            std::snprintf(name, sizeof name, "KAVO VKT-3 System v1.21 Updater (%d)", slot);
        }
        HANDLE mutex = ::CreateMutexA(nullptr, TRUE, name);
        if (mutex == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
            std::fprintf(stderr, "slot %d is taken already\n", slot);
            return 1;
        }
        held.push_back(mutex);
    }
    std::printf("holding %d slots\n", count);
    std::fflush(stdout);
    ::WaitForSingleObject(release, INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "resources") return PrintResources(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "hold-slots") {
        return HoldSlots(std::atoi(argv[2]), argv[3]);
    }
    if (argc == 2) return RunScript(argv[1]);
    std::fprintf(stderr,
                 "usage: window_driver SCRIPT | resources EXE | hold-slots N RELEASE_EVENT\n");
    return 2;
}
