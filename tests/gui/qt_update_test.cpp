// An update and a version check clicked through the Qt window against the emulated device,
// and closing the window in the middle of a transfer.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProgressBar>
#include <optional>
#include <string>

#include "emulator/timing_model.h"
#include "resources/resource_ids.h"
#include "tests/gui/gui_session.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

std::string StatusText(CGuiSession& session) {
    auto* status = qobject_cast<QLineEdit*>(session.Control(kStatusLineId));
    return status != nullptr ? status->text().toStdString() : std::string();
}

// Counts message boxes that appear while it is installed.
class CBoxCounter : public QObject {
  public:
    std::atomic<int> shown{0};

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched) != nullptr) {
            ++shown;
        }
        return false;
    }
};

HarnessOptions OlderMainDevice() {
    HarnessOptions options;
    options.device.components[kMainComponent].tag = std::string(kOlderMainTag);
    // Every normal reply keeps well within its time-out, with the GUI thread in the loop.
    options.timeScale = TestTimeScale(0.2);
    return options;
}

TEST(QtUpdateTest, UpdateThenVersionCheckByClicks) {
    CGuiSession session(OlderMainDevice());
    std::string report;
    std::string reportCaption;
    int progressAtEnd = -1;
    session.Run([&] {
        session.AnswerBox(QMessageBox::Warning);
        ASSERT_TRUE(session.Click(kExecuteId));
        ASSERT_TRUE(session.WaitFor(
            [&] { return StatusText(session) == "Version update completed."; }, 120s));
        session.OnGui([&] {
            auto* bar = qobject_cast<QProgressBar*>(session.Control(kProgressId));
            progressAtEnd = bar->value() == bar->maximum() ? 1 : 0;
        });
        // The buttons come back with the next look for the device.
        ASSERT_TRUE(session.Click(kRescanId));
        ASSERT_TRUE(session.Click(kVersionCheckId));
        // The report is modal to the updater window, not to the whole program.
        EXPECT_TRUE(session.WaitFor([&] {
            QMessageBox* box = session.host->OpenMessageBox();
            return box != nullptr && box->windowModality() == Qt::WindowModal &&
                   box->parentWidget() == session.host->Widget(kUpdaterLayoutId);
        }));
        report = session.AnswerBox(QMessageBox::Information, &reportCaption);
        session.OnGui([&] { session.host->Widget(kUpdaterLayoutId)->close(); });
        EXPECT_TRUE(session.WaitForEnd());
    });
    EXPECT_EQ(progressAtEnd, 1);
    EXPECT_TRUE(session.harness.FlashHoldsNewMainOnly());
    EXPECT_EQ(reportCaption, "Version Information");
    // The device now holds the main version the updater carries, not the older one.
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    ASSERT_TRUE(image.has_value());
    const std::string tag(VersionTag(*image));
    EXPECT_NE(report.find("MAIN:\t\t" + tag + " -> " + tag), std::string::npos) << report;
}

TEST(QtUpdateTest, ClosingDuringTransferEndsPromptlyWithoutBox) {
    // At a USB link's speed the transfer lasts seconds: the close meets it half way however
    // slowly the machine gets from the first block to the close.
    HarnessOptions options = OlderMainDevice();
    options.device.timing = kUsbTiming;
    CGuiSession session(options);
    CBoxCounter boxes;
    std::chrono::steady_clock::time_point closed;
    session.Run([&] {
        session.AnswerBox(QMessageBox::Warning);
        ASSERT_TRUE(session.Click(kExecuteId));
        ASSERT_TRUE(session.WaitFor(
            [&] { return StatusText(session).rfind("Data transmit", 0) == 0; }, 60s));
        session.OnGui([&] {
            qApp->installEventFilter(&boxes);
            closed = std::chrono::steady_clock::now();
            session.host->Widget(kUpdaterLayoutId)->close();
        });
        EXPECT_TRUE(session.WaitForEnd(10s));
    });
    qApp->removeEventFilter(&boxes);
    EXPECT_EQ(boxes.shown.load(), 0);
    EXPECT_LT(session.windowEnded - closed, 2s);
    // The transfer stopped part way: the device did not get the whole image.
    EXPECT_LT(session.harness.Received(MessageKind::kWriteBlock).size(), 512u);
    EXPECT_TRUE(session.harness.Received(MessageKind::kEndUpdate).empty());
}

}  // namespace
}  // namespace vkt3
