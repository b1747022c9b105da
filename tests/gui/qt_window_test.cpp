// The updater window as the Qt host draws it: the layout's controls at their converted places,
// texts, states, tab order, default button and keys, icon, and the About entry.
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QtTest/QTest>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/qt/dialog_metrics.h"
#include "resources/resource_ids.h"
#include "tests/gui/gui_session.h"

namespace vkt3 {
namespace {

// Dialog units to pixels: each value on its own, times a quarter of the character width or an
// eighth of the character height, rounded half away from zero.
TEST(QtDialogMetrics, UnitsToPixels) {
    struct Case {
        int units;
        DialogBaseUnits base;
        int horizontal;
        int vertical;
    };
    const Case cases[] = {
        {0, {7, 16}, 0, 0},    {1, {7, 16}, 2, 2},    {2, {7, 16}, 4, 4},
        {6, {7, 16}, 11, 12},  {4, {6, 13}, 6, 7},    {12, {6, 13}, 18, 20},
        {-2, {7, 16}, -4, -4}, {-4, {6, 13}, -6, -7}, {212, {6, 13}, 318, 345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.units) + " units at " + std::to_string(c.base.charWidth) +
                     "x" + std::to_string(c.base.charHeight));
        EXPECT_EQ(HorizontalPixels(c.units, c.base), c.horizontal);
        EXPECT_EQ(VerticalPixels(c.units, c.base), c.vertical);
    }
    EXPECT_EQ(DialogRect(1, 2, 6, 4, {7, 16}), QRect(2, 4, 11, 8));
}

int IdOf(const CQtDialogWidget& window, const QWidget* widget) {
    for (const ControlLayout& control : window.Window().Layout().controls) {
        if (window.Control(control.id) == widget) return control.id;
    }
    return 0;
}

TEST(QtWindowTest, ControlsFollowTheLayout) {
    CGuiSession session;
    session.Run([&] {
        std::string caption;
        EXPECT_EQ(session.AnswerBox(QMessageBox::Warning, &caption),
                  "Please close Fadrex and all applications.");
        EXPECT_EQ(caption, "KAVO VKT-3 Firmware Updater");
        ASSERT_TRUE(session.WaitFor([&] {
            return session.host->Widget(kUpdaterLayoutId) &&
                   session.host->Widget(kUpdaterLayoutId)->isVisible();
        }));
        session.OnGui([&] {
            CQtDialogWidget& window = *session.host->Widget(kUpdaterLayoutId);
            const DialogLayout& layout = *FindDialogLayout(kUpdaterLayoutId);
            EXPECT_EQ(window.windowTitle().toStdString(), "KAVO VKT-3 System v1.21 Updater");
            // Converted with the base units of the font the window shows: the average width
            // of the 52 Latin letters, rounded, and the font's height.
            const QFontMetrics metrics(window.font());
            const DialogBaseUnits base = MeasureBaseUnits(metrics);
            const double averageWidth =
                metrics.horizontalAdvance(
                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                52.0;
            EXPECT_LE(std::abs(base.charWidth - averageWidth), 0.5);
            EXPECT_EQ(base.charHeight, metrics.height());
            EXPECT_EQ(window.size(), QSize(HorizontalPixels(layout.width, base),
                                           VerticalPixels(layout.height, base)));
            for (const ControlLayout& control : layout.controls) {
                SCOPED_TRACE(control.id);
                QWidget* widget = window.Control(control.id);
                ASSERT_NE(widget, nullptr);
                const QRect expected =
                    DialogRect(control.x, control.y, control.width, control.height, base);
                if (control.kind == ControlKind::kComboBox) {
                    // The layout gives the height of the opened list.
                    EXPECT_EQ(widget->pos(), expected.topLeft());
                    EXPECT_EQ(widget->width(), expected.width());
                } else {
                    EXPECT_EQ(widget->geometry(), expected);
                }
                EXPECT_EQ(widget->isVisibleTo(&window), (control.style & style::kVisible) != 0);
                // With the device there, discovery leaves every control as the layout has it.
                EXPECT_TRUE(widget->isEnabled());
                if (auto* button = qobject_cast<QPushButton*>(widget)) {
                    EXPECT_EQ(button->text().toStdString(), control.text);
                    EXPECT_EQ(button->isDefault(), control.id == layout.defaultButtonId);
                }
            }
            EXPECT_EQ(qobject_cast<QPlainTextEdit*>(window.Control(kDeviceStatusId))->toPlainText(),
                      QStringLiteral("Device found. \nReady for update."));
            const QList<QSize> sizes = window.windowIcon().availableSizes();
            for (int size : {16, 32, 48}) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
        });
        session.OnGui([&] { session.host->Widget(kUpdaterLayoutId)->close(); });
    });
}

TEST(QtWindowTest, TabGoesThroughTheLayoutOrderAndEscapeExits) {
    CGuiSession session;
    std::vector<int> visited;
    session.Run([&] {
        session.AnswerBox(QMessageBox::Warning);
        ASSERT_TRUE(session.WaitFor([&] {
            return session.Control(kExecuteId) && session.Control(kExecuteId)->hasFocus();
        }));
        session.OnGui([&] {
            CQtDialogWidget& window = *session.host->Widget(kUpdaterLayoutId);
            for (int i = 0; i < 8; ++i) {
                visited.push_back(IdOf(window, QApplication::focusWidget()));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        EXPECT_TRUE(session.WaitForEnd());
    });
    // The hidden lists take no focus; after the last stop the first comes again.
    EXPECT_EQ(visited,
              (std::vector<int>{kExecuteId, kExitId, kStatusLineId, kRescanId, kStepCounterId,
                                kVersionCheckId, kDeviceStatusId, kExecuteId}));
    // Neither key started a run.
    EXPECT_TRUE(session.harness.Received(MessageKind::kIdentityRequest).empty());
}

TEST(QtWindowTest, EnterPressesTheDefaultButton) {
    CGuiSession session;
    session.Run([&] {
        session.AnswerBox(QMessageBox::Warning);
        ASSERT_TRUE(session.WaitFor([&] {
            return session.Control(kExecuteId) && session.Control(kExecuteId)->isVisible();
        }));
        // From the status line, as from any control that is not a button.
        session.OnGui([&] {
            session.Control(kStatusLineId)->setFocus();
            QTest::keyClick(session.Control(kStatusLineId), Qt::Key_Return);
        });
        EXPECT_TRUE(session.WaitFor([&] { return !session.Control(kExecuteId)->isEnabled(); }));
        // The update has begun: the device is asked who it is.
        EXPECT_TRUE(PollUntil(
            [&] { return !session.harness.Received(MessageKind::kIdentityRequest).empty(); }, 10s));
        session.OnGui([&] { session.host->Widget(kUpdaterLayoutId)->close(); });
    });
}

// Two tasks queued one behind the other before the GUI thread serves its queue again, the
// first opening a box: the box's own loop carries out the second while the box is open, with
// no later request to wake it. Another thread's request queued behind a worker's box is met
// in the same way; had it to wait for the box to close, and were it the one that closes it,
// the window would hang.
TEST(QtWindowTest, ATaskQueuedBehindABoxRunsWhileTheBoxIsOpen) {
    CGuiSession session;
    std::mutex lock;
    std::condition_variable changed;
    bool ran = false;
    bool boxOpenWhenRun = false;
    session.Run([&] {
        session.AnswerBox(QMessageBox::Warning);
        ASSERT_TRUE(session.WaitFor([&] {
            return session.host->Widget(kUpdaterLayoutId) &&
                   session.host->Widget(kUpdaterLayoutId)->isVisible();
        }));
        session.OnGui([&] {
            CDialogWindow& window = session.host->Widget(kUpdaterLayoutId)->Window();
            window.PostTask([&] {
                session.dialog.load()->MessageBox("Queued first", "Box",
                                                  MB_OK | MB_ICONINFORMATION);
            });
            window.PostTask([&] {
                std::lock_guard<std::mutex> guard(lock);
                boxOpenWhenRun = session.host->OpenMessageBox() != nullptr;
                ran = true;
                changed.notify_all();
            });
        });
        // Nothing is asked of the GUI thread meanwhile: any request would wake its loop.
        {
            std::unique_lock<std::mutex> guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, 30s, [&] { return ran; }))
                << "the second task did not run while the box was open";
        }
        EXPECT_EQ(session.AnswerBox(QMessageBox::Information), "Queued first");
        session.OnGui([&] { session.host->Widget(kUpdaterLayoutId)->close(); });
        EXPECT_TRUE(session.WaitForEnd());
    });
    EXPECT_TRUE(boxOpenWhenRun);
}

// The About entry, by its access key and from the context menu: both reach the window's
// system command handler, which opens the About box.
enum class AboutPath { kAccessKey, kContextMenu };

class QtAboutTest : public ::testing::TestWithParam<AboutPath> {};

TEST_P(QtAboutTest, OpensTheAboutBox) {
    CGuiSession session;
    std::string versionText;
    std::string aboutTitle;
    session.Run([&] {
        session.AnswerBox(QMessageBox::Warning);
        ASSERT_TRUE(session.WaitFor([&] {
            return session.Control(kExecuteId) && session.Control(kExecuteId)->hasFocus();
        }));
        session.OnGui([&] {
            CQtDialogWidget* window = session.host->Widget(kUpdaterLayoutId);
            if (GetParam() == AboutPath::kAccessKey) {
                QTest::keyClick(window, Qt::Key_A, Qt::AltModifier);
                return;
            }
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                    window->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(window, &event);
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            QAction* about = nullptr;
            for (QAction* action : menu->actions()) {
                if (action->text() == QStringLiteral("About KAVO VKT-3 Firmware Updater(&A)..."))
                    about = action;
            }
            ASSERT_NE(about, nullptr);
            about->trigger();
            menu->close();
        });
        ASSERT_TRUE(session.WaitFor([&] {
            return session.host->Widget(kAboutLayoutId) &&
                   session.host->Widget(kAboutLayoutId)->isVisible();
        }));
        session.OnGui([&] {
            CQtDialogWidget* about = session.host->Widget(kAboutLayoutId);
            aboutTitle = about->windowTitle().toStdString();
            versionText =
                qobject_cast<QLineEdit*>(about->Control(kVersionBoxId))->text().toStdString();
            qobject_cast<QPushButton*>(about->Control(kAboutOkId))->click();
        });
        EXPECT_TRUE(
            session.WaitFor([&] { return session.host->Widget(kAboutLayoutId) == nullptr; }));
        session.OnGui([&] { session.host->Widget(kUpdaterLayoutId)->close(); });
    });
    EXPECT_EQ(aboutTitle, "About KAVO VKT-3 Firmware Updater");
    EXPECT_EQ(versionText, "KAVO VKT-3 System v1.21 Updater");
}

INSTANTIATE_TEST_SUITE_P(Paths, QtAboutTest,
                         ::testing::Values(AboutPath::kAccessKey, AboutPath::kContextMenu));

}  // namespace
}  // namespace vkt3
