/*
 * Connects the framework's dialog windows to a browser page. Window creation, changes and
 * destruction become JSON notices that ToPage queues to the page's main thread without waiting.
 * Changes are coalesced in pendingStates, and the page pulls them with vkt3_web_take_states after
 * a "states" notice. Page input arrives through the extern "C" entry points, which reach the host
 * through currentHost and post clicks, keys, system commands and sizes to the window found by its
 * key. A message box waits for AnswerBox, either on answerGiven or, on the queue's thread, by
 * running the queue; lock guards the maps, flags and counters that both threads touch.
 */
#include "hosts/web/web_host.h"

#include <emscripten.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/framework/queue.h"

// The JavaScript inside EM_ASM names its arguments $0, $1, ...
#pragma clang diagnostic ignored "-Wdollar-in-identifier-extension"

namespace vkt3 {

namespace {

// Atomic because the page's thread reads it in every entry point while the window's thread sets
// and clears it.
std::atomic<CWebHost*> currentHost{nullptr};

// Hands `text` to the page's function `vkt3Page[name]` without waiting; the page frees it.
void ToPage(const char* name, int key, const std::string& text) {
    // The call returns before the page runs, so both strings are heap copies that the JavaScript
    // side releases with _free; they must come from malloc or strdup. When malloc fails, the
    // notice is dropped.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    char* nameCopy = strdup(name);
    // $0 is the name, $1 the key and $2 the text. Both copies are freed even when
    // globalThis.vkt3Page is absent, in which case the notice goes nowhere.
    MAIN_THREAD_ASYNC_EM_ASM(
        {
            const name = UTF8ToString($0);
            const text = UTF8ToString($2);
            _free($0);
            _free($2);
            if (globalThis.vkt3Page) globalThis.vkt3Page.fromProgram(name, $1, text);
        },
        nameCopy, key, copy);
}

const char* KindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::kButton:
            return "button";
        case ControlKind::kComboBox:
            return "combo";
        case ControlKind::kProgressBar:
            return "progress";
        case ControlKind::kEdit:
            return "edit";
        case ControlKind::kPicture:
            return "picture";
        case ControlKind::kText:
            return "text";
    }
    // Reached only for a value outside the listed enumerators.
    return "text";
}

// Writes `"name":value,` with a trailing comma that CloseObject later removes; for example, "key"
// with 3 gives `"key":3,`. The name is inserted unescaped.
void AppendNumberField(std::string& out, const char* name, long long value) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

void AppendTextField(std::string& out, const char* name, const std::string& value) {
    out += '"';
    out += name;
    out += "\":";
    out += JsonString(value);
    out += ',';
}

// Turns `{"id":1,` into `{"id":1}`, and an empty `[` into `[]`, because there is no comma to drop.
// `out` must not be empty, since back() is read; every caller starts it with `{` or `[`.
void CloseObject(std::string& out, char close) {
    if (out.back() == ',') out.pop_back();
    out += close;
}

}  // namespace

std::string JsonString(const std::string& text) {
    // Windows-1252 for 0x80-0x9F; the rest of the upper half is Latin-1.
    static const char16_t kHigh[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Large enough for a backslash, u, four hex digits and the terminator; no code here
        // exceeds four hex digits.
        char escaped[8];
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else if (byte < 0x80) {
            out += c;
        } else {
            const unsigned code = byte < 0xA0 ? kHigh[byte - 0x80] : byte;
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
        }
    }
    out += '"';
    return out;
}

// Walks the menu and then pairs layout.controls[i] with states[i] by index, stopping at the
// shorter list. With three layout controls and two states, only two control objects are written.
std::string WindowStateJson(const CDialogWindow& window, int windowKey) {
    const DialogLayout& layout = window.Layout();
    std::string out = "{";
    AppendNumberField(out, "key", windowKey);
    AppendNumberField(out, "layoutId", layout.id);
    AppendTextField(out, "title", window.Title());
    AppendNumberField(out, "width", layout.width);
    AppendNumberField(out, "height", layout.height);
    AppendNumberField(out, "style", layout.style);
    AppendTextField(out, "fontName", layout.fontName);
    AppendNumberField(out, "fontPoints", layout.fontPoints);
    AppendNumberField(out, "defaultButton", layout.defaultButtonId);
    AppendNumberField(out, "shown", window.IsShown() ? 1 : 0);
    AppendNumberField(out, "iconic", window.IsIconic() ? 1 : 0);
    out += "\"menu\":[";
    for (const MenuItem& item : window.SystemMenu()) {
        out += '{';
        AppendNumberField(out, "id", static_cast<long long>(item.id));
        AppendNumberField(out, "flags", item.flags);
        AppendTextField(out, "text", item.text);
        CloseObject(out, '}');
        out += ',';
    }
    // Removes the comma written after the last menu item; an empty menu stays `[` and closes as
    // `[]`.
    CloseObject(out, ']');
    out += ",\"controls\":[";
    const std::vector<ControlState>& states = window.Controls();
    for (std::size_t i = 0; i < layout.controls.size() && i < states.size(); ++i) {
        const ControlLayout& place = layout.controls[i];
        const ControlState& state = states[i];
        out += '{';
        AppendNumberField(out, "id", place.id);
        AppendTextField(out, "kind", KindName(place.kind));
        AppendNumberField(out, "imageId", place.imageId);
        AppendNumberField(out, "x", place.x);
        AppendNumberField(out, "y", place.y);
        AppendNumberField(out, "w", place.width);
        AppendNumberField(out, "h", place.height);
        AppendNumberField(out, "style", place.style);
        AppendTextField(out, "text", state.text);
        AppendNumberField(out, "enabled", state.enabled ? 1 : 0);
        AppendNumberField(out, "visible", state.visible ? 1 : 0);
        AppendNumberField(out, "low", state.rangeLow);
        AppendNumberField(out, "high", state.rangeHigh);
        AppendNumberField(out, "position", state.position);
        AppendNumberField(out, "selection", state.selection);
        out += "\"items\":[";
        for (const std::string& item : state.items) out += JsonString(item) + ",";
        CloseObject(out, ']');
        out += '}';
        out += ',';
    }
    // Same trimming for the controls list, before the outer object closes.
    CloseObject(out, ']');
    out += '}';
    return out;
}

// Only one host is reachable at a time. A second host overwrites the first, and either destructor
// clears the pointer.
CWebHost::CWebHost() : queue(CUiQueue::ForThisThread()) {
    currentHost.store(this);
}

CWebHost::~CWebHost() {
    currentHost.store(nullptr);
}

CWebHost* CWebHost::Current() {
    return currentHost.load();
}

// lock() yields null once the window has been freed, so input aimed at a window that is gone makes
// the callers return false.
std::shared_ptr<CDialogWindow> CWebHost::Find(int windowKey) {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = windows.find(windowKey);
    return it == windows.end() ? nullptr : it->second.lock();
}

// Linear scan; 0 means unregistered, which cannot clash because keys start at 1.
int CWebHost::KeyOf(const CDialogWindow& window) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [key, weak] : windows) {
        if (weak.lock().get() == &window) return key;
    }
    return 0;
}

bool CWebHost::Click(int windowKey, int controlId) {
    // The shared_ptr keeps the window alive during the post, even if the window's thread drops it
    // meanwhile.
    const std::shared_ptr<CDialogWindow> window = Find(windowKey);
    return window != nullptr && window->PostClick(controlId);
}

bool CWebHost::Key(int windowKey, int key) {
    const std::shared_ptr<CDialogWindow> window = Find(windowKey);
    if (window == nullptr) return false;
    switch (key) {
        case kEnterKey:
            return window->PostEnter();
        case kEscapeKey:
            return window->PostEscape();
        // The close box reaches the window as the system command that closes it.
        case kCloseBox:
            return window->PostWindowMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        default:
            return false;
    }
}

bool CWebHost::SystemCommand(int windowKey, unsigned command) {
    const std::shared_ptr<CDialogWindow> window = Find(windowKey);
    return window != nullptr && window->PostWindowMessage(WM_SYSCOMMAND, command, 0);
}

bool CWebHost::ClientSize(int windowKey, int width, int height) {
    const std::shared_ptr<CDialogWindow> window = Find(windowKey);
    return window != nullptr && window->PostClientSize(width, height);
}

// The answer is stored under the lock, and then both kinds of waiter are woken: threads blocked on
// answerGiven, and the queue thread inside RunUntil, which re-tests only when the queue wakes. A
// second answer for the same id overwrites the first.
void CWebHost::AnswerBox(int boxId, int answer) {
    {
        std::lock_guard<std::mutex> guard(lock);
        answers[boxId] = answer;
    }
    answerGiven.notify_all();
    queue->Wake();
}

void CWebHost::SendState(CDialogWindow& window) {
    const int key = KeyOf(window);
    if (key == 0) return;
    // The snapshot is built outside the lock; only the map update and the flag are guarded.
    std::string state = WindowStateJson(window, key);
    {
        std::lock_guard<std::mutex> guard(lock);
        pendingStates[key] = std::move(state);
        // While a notice is already on its way, the newer snapshot only replaces the older one.
        // Three progress moves before the page takes them give one notice and one snapshot.
        if (takePosted) return;
        takePosted = true;
    }
    // Ahead of any later notice of this host's, so the page draws the states first.
    ToPage("states", 0, "{}");
}

// Swapping empties pendingStates and clearing takePosted makes the next SendState post a fresh
// notice. Snapshots come out in key order, which is creation order because keys only grow.
std::string CWebHost::TakeStates() {
    std::map<int, std::string> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(pendingStates);
        takePosted = false;
    }
    std::string out = "[";
    for (const auto& [key, state] : taken) {
        // A comma goes before every snapshot except the first, since out holds just `[` until
        // then.
        if (out.size() > 1) out += ',';
        out += state;
    }
    out += ']';
    return out;
}

void CWebHost::OnWindowCreated(CDialogWindow& window) {
    int key = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        key = nextKey++;
        windows[key] = window.shared_from_this();
    }
    // The first state travels with the "created" notice itself and is not coalesced.
    ToPage("created", key, WindowStateJson(window, key));
}

void CWebHost::OnWindowShown(CDialogWindow& window) {
    SendState(window);
}

void CWebHost::OnWindowChanged(CDialogWindow& window, WindowChange /*change*/, int /*controlId*/) {
    SendState(window);
}

void CWebHost::OnWindowDestroyed(CDialogWindow& window) {
    int key = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Entries whose window can no longer be locked are removed too, and without a notice,
        // because only a live match sets key.
        for (auto it = windows.begin(); it != windows.end();) {
            const std::shared_ptr<CDialogWindow> held = it->second.lock();
            if (held != nullptr && held.get() != &window) {
                ++it;
                continue;
            }
            if (held != nullptr) key = it->first;
            it = windows.erase(it);
        }
    }
    if (key != 0) ToPage("destroyed", key, "{}");
}

int CWebHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    int boxId = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Box ids come from a counter separate from window keys, so the page tells the two apart
        // by notice name.
        boxId = nextBox++;
    }
    const int owner = window != nullptr ? KeyOf(*window) : 0;
    std::string json = "{";
    AppendNumberField(json, "box", boxId);
    AppendNumberField(json, "owner", owner);
    AppendNumberField(json, "style", request.style);
    AppendTextField(json, "caption", request.caption);
    AppendTextField(json, "text", request.text);
    CloseObject(json, '}');
    ToPage("box", boxId, json);
    int answer = IDOK;
    // Must run with lock held, since it reads and erases answers; both waiting paths below call it
    // under the lock.
    const auto answered = [&] {
        const auto it = answers.find(boxId);
        if (it == answers.end()) return false;
        answer = it->second;
        answers.erase(it);
        return true;
    };
    // Threads that are not the queue's thread block on the condition variable.
    if (!queue->IsQueueThread()) {
        // A box of a thread with no window: nothing else to serve while it waits.
        std::unique_lock<std::mutex> held(lock);
        answerGiven.wait(held, answered);
        return answer;
    }
    // Other threads' requests are served while the box is open.
    queue->RunUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return answered();
    });
    return answer;
}

}  // namespace vkt3

// The page's input, called on the page's thread.
extern "C" {

// Each entry point returns 1 when the host accepted the input and 0 when there is no host or no
// such window.
EMSCRIPTEN_KEEPALIVE int vkt3_web_click(int windowKey, int controlId) {
    vkt3::CWebHost* host = vkt3::CWebHost::Current();
    return host != nullptr && host->Click(windowKey, controlId) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vkt3_web_key(int windowKey, int key) {
    vkt3::CWebHost* host = vkt3::CWebHost::Current();
    return host != nullptr && host->Key(windowKey, key) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vkt3_web_system_command(int windowKey, unsigned command) {
    vkt3::CWebHost* host = vkt3::CWebHost::Current();
    return host != nullptr && host->SystemCommand(windowKey, command) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vkt3_web_client_size(int windowKey, int width, int height) {
    vkt3::CWebHost* host = vkt3::CWebHost::Current();
    return host != nullptr && host->ClientSize(windowKey, width, height) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE char* vkt3_web_take_states() {
    vkt3::CWebHost* host = vkt3::CWebHost::Current();
    // TakeStates' temporary string lives until the end of the full expression, so strdup copies it
    // in time; the page owns and frees the copy.
    return strdup(host != nullptr ? host->TakeStates().c_str() : "[]");
}

EMSCRIPTEN_KEEPALIVE void vkt3_web_answer_box(int boxId, int answer) {
    // An answer arriving when no host exists is dropped.
    if (vkt3::CWebHost* host = vkt3::CWebHost::Current()) host->AnswerBox(boxId, answer);
}

}  // extern "C"
