/*
 * Drives the updater window from a Qt timer, one state per stage. It accepts the start-up warning,
 * clicks Execute, takes a picture once the transfer bar is two fifths along, and waits for the
 * update to complete. It then clicks the rescan button and the version check button, and takes a
 * picture of the version report before closing it and the window. Each tick looks up the window
 * and any open message box again through the host, and reads progress from the session's last run
 * record. A critical box, a wrong ending, an unsaved picture or an overrun deadline calls Fail,
 * which closes the box and window so the application's run can end.
 */
#include "tools/vkt3_updater/demo_tour.h"

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <cstdio>
#include <optional>

#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"

namespace vkt3 {
namespace {

using namespace std::chrono_literals;

// Emulated at USB speed, the update takes about half a minute.
constexpr auto kTourLimit = 180s;
// Each timeout runs Step once.
constexpr auto kLookInterval = 20ms;
// How long the version box must have been on screen before it is photographed.
constexpr auto kDrawTime = 300ms;
// Pixels added on each side of the captured area.
constexpr int kMargin = 24;

// A null, hidden or disabled control counts as not clickable.
bool Clickable(QWidget* control) {
    return control != nullptr && control->isVisible() && control->isEnabled();
}

}  // namespace

CDemoTour::CDemoTour(CDesktopHost& givenHost, const CUpdaterSession& givenSession,
                     QString givenFolder)
    : host(givenHost), session(givenSession), folder(std::move(givenFolder)) {
    timer.setInterval(kLookInterval);
    QObject::connect(&timer, &QTimer::timeout, [this] { Step(); });
}

// Step runs only from the timer, so nothing happens until Start is called, and the deadline counts
// from here.
void CDemoTour::Start() {
    deadline = std::chrono::steady_clock::now() + kTourLimit;
    timer.start();
}

// The state is set first, so the next tick sees kFailed and stops the timer. Dismissing the box
// and closing the window lets the application's run return.
void CDemoTour::Fail(const QString& why) {
    std::fprintf(stderr, "vkt3-updater-demo: screenshot tour failed: %s\n", qPrintable(why));
    state = State::kFailed;
    if (QMessageBox* box = host.OpenMessageBox()) box->button(QMessageBox::Ok)->click();
    if (CQtDialogWidget* window = host.Widget(kUpdaterLayoutId)) window->close();
}

// The screen around the updater window and the box over it, as the display shows them.
bool CDemoTour::Shoot(const QString& name) {
    CQtDialogWidget* window = host.Widget(kUpdaterLayoutId);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (window == nullptr || screen == nullptr) return false;
    QRect area = window->frameGeometry();
    if (QMessageBox* box = host.OpenMessageBox()) area = area.united(box->frameGeometry());
    // Room for the window manager's frame, which Qt may not know the size of yet.
    area = area.adjusted(-kMargin, -kMargin, kMargin, kMargin).intersected(screen->geometry());
    // Window 0 is the whole screen, so the grab shows the window manager's frame and the box as
    // drawn.
    const QPixmap picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = QDir(folder).filePath(name);
    if (picture.isNull() || !picture.save(path, "PNG")) return false;
    // The saved path goes to stdout so the caller can collect the picture.
    std::printf("%s\n", qPrintable(path));
    return true;
}

void CDemoTour::Step() {
    // The first tick after the tour ends, either way, stops the timer.
    if (state == State::kDone || state == State::kFailed) {
        timer.stop();
        return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
        Fail(QStringLiteral("the run did not end in time"));
        return;
    }
    CQtDialogWidget* window = host.Widget(kUpdaterLayoutId);
    QMessageBox* box = host.OpenMessageBox();
    // A critical box in any state fails the tour at once.
    if (box != nullptr && box->icon() == QMessageBox::Critical) {
        Fail(QStringLiteral("error box: ") + box->text());
        return;
    }
    // Only the start-up warning comes before the window.
    if (window == nullptr && state != State::kWarning) return;
    switch (state) {
        case State::kWarning:
            // The start-up warning comes before the window is shown.
            if (box != nullptr && box->icon() == QMessageBox::Warning) {
                box->button(QMessageBox::Ok)->click();
                state = State::kExecute;
            }
            break;
        case State::kExecute:
            if (box == nullptr && Clickable(window->Control(kExecuteId))) {
                // Recorded before the click so later states can tell the new run from one already
                // in the record; an empty record counts as run 0.
                runsBefore = session.LastRun().value_or(RunRecord{}).number;
                static_cast<QPushButton*>(window->Control(kExecuteId))->click();
                state = State::kTransfer;
            }
            break;
        case State::kTransfer: {
            const auto* bar = qobject_cast<QProgressBar*>(window->Control(kProgressId));
            const std::optional<RunRecord> run = session.LastRun();
            if (!run || run->number == runsBefore) break;  // not started yet
            if (run->outcome != RunOutcome::kUnderWay) {
                Fail(QStringLiteral("the update ended before the transfer picture"));
                return;
            }
            // With a bar from 0 to 100, the picture is taken once the value reaches 40; the
            // product is divided in integers, so a 0 to 7 bar needs 2.
            const bool transmitting = run->step == RunStep::kTransfer;
            // Well into the transfer, so the bar shows.
            if (transmitting && bar != nullptr &&
                bar->value() - bar->minimum() >= (bar->maximum() - bar->minimum()) * 2 / 5) {
                if (!Shoot(QStringLiteral("updater-transfer.png"))) {
                    Fail(QStringLiteral("could not save the transfer picture"));
                    return;
                }
                state = State::kCompleted;
            }
            break;
        }
        case State::kCompleted: {
            const std::optional<RunRecord> run = session.LastRun();
            // Waits until the new run has ended; only an update that completed goes on.
            if (!run || run->number == runsBefore || run->outcome == RunOutcome::kUnderWay) break;
            if (run->kind != RunKind::kUpdate || run->outcome != RunOutcome::kCompleted) {
                Fail(QStringLiteral("the update ended without completing (%1, %2)")
                         .arg(QString::fromLatin1(RunOutcomeName(run->outcome)),
                              QString::fromLatin1(FailureKindName(run->failure))));
                return;
            }
            // After an update the buttons stay locked until the device is looked for again.
            if (box == nullptr && Clickable(window->Control(kRescanId))) {
                static_cast<QPushButton*>(window->Control(kRescanId))->click();
                state = State::kRescanned;
            }
            break;
        }
        case State::kRescanned:
            if (box == nullptr && Clickable(window->Control(kVersionCheckId))) {
                static_cast<QPushButton*>(window->Control(kVersionCheckId))->click();
                state = State::kReport;
            }
            break;
        case State::kReport:
            if (box != nullptr &&
                box->windowTitle() == QString::fromLatin1(kVersionInformationText)) {
                // The display draws a new window a little after it is shown.
                const auto now = std::chrono::steady_clock::now();
                // boxSeen starts as the zero time point and marks the first tick the report was
                // seen; later ticks wait until kDrawTime has passed since then.
                if (boxSeen == std::chrono::steady_clock::time_point{}) boxSeen = now;
                if (now - boxSeen < kDrawTime) break;
                if (!Shoot(QStringLiteral("updater-version-report.png"))) {
                    Fail(QStringLiteral("could not save the version report picture"));
                    return;
                }
                box->button(QMessageBox::Ok)->click();
                // Closing the window ends the application's run, after which Succeeded reports
                // kDone.
                window->close();
                state = State::kDone;
            }
            break;
        case State::kDone:
        case State::kFailed:
            break;
    }
    // Flushed each tick so a script reading stdout sees each path at once.
    std::fflush(stdout);
}

}  // namespace vkt3
