// The host of the Linux desktop program: the framework's dialogs drawn with Qt 6 Widgets from
// their layouts, and message boxes as QMessageBox with the icon of their style.
//
// The window's thread is Qt's GUI thread: construct the host there, after the QApplication,
// and run the application on it. Requests of other threads wait in the framework's queue; the
// queue wakes Qt's event loop through an event descriptor, and the GUI thread runs them between
// Qt's own events, also while a box or another dialog is open. Modal loops are Qt event loops
// that end when the framework's window has ended. Once a window has closed, the framework's
// queue lets waiting threads go at once, so the GUI thread never waits for them.
#pragma once

#include <QIcon>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "hosts/qt/dialog_widget.h"
#include "platform/framework/host.h"

class QEventLoop;
class QMessageBox;
class QSocketNotifier;

namespace vkt3 {

class CUiQueue;

class CQtHost : public CHost {
  public:
    CQtHost();
    ~CQtHost() override;
    CQtHost(const CQtHost&) = delete;
    CQtHost& operator=(const CQtHost&) = delete;

    // The innermost open window of layout `layoutId`; null when none is open.
    CQtDialogWidget* Widget(int layoutId) const;
    // The innermost message box open now; null when none is.
    QMessageBox* OpenMessageBox() const;
    const QIcon& ApplicationIcon() const { return appIcon; }

    // CHost
    void OnWindowCreated(CDialogWindow& window) override;
    void OnWindowShown(CDialogWindow& window) override;
    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    void OnWindowDestroyed(CDialogWindow& window) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;
    void RunModalLoop(CUiQueue& queue, const std::function<bool()>& done) override;

  private:
    struct Frame {
        std::shared_ptr<CDialogWindow> window;
        CQtDialogWidget* widget;
    };
    struct ModalLoop {
        QEventLoop* loop;
        const std::function<bool()>* done;
    };
    class CWakeSignal;

    // Runs what other threads have queued, then ends the modal loops that are done.
    void ServeQueue();
    CQtDialogWidget* WidgetOf(const CDialogWindow& window) const;

    const QIcon appIcon;
    std::shared_ptr<CUiQueue> queue;
    int token;
    std::shared_ptr<CWakeSignal> wake;
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<Frame> frames;
    std::vector<ModalLoop> loops;
    std::vector<QPointer<QMessageBox>> boxes;
};

}  // namespace vkt3
