#include "hosts/qt/qt_host.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "hosts/qt/app_icon.h"
#include "platform/framework/queue.h"

namespace vkt3 {

// An event descriptor that any thread may signal and the GUI thread watches. Kept alive by
// the queue's wake handler as long as a thread may still call it.
class CQtHost::CWakeSignal {
  public:
    CWakeSignal() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~CWakeSignal() {
        if (fd >= 0) close(fd);
    }
    CWakeSignal(const CWakeSignal&) = delete;
    CWakeSignal& operator=(const CWakeSignal&) = delete;

    void Signal() const {
        const std::uint64_t one = 1;
        // A full counter still wakes the reader; nothing to do on failure.
        [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    }
    void Clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
    }

    const int fd;
};

namespace {

// Set while the GUI thread queues its own marker task, which needs no wake.
thread_local bool queuingMarker = false;

QMessageBox::Icon BoxIcon(UINT style) {
    switch (style & MB_ICONMASK) {
        case MB_ICONERROR:
            return QMessageBox::Critical;
        case MB_ICONWARNING:
            return QMessageBox::Warning;
        case MB_ICONINFORMATION:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

QString DisplayText(const std::string& text) {
    QString value = QString::fromStdString(text);
    value.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return value;
}

}  // namespace

CQtHost::CQtHost()
    : appIcon(AppIcon()),
      queue(CUiQueue::ForThisThread()),
      token(queue->Register()),
      wake(std::make_shared<CWakeSignal>()) {
    notifier = std::make_unique<QSocketNotifier>(wake->fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [this] { ServeQueue(); });
    queue->SetWakeHandler([wake = wake] {
        if (!queuingMarker) wake->Signal();
    });
}

CQtHost::~CQtHost() {
    queue->SetWakeHandler({});
    notifier.reset();
    queue->StopServing(token);
}

void CQtHost::ServeQueue() {
    wake->Clear();
    // A marker task of the host's own: the tasks queued before it run, then the queue returns
    // without waiting for more.
    bool reached = false;
    queuingMarker = true;
    const bool queued = queue->Post(token, [&reached] { reached = true; });
    queuingMarker = false;
    if (queued) queue->RunUntil([&reached] { return reached; });
    const std::vector<ModalLoop> currentLoops = loops;
    for (const ModalLoop& loop : currentLoops) {
        if ((*loop.done)()) loop.loop->quit();
    }
}

void CQtHost::RunModalLoop(CUiQueue& /*queue*/, const std::function<bool()>& done) {
    QEventLoop loop;
    loops.push_back({&loop, &done});
    ServeQueue();
    // Nothing runs between this test and exec() that could end the window unseen: an end
    // comes through the queue, and the queue's wake is an event that exec() handles.
    if (!done()) loop.exec();
    loops.pop_back();
}

CQtDialogWidget* CQtHost::WidgetOf(const CDialogWindow& window) const {
    for (const Frame& frame : frames) {
        if (frame.window.get() == &window) return frame.widget;
    }
    return nullptr;
}

CQtDialogWidget* CQtHost::Widget(int layoutId) const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->window->LayoutId() == layoutId) return it->widget;
    }
    return nullptr;
}

QMessageBox* CQtHost::OpenMessageBox() const {
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
        if (!it->isNull()) return it->data();
    }
    return nullptr;
}

void CQtHost::OnWindowCreated(CDialogWindow& window) {
    // A dialog run while another is open is modal over it.
    QWidget* parent = frames.empty() ? nullptr : frames.back().widget;
    auto* widget = new CQtDialogWidget(window, appIcon, parent);
    frames.push_back({window.shared_from_this(), widget});
    // The framework centres the minimised icon in the client area it knows of.
    window.PostClientSize(widget->width(), widget->height());
}

void CQtHost::OnWindowShown(CDialogWindow& window) {
    CQtDialogWidget* widget = WidgetOf(window);
    if (widget == nullptr) return;
    widget->show();
    widget->raise();
    widget->activateWindow();
    widget->FocusFirstControl();
}

void CQtHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    if (CQtDialogWidget* widget = WidgetOf(window)) widget->Apply(change, controlId);
}

void CQtHost::OnWindowDestroyed(CDialogWindow& window) {
    const auto it = std::find_if(frames.begin(), frames.end(),
                                 [&](const Frame& frame) { return frame.window.get() == &window; });
    if (it == frames.end()) return;
    // Input only ever reaches the framework through its queue, so no handler of this widget
    // is running now.
    delete it->widget;
    frames.erase(it);
}

int CQtHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    if (QThread::currentThread() != qApp->thread()) {
        // Widgets live on the GUI thread only; the message must not be lost.
        std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
        return IDOK;
    }
    QWidget* owner = window != nullptr ? WidgetOf(*window) : nullptr;
    if (owner == nullptr && !frames.empty()) owner = frames.back().widget;
    const bool okCancel = (request.style & MB_TYPEMASK) == MB_OKCANCEL;
    QMessageBox box(BoxIcon(request.style), QString::fromStdString(request.caption),
                    DisplayText(request.text),
                    okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    // The box's own text control sets tabs 80 pixels apart, which splits the columns of the
    // version report. Drawn as plain text, tabs stop every eight characters, as in the
    // system's boxes the report was laid out for.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setTextInteractionFlags(Qt::NoTextInteraction);
    }
    box.setWindowModality(owner != nullptr && request.owned ? Qt::WindowModal
                                                            : Qt::ApplicationModal);
    boxes.push_back(&box);
    // Tasks queued behind the one that opened this box were announced by wakes that the loop
    // running this task may have taken already: wake again, so that the box's own loop serves
    // them while the box is open, as it serves every request that comes later.
    wake->Signal();
    const int answer = box.exec();
    boxes.erase(std::find(boxes.begin(), boxes.end(), &box));
    // Escape or the close box on an OK box count as OK, as with the system's boxes.
    return answer == QMessageBox::Cancel ? IDCANCEL : IDOK;
}

}  // namespace vkt3
