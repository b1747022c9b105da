// The updater window on the Qt host for the gui tests. The window runs on the test's main
// thread, which is Qt's GUI thread; a script on a thread of its own drives it through the
// framework's queue, so every look at a widget and every click happens on the GUI thread, as
// a user's would. The emulated device, the bus and the time scale come from the end-to-end
// harness.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "hosts/qt/qt_host.h"
#include "platform/framework/queue.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

// Fontconfig, under Qt, keeps its configuration until the process ends. Each gui test file is
// a program of its own and includes this header once.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

// Qt here is not built with ThreadSanitizer: its own thread pool synchronises through futexes
// that the sanitizer cannot see, so the memory calls Qt makes are not checked. Only the GUI
// thread calls into Qt; the code of the updater and of the tests is checked as everywhere.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}

namespace vkt3 {

inline QApplication& GuiApplication() {
    static int argc = 1;
    static char name[] = "gui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

class CGuiSession {
  public:
    explicit CGuiSession(HarnessOptions options = {}) : harness(std::move(options)) {
        GuiApplication();
        host = std::make_unique<CQtHost>();
        queue = CUiQueue::ForThisThread();
        token = queue->Register();
    }
    ~CGuiSession() { queue->StopServing(token); }

    // Runs the updater window here until it ends, and `script` on a thread of its own
    // meanwhile. Returns when both have ended.
    void Run(const std::function<void()>& script) {
        SetCurrentHost(host.get());
        std::thread driver([&] {
            script();
            scriptEnded = true;
            // A script cut short by a failed assertion leaves the window open: close it, so
            // that the test ends with its failure instead of hanging.
            if (!ended && !WaitForEnd()) {
                ADD_FAILURE() << "The script ended with the updater window still open.";
            }
        });
        {
            CRv3UpdatorDlg window(nullptr);
            dialog = &window;
            window.DoModal();
            windowEnded = std::chrono::steady_clock::now();
            dialog = nullptr;
        }
        ended = true;
        // A script still waiting for the GUI is let go.
        queue->StopServing(token);
        driver.join();
        SetCurrentHost(nullptr);
    }

    // Runs `work` on the GUI thread and returns its result; a default value once the window
    // has ended.
    template <typename Work>
    auto OnGui(Work work) -> decltype(work()) {
        using Result = decltype(work());
        if constexpr (std::is_void_v<Result>) {
            queue->Call(token, work);
        } else {
            Result result{};
            queue->Call(token, [&] { result = work(); });
            return result;
        }
    }

    // Looks at `condition` on the GUI thread until it holds; false on time-out or when the
    // window has ended.
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended) {
            if (OnGui(condition)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Waits until the window has ended; when it has not after `timeout`, closes it (so the
    // test goes on) and returns false.
    bool WaitForEnd(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (ended) return true;
        // Closed as a user would: an open box first, then the window; again until it has
        // ended, as a worker may have another box to show.
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (!ended && std::chrono::steady_clock::now() < giveUp) {
            OnGui([&] {
                if (QMessageBox* box = host->OpenMessageBox()) {
                    box->button(QMessageBox::Ok)->click();
                } else if (CQtDialogWidget* widget = host->Widget(kUpdaterLayoutId)) {
                    widget->close();
                }
            });
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The updater window's control; call on the GUI thread.
    QWidget* Control(int controlId) const {
        CQtDialogWidget* widget = host->Widget(kUpdaterLayoutId);
        return widget != nullptr ? widget->Control(controlId) : nullptr;
    }

    // Waits for a box with `icon` and closes it with OK; its text, or "" when none came.
    std::string AnswerBox(QMessageBox::Icon icon, std::string* caption = nullptr) {
        std::string text;
        WaitFor([&] {
            QMessageBox* box = host->OpenMessageBox();
            if (box == nullptr || box->icon() != icon) return false;
            text = box->text().toStdString();
            if (caption != nullptr) *caption = box->windowTitle().toStdString();
            box->button(QMessageBox::Ok)->click();
            return true;
        });
        return text;
    }

    // Waits until a button of the updater window can be clicked, and clicks it as the mouse
    // would; false when it never could.
    bool Click(int controlId, std::chrono::milliseconds timeout = 30s) {
        return WaitFor(
            [&] {
                auto* button = qobject_cast<QPushButton*>(Control(controlId));
                if (button == nullptr || !button->isVisible() || !button->isEnabled()) return false;
                button->click();
                return true;
            },
            timeout);
    }

    CUpdaterHarness harness;
    // Not run: the window finds its icon and slot through it, as in the program.
    CRv3UpdatorApp application;
    std::unique_ptr<CQtHost> host;
    std::atomic<CRv3UpdatorDlg*> dialog{nullptr};
    std::atomic<bool> ended{false};
    std::atomic<bool> scriptEnded{false};
    std::chrono::steady_clock::time_point windowEnded;

  private:
    std::shared_ptr<CUiQueue> queue;
    int token = 0;
};

}  // namespace vkt3
