// The console host: what a run of the updater window looks like on a terminal and in a log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/console/console_host.h"
#include "platform/framework.h"
#include "resources/layouts.h"
#include "resources/resource_ids.h"

namespace vkt3 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A dialog that plays a script of changes during its initialisation and ends at once.
class CScriptDlg : public CDialog {
  public:
    explicit CScriptDlg(std::function<void(CScriptDlg&)> givenScript)
        : CDialog(kUpdaterLayoutId), script(std::move(givenScript)) {}

    CProgressCtrl progressBar;
    CEdit statusLine;
    CEdit stepCounter;
    CEdit deviceStatus;
    std::vector<int> answers;

  protected:
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, kProgressId, progressBar);
        DDX_Control(pDX, kStatusLineId, statusLine);
        DDX_Control(pDX, kStepCounterId, stepCounter);
        DDX_Control(pDX, kDeviceStatusId, deviceStatus);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        script(*this);
        EndDialog(IDOK);
        return TRUE;
    }

  private:
    std::function<void(CScriptDlg&)> script;
};

// Captures what the host writes to its two streams.
class Capture {
  public:
    Capture() : stream(open_memstream(&buffer, &size)) {}
    ~Capture() {
        std::fclose(stream);
        std::free(buffer);
    }
    std::FILE* Stream() { return stream; }
    std::string Text() {
        std::fflush(stream);
        return std::string(buffer, size);
    }

  private:
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream;
};

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

class ConsoleHostTest : public ::testing::Test {
  protected:
    // An update as the window shows it: a progress bar that takes a second per tenth, a
    // status line in the middle, then a burst of positions far faster than the bar is drawn.
    void RunUpdate(bool terminal) {
        CConsoleHost host(out.Stream(), err.Stream(), terminal ? 1 : 0);
        host.SetClock([this] { return now; });
        SetCurrentHost(&host);
        CScriptDlg dialog([this](CScriptDlg& d) {
            d.SetWindowText("KAVO VKT-3 System v1.21 Updater (2)");
            d.deviceStatus.SetWindowText("Device found. \r\nReady for update.");
            d.progressBar.SetRange32(0, 100);
            d.stepCounter.SetWindowText("1/2");
            d.statusLine.SetWindowText("Erasing Flash memory.");
            d.stepCounter.SetWindowText("2/2");
            for (int position = 10; position <= 100; position += 10) {
                now += 1s;
                d.progressBar.SetPos(position);
                if (position == 50) d.statusLine.SetWindowText("Data transmit  2048 / 1048576 ");
            }
            d.progressBar.SetPos(0);
            for (int position = 1; position <= 100; ++position) {
                now += 1ms;
                d.progressBar.SetPos(position);
            }
            d.statusLine.SetWindowText("Version update completed.");
            d.answers.push_back(d.MessageBox("Transfer error occurred.", "Error", MB_ICONERROR));
            d.answers.push_back(d.MessageBox("Please close Fadrex and all applications.",
                                             "KAVO VKT-3 Firmware Updater", MB_ICONWARNING));
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(dialog.answers, (std::vector<int>{IDOK, IDOK}));
        SetCurrentHost(nullptr);
    }

    Capture out;
    Capture err;
    Clock::time_point now{};
};

TEST_F(ConsoleHostTest, PlainOutputIsOneLinePerChange) {
    RunUpdate(false);
    const std::string text = out.Text();
    EXPECT_NE(text.find("KAVO VKT-3 System v1.21 Updater (2)\n"), std::string::npos);
    EXPECT_NE(text.find("Device found. \nReady for update.\n"), std::string::npos);
    EXPECT_NE(text.find("[1/2] Erasing Flash memory.\n"), std::string::npos);
    EXPECT_NE(text.find("[2/2] Data transmit  2048 / 1048576 \n"), std::string::npos);
    EXPECT_NE(text.find("[2/2] Version update completed.\n"), std::string::npos);
    EXPECT_NE(text.find("KAVO VKT-3 Firmware Updater: Please close Fadrex and all applications.\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Transfer error occurred."), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(err.Text(), "Error: Transfer error occurred.\n");

    // A second per tenth: each tenth is drawn, with the time left from the pace so far. The
    // burst afterwards is drawn only at its first and its last position.
    const std::vector<std::string> expected = {
        "Progress 10%, 0:09 left",  "Progress 20%, 0:08 left", "Progress 30%, 0:07 left",
        "Progress 40%, 0:06 left",  "Progress 50%, 0:05 left", "Progress 60%, 0:04 left",
        "Progress 70%, 0:03 left",  "Progress 80%, 0:02 left", "Progress 90%, 0:01 left",
        "Progress 100%, 0:00 left", "Progress 1%, 0:00 left",  "Progress 100%, 0:00 left",
    };
    EXPECT_EQ(LinesStartingWith(text, "Progress "), expected);
}

TEST_F(ConsoleHostTest, TerminalRedrawsTheBarInPlace) {
    RunUpdate(true);
    const std::string text = out.Text();
    EXPECT_NE(text.find("\r[###############...............] 50%  0:05 left\033[K"),
              std::string::npos);
    // A status line clears the bar, and the bar comes back below it.
    EXPECT_NE(text.find("\r\033[K[2/2] Data transmit  2048 / 1048576 \n\r[###############"),
              std::string::npos);
    // A full bar stays on its own line.
    EXPECT_NE(text.find("\r[##############################] 100%  0:00 left\033[K\n"),
              std::string::npos);
    EXPECT_NE(text.find("[2/2] Version update completed.\n"), std::string::npos);
    EXPECT_EQ(err.Text(), "Error: Transfer error occurred.\n");
}

}  // namespace

}  // namespace vkt3
