// The demo's screenshot tour, for scripts/screenshots: the demo runs itself as a user would
// (answers the start-up warning, clicks "Execute", then "Rescan Device" and "Version Check",
// closes the window)
// and captures the screen around the window during the transfer and with the version report
// open. Every step goes through the same widgets a user clicks; where a run is and how it
// ended it reads from the window's run record, as the other programs do.
#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>

#include "tools/session/updater_session.h"
#include "tools/vkt3_updater/desktop_host.h"

namespace vkt3 {

class CDemoTour {
  public:
    // Writes updater-transfer.png and updater-version-report.png into `folder`. `session`
    // runs the application whose window the tour drives.
    CDemoTour(CDesktopHost& host, const CUpdaterSession& session, QString folder);

    // Starts looking at the window; it goes on inside the application's run.
    void Start();
    // Whether both pictures were taken and the window closed without an error box.
    bool Succeeded() const { return state == State::kDone; }

  private:
    enum class State {
        kWarning,
        kExecute,
        kTransfer,
        kCompleted,
        kRescanned,
        kReport,
        kDone,
        kFailed
    };

    void Step();
    bool Shoot(const QString& name);
    void Fail(const QString& why);

    CDesktopHost& host;
    const CUpdaterSession& session;
    const QString folder;
    QTimer timer;
    State state = State::kWarning;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point boxSeen{};
    std::uint32_t runsBefore = 0;  // the window's run count before the tour's update
};

}  // namespace vkt3
