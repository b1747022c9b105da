/*
 * Stands in for a real screen. Each host callback becomes a HeadlessEvent, and each window still
 * alive keeps a Frame that copies its title, controls, menu and icons. The newest frame is the
 * "top" window, which the getters read and the input methods post to. One mutex guards frames,
 * events, open boxes, script, observer and a version counter. Each Record bumps the version and
 * signals `changed`, and WaitUntil and WaitIdle sleep on that, so a driver can post input and then
 * wait for the window's thread to react.
 */
#include "hosts/headless/headless_host.h"

#include <algorithm>

namespace vkt3 {

CHeadlessHost::CHeadlessHost() = default;

CHeadlessHost::~CHeadlessHost() = default;

// The script is copied under the lock, and ShowMessageBox calls its copy outside the lock.
void CHeadlessHost::SetMessageBoxScript(MessageBoxScript givenScript) {
    std::lock_guard<std::mutex> lock(mutex);
    script = std::move(givenScript);
}

void CHeadlessHost::SetEventObserver(EventObserver givenObserver) {
    std::lock_guard<std::mutex> lock(mutex);
    observer = std::move(givenObserver);
}

// With recording off, events are not stored, but they still bump the version and reach the
// observer.
void CHeadlessHost::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    recording = on;
}

std::vector<HeadlessEvent> CHeadlessHost::Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
}

std::size_t CHeadlessHost::EventCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
}

std::vector<std::string> CHeadlessHost::TextHistory(int layoutId, int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> texts;
    for (const HeadlessEvent& event : events) {
        if (event.kind == HeadlessEvent::Kind::kText && event.layoutId == layoutId &&
            event.controlId == controlId) {
            texts.push_back(event.text);
        }
    }
    return texts;
}

// A box with no owner window gets layoutId 0. The event also notes the calling thread.
HeadlessEvent CHeadlessHost::NewEvent(HeadlessEvent::Kind kind, const CDialogWindow* window) const {
    HeadlessEvent event;
    event.kind = kind;
    event.layoutId = window != nullptr ? window->LayoutId() : 0;
    event.thread = std::this_thread::get_id();
    event.requester = CUiQueue::RequestingThread();
    return event;
}

// The observer is copied under the lock and called after the lock is released. It can therefore
// call the host's own locked getters without deadlock, since std::mutex is not recursive. The
// version bump happens under the lock, so a waiter that read the old value cannot miss it.
void CHeadlessHost::Record(HeadlessEvent event) {
    EventObserver currentObserver;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++version;
        if (recording) events.push_back(event);
        currentObserver = observer;
    }
    changed.notify_all();
    if (currentObserver) currentObserver(event);
}

// The caller must hold the mutex. The copies let getters answer on any thread without touching the
// window.
void CHeadlessHost::Snapshot(Frame& frame, const CDialogWindow& window) {
    frame.layoutId = window.LayoutId();
    frame.title = window.Title();
    frame.controls = window.Controls();
    frame.menu = window.SystemMenu();
    frame.bigIcon = window.Icon(true);
    frame.smallIcon = window.Icon(false);
    frame.iconic = window.IsIconic();
    frame.thread = window.WindowThread();
}

// Finds the frame by the window's address. The caller must hold the mutex.
CHeadlessHost::Frame* CHeadlessHost::FindFrame(const CDialogWindow& window) {
    for (Frame& frame : frames) {
        if (frame.window.get() == &window) return &frame;
    }
    return nullptr;
}

// The top is the most recently created window that is still alive. The pointer is valid only while
// the mutex stays held.
const CHeadlessHost::Frame* CHeadlessHost::Top() const {
    return frames.empty() ? nullptr : &frames.back();
}

// Returns the first control on the top frame with this id.
const ControlState* CHeadlessHost::TopControl(int controlId) const {
    const Frame* top = Top();
    if (top == nullptr) return nullptr;
    for (const ControlState& control : top->controls) {
        if (control.id == controlId) return &control;
    }
    return nullptr;
}

// Returns a shared_ptr, so the window stays alive while callers post to it after the lock is gone.
std::shared_ptr<CDialogWindow> CHeadlessHost::TopWindow() const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    return top != nullptr ? top->window : nullptr;
}

// shared_from_this requires the window to be owned by a shared_ptr. The frame then keeps it alive
// until OnWindowDestroyed.
void CHeadlessHost::OnWindowCreated(CDialogWindow& window) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        Frame frame;
        frame.window = window.shared_from_this();
        Snapshot(frame, window);
        frames.push_back(std::move(frame));
        lastWindowThread = window.WindowThread();
    }
    Record(NewEvent(HeadlessEvent::Kind::kWindowCreated, &window));
}

void CHeadlessHost::OnWindowShown(CDialogWindow& window) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Frame* frame = FindFrame(window)) frame->shown = true;
    }
    HeadlessEvent event = NewEvent(HeadlessEvent::Kind::kWindowShown, &window);
    event.text = window.Title();
    Record(std::move(event));
}

// Every change is recorded with the window's current state. The frame is then re-copied, so the
// getters match the newest event.
void CHeadlessHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    using Kind = HeadlessEvent::Kind;
    HeadlessEvent event = NewEvent(Kind::kText, &window);
    event.controlId = controlId;
    switch (change) {
        case WindowChange::kTitle:
            event.kind = Kind::kTitle;
            event.text = window.Title();
            break;
        case WindowChange::kIcon:
            event.kind = Kind::kIcon;
            event.bigIcon = window.Icon(true);
            event.smallIcon = window.Icon(false);
            break;
        case WindowChange::kIconic:
            event.kind = Kind::kIconic;
            event.iconic = window.IsIconic();
            break;
        case WindowChange::kSystemMenu:
            event.kind = Kind::kSystemMenu;
            event.menu = window.SystemMenu();
            break;
        case WindowChange::kText:
        case WindowChange::kEnabled:
        case WindowChange::kListItems:
        case WindowChange::kListSelection:
        case WindowChange::kProgressRange:
        case WindowChange::kProgressPosition: {
            // The table index assumes WindowChange lists kText through kProgressPosition in this
            // order. For example, kProgressRange is kText + 4, which maps to kinds[4].
            static constexpr Kind kinds[] = {Kind::kText,          Kind::kEnabled,
                                             Kind::kListItems,     Kind::kListSelection,
                                             Kind::kProgressRange, Kind::kProgressPosition};
            event.kind = kinds[static_cast<int>(change) - static_cast<int>(WindowChange::kText)];
            const ControlState* state = window.FindControl(controlId);
            // For an unknown control, nothing is recorded and the frame keeps its old copy.
            if (state == nullptr) return;
            event.controlKind = state->kind;
            event.text = state->text;
            event.enabled = state->enabled;
            event.items = state->items;
            event.selection = state->selection;
            event.rangeLow = state->rangeLow;
            event.rangeHigh = state->rangeHigh;
            event.position = state->position;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Frame* frame = FindFrame(window)) {
            const auto shown = frame->shown;
            const auto keep = frame->window;
            Snapshot(*frame, window);
            frame->shown = shown;
            frame->window = keep;
        }
    }
    Record(std::move(event));
}

// Removes the window's frame, and the window beneath it becomes the top again.
void CHeadlessHost::OnWindowDestroyed(CDialogWindow& window) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.erase(
            std::remove_if(frames.begin(), frames.end(),
                           [&](const Frame& frame) { return frame.window.get() == &window; }),
            frames.end());
    }
    Record(NewEvent(HeadlessEvent::Kind::kWindowDestroyed, &window));
}

void CHeadlessHost::OnPaint(CDialogWindow& window, const PaintOperation& operation) {
    HeadlessEvent event = NewEvent(HeadlessEvent::Kind::kPaint, &window);
    event.paint = operation;
    Record(std::move(event));
}

void CHeadlessHost::OnDefaultMessage(CDialogWindow& window, UINT message, WPARAM wParam,
                                     LPARAM lParam) {
    HeadlessEvent event = NewEvent(HeadlessEvent::Kind::kMessage, &window);
    event.message = message;
    event.wParam = wParam;
    event.lParam = lParam;
    Record(std::move(event));
}

int CHeadlessHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    HeadlessEvent event = NewEvent(HeadlessEvent::Kind::kMessageBox, window);
    event.text = request.text;
    event.caption = request.caption;
    event.style = request.style;
    event.owned = request.owned;
    event.requester = request.askingThread;

    // The box is held by shared_ptr because AnswerMessageBox, on another thread, writes into it
    // through openBoxes.
    auto box = std::make_shared<OpenBox>();
    box->event = event;
    box->queue = CUiQueue::ForThisThread();
    MessageBoxScript currentScript;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The box is listed before its event is recorded. That way an observer or waiter reacting
        // to the event can already answer it.
        openBoxes.push_back(box);
        currentScript = script;
    }
    Record(event);

    // Without a script, every box is answered with OK at once.
    int answer = currentScript ? currentScript(event) : IDOK;
    if (answer == kHoldOpen) {
        // Other threads' requests go on being served while the box waits for its answer.
        RunModalLoop(*box->queue, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return box->answered;
        });
        answer = box->answer;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only this call removes its own box, so find always locates it.
        openBoxes.erase(std::find(openBoxes.begin(), openBoxes.end(), box));
    }
    // The closed event reuses the open event, adding the answer and the thread that returns it.
    event.kind = HeadlessEvent::Kind::kMessageBoxClosed;
    event.thread = std::this_thread::get_id();
    event.answer = answer;
    Record(std::move(event));
    return answer;
}

// Answers the newest unanswered box, so nested boxes close from the innermost out. The queue is
// woken after the lock is released. Returns false when no box is waiting.
bool CHeadlessHost::AnswerMessageBox(int button) {
    std::shared_ptr<CUiQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = openBoxes.rbegin(); it != openBoxes.rend(); ++it) {
            if ((*it)->answered) continue;
            (*it)->answered = true;
            (*it)->answer = button;
            queue = (*it)->queue;
            break;
        }
    }
    if (!queue) return false;
    queue->Wake();
    return true;
}

// Lists only unanswered boxes, oldest first.
std::vector<HeadlessEvent> CHeadlessHost::OpenMessageBoxes() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<HeadlessEvent> boxes;
    for (const auto& box : openBoxes) {
        if (!box->answered) boxes.push_back(box->event);
    }
    return boxes;
}

// These inputs are only posted to the top window's thread, and true means the post succeeded. To
// see the effect, follow with WaitIdle or WaitUntil.
bool CHeadlessHost::Click(int controlId) {
    const auto window = TopWindow();
    return window != nullptr && window->PostClick(controlId);
}

bool CHeadlessHost::PressEnter() {
    const auto window = TopWindow();
    return window != nullptr && window->PostEnter();
}

bool CHeadlessHost::PressEscape() {
    const auto window = TopWindow();
    return window != nullptr && window->PostEscape();
}

bool CHeadlessHost::Close() {
    return SystemCommand(SC_CLOSE);
}

bool CHeadlessHost::SystemCommand(UINT commandId, LPARAM lParam) {
    const auto window = TopWindow();
    return window != nullptr && window->PostWindowMessage(WM_SYSCOMMAND, commandId, lParam);
}

bool CHeadlessHost::Paint() {
    const auto window = TopWindow();
    return window != nullptr && window->PostWindowMessage(WM_PAINT, 0, 0);
}

// The drag icon comes back through the callback. It is recorded as a kMessage event carrying the
// icon in wParam.
bool CHeadlessHost::QueryDragIcon() {
    const auto window = TopWindow();
    if (window == nullptr) return false;
    CDialogWindow* target = window.get();
    return window->PostWindowMessage(WM_QUERYDRAGICON, 0, 0, [this, target](LRESULT icon) {
        OnDefaultMessage(*target, WM_QUERYDRAGICON, static_cast<WPARAM>(icon), 0);
    });
}

bool CHeadlessHost::SetClientSize(int width, int height) {
    const auto window = TopWindow();
    return window != nullptr && window->PostClientSize(width, height);
}

// Calls the predicate without the lock held, so the predicate may use the host's getters.
bool CHeadlessHost::WaitUntil(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The version is read before the predicate runs. A change that lands between the check
            // and the wait then makes wait_until return at once instead of sleeping.
            seen = version;
        }
        if (predicate()) return true;
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_until(lock, deadline, [&] { return version != seen; })) {
            lock.unlock();
            // On timeout, the predicate gets one last check, so a state reached at the deadline
            // still counts.
            return predicate();
        }
    }
}

// Returns true once a task posted behind earlier input has run on the window's thread. The flag is
// shared, so a task that runs after a timeout still writes to live memory.
bool CHeadlessHost::WaitIdle(std::chrono::milliseconds timeout) {
    const auto window = TopWindow();
    if (window == nullptr) return false;
    auto reached = std::make_shared<bool>(false);
    const bool posted = window->PostTask([this, reached] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            *reached = true;
            ++version;
        }
        changed.notify_all();
    });
    if (!posted) return false;
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return *reached;
        },
        timeout);
}

// The getters read the top frame's copy. With no window they return empty values: 0, "", false,
// CB_ERR or (0, 0).
int CHeadlessHost::TopLayoutId() const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    return top != nullptr ? top->layoutId : 0;
}

bool CHeadlessHost::IsShown() const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    return top != nullptr && top->shown;
}

std::string CHeadlessHost::Title() const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    return top != nullptr ? top->title : std::string();
}

std::string CHeadlessHost::Text(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr ? control->text : std::string();
}

bool CHeadlessHost::IsEnabled(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr && control->enabled;
}

bool CHeadlessHost::IsVisible(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr && control->visible;
}

std::vector<std::string> CHeadlessHost::Items(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr ? control->items : std::vector<std::string>();
}

int CHeadlessHost::Selection(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr ? control->selection : CB_ERR;
}

std::pair<int, int> CHeadlessHost::ProgressRange(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr ? std::make_pair(control->rangeLow, control->rangeHigh)
                              : std::make_pair(0, 0);
}

int CHeadlessHost::ProgressPosition(int controlId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const ControlState* control = TopControl(controlId);
    return control != nullptr ? control->position : 0;
}

std::vector<MenuItem> CHeadlessHost::SystemMenu() const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    return top != nullptr ? top->menu : std::vector<MenuItem>();
}

HICON CHeadlessHost::Icon(bool big) const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    if (top == nullptr) return nullptr;
    return big ? top->bigIcon : top->smallIcon;
}

bool CHeadlessHost::IsIconic() const {
    std::lock_guard<std::mutex> lock(mutex);
    const Frame* top = Top();
    return top != nullptr && top->iconic;
}

// Gives the thread of the last window created, even after that window is destroyed.
std::thread::id CHeadlessHost::WindowThread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastWindowThread;
}

}  // namespace vkt3
