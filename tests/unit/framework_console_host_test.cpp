// The console host: what a run of the updater window looks like on a terminal and in a log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/console/console_host.h"
#include "platform/framework/framework.h"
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
    // An update as the window shows it: the erase's two passes on a bar of 0 to 10, then a
    // transfer bar that takes a second per tenth with its status changing at every block, and
    // a burst of positions far faster than the line is drawn.
    // `screen`: where the output goes instead of `out`.
    void RunUpdate(ConsoleStyle style, int columns = 80, Capture* screen = nullptr) {
        CConsoleHost host((screen != nullptr ? screen : &out)->Stream(), err.Stream(), style);
        host.SetClock([this] { return now; });
        host.SetWidth(columns);
        CConsoleHost::Roles roles;
        roles.eraseSizes = {4096, 1048576};
        host.SetRoles(roles);
        SetCurrentHost(&host);
        CScriptDlg dialog([this](CScriptDlg& d) {
            d.SetWindowText("KAVO VKT-3 System v1.21 Updater (2)");
            d.deviceStatus.SetWindowText("Device found. \r\nReady for update.");
            d.stepCounter.SetWindowText("1/2");
            d.progressBar.SetRange32(0, 10);
            for (int pass = 0; pass < 2; ++pass) {
                d.progressBar.SetPos(1);
                d.statusLine.SetWindowText("Erasing Flash memory.");
                now += 1s;
                d.progressBar.SetPos(10);
            }
            d.stepCounter.SetWindowText("2/2");
            d.progressBar.SetRange32(0, 100);
            for (int position = 0; position <= 100; position += 2) {
                const std::string status = "Data transmit  " + std::to_string(position) + " / 100 ";
                d.statusLine.SetWindowText(status.c_str());
                now += 200ms;
                d.progressBar.SetPos(position);
            }
            d.statusLine.SetWindowText("Version update completed.");
            d.answers.push_back(d.MessageBox("Transfer error occurred.", "Error", MB_ICONERROR));
            d.answers.push_back(d.MessageBox("Please close Fadrex and all applications.",
                                             "KAVO VKT-3 Firmware Updater", MB_ICONWARNING));
            // The bar cleared after the run: nothing to draw.
            d.progressBar.SetPos(0);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(dialog.answers, (std::vector<int>{IDOK, IDOK}));
        SetCurrentHost(nullptr);
    }

    Capture out;
    Capture err;
    Clock::time_point now{};
};

TEST_F(ConsoleHostTest, LinesAreOnePerStatusChangeAndTenth) {
    RunUpdate(ConsoleStyle::kLines);
    const std::string text = out.Text();
    EXPECT_NE(text.find("KAVO VKT-3 System v1.21 Updater (2)\n"), std::string::npos);
    EXPECT_NE(text.find("Device found. \nReady for update.\n"), std::string::npos);
    EXPECT_NE(text.find("[1/2] Erasing Flash memory.\n"), std::string::npos);
    EXPECT_NE(text.find("[2/2] Version update completed.\n"), std::string::npos);
    EXPECT_NE(text.find("KAVO VKT-3 Firmware Updater: Please close Fadrex and all applications.\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Transfer error occurred."), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(err.Text(), "Error: Transfer error occurred.\n");

    // The erase in bytes at the end of each pass; the transfer at each tenth, with the time
    // left from the pace so far.
    const std::vector<std::string> erase = {"[1/2] Erasing Flash memory.  4096 / 1048576",
                                            "[1/2] Erasing Flash memory.  1048576 / 1048576"};
    EXPECT_EQ(LinesStartingWith(text, "[1/2] Erasing Flash memory.  "), erase);
    const std::vector<std::string> transfer = LinesStartingWith(text, "[2/2] Data transmit");
    ASSERT_EQ(transfer.size(), 11u) << text;
    EXPECT_EQ(transfer[0], "[2/2] Data transmit  0 / 100 ");
    EXPECT_EQ(transfer[1], "[2/2] Data transmit  10 / 100  10%, 0:09 left");
    EXPECT_EQ(transfer[5], "[2/2] Data transmit  50 / 100  50%, 0:05 left");
    EXPECT_EQ(transfer[10], "[2/2] Data transmit  100 / 100  100%");
}

TEST_F(ConsoleHostTest, TerminalRedrawsOneStatusLineInPlace) {
    RunUpdate(ConsoleStyle::kTerminal);
    const std::string text = out.Text();
    EXPECT_EQ(text.find('\033'), std::string::npos);
    // The transfer's count starts at its own 0, not where the erase left the bar.
    const std::size_t transfer = text.find("Data transmit");
    ASSERT_NE(transfer, std::string::npos) << text;
    EXPECT_EQ(text.compare(transfer, 22, "Data transmit  0 / 100"), 0) << text;
    // The line is redrawn with a carriage return, bar and time left beside the status.
    EXPECT_NE(text.find("\r[2/2] Data transmit  50 / 100  [##########..........] 50%, 0:05 left"),
              std::string::npos)
        << text;
    // The erase ends at its full size, and its line stays.
    EXPECT_NE(text.find("\r[1/2] Erasing Flash memory.  1048576 / 1048576\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\r[2/2] Version update completed."), std::string::npos);
    // The outcome on a line of its own, and nothing drawn again after it and the box.
    EXPECT_TRUE(
        text.ends_with("\r[2/2] Version update completed.\nKAVO VKT-3 Firmware Updater: "
                       "Please close Fadrex and all applications.\n"))
        << text;
    // Few lines: the title, the device, the box and a line per kind of status.
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 8) << text;
    EXPECT_EQ(err.Text(), "Error: Transfer error occurred.\n");
}

// Each drawing of a line on a terminal: what a carriage return or a line end begins.
std::vector<std::string> Drawings(const std::string& text) {
    std::vector<std::string> drawings(1);
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            drawings.emplace_back();
        } else {
            drawings.back() += c;
        }
    }
    return drawings;
}

// What does not fit a narrow terminal goes: the bar first, then the bytes; the step, the
// percent and the time left stay as long as they fit.
TEST_F(ConsoleHostTest, ANarrowLineGivesUpTheBarThenTheBytes) {
    struct Case {
        int columns;
        std::string line;  // at half the transfer
    };
    const Case cases[] = {
        {80, "[2/2] Data transmit  50 / 100  [##########..........] 50%, 0:05 left"},
        {50, "[2/2] Data transmit  50 / 100  50%, 0:05 left"},
        {40, "[2/2] Data transmit  50%, 0:05 left"},
        {30, "[2/2] Data transmit  50%, 0:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        Capture screen;
        RunUpdate(ConsoleStyle::kTerminal, c.columns, &screen);
        const std::vector<std::string> drawings = Drawings(screen.Text());
        EXPECT_NE(std::find(drawings.begin(), drawings.end(), c.line), drawings.end())
            << screen.Text();
        // Every drawing with progress fits; texts printed as lines (title, boxes, outcome)
        // may wrap.
        for (const std::string& drawing : drawings) {
            if (drawing.find('%') != std::string::npos ||
                drawing.find(" / ") != std::string::npos) {
                EXPECT_LT(drawing.size(), static_cast<std::size_t>(c.columns)) << drawing;
            }
        }
    }
}

// A read-back after the transfer shares its bar, so that the time left covers both; its bytes
// and its percent are the read-back's own, as the transfer's are the transfer's.
TEST_F(ConsoleHostTest, AReadBackCountsItsOwnBytesOnTheTransfersBar) {
    CConsoleHost host(out.Stream(), err.Stream(), ConsoleStyle::kLines);
    host.SetClock([this] { return now; });
    SetCurrentHost(&host);
    CScriptDlg dialog([this](CScriptDlg& d) {
        d.stepCounter.SetWindowText("2/2");
        d.progressBar.SetRange32(0, 200);
        for (const char* label : {"Data transmit", "Verify"}) {
            const int base = std::string(label) == "Verify" ? 100 : 0;
            for (int offset = 0; offset < 100; offset += 2) {
                const std::string status =
                    std::string(label) + "  " + std::to_string(offset) + " / 100 ";
                d.statusLine.SetWindowText(status.c_str());
                now += 200ms;
                d.progressBar.SetPos(base + offset + 2);
            }
        }
    });
    dialog.DoModal();
    SetCurrentHost(nullptr);
    const std::vector<std::string> transfer = LinesStartingWith(out.Text(), "[2/2] Data transmit");
    const std::vector<std::string> verify = LinesStartingWith(out.Text(), "[2/2] Verify");
    ASSERT_EQ(transfer.size(), 11u) << out.Text();
    ASSERT_EQ(verify.size(), 11u) << out.Text();
    EXPECT_EQ(transfer[5], "[2/2] Data transmit  50 / 100  50%, 0:15 left");
    EXPECT_EQ(transfer[10], "[2/2] Data transmit  100 / 100  100%, 0:10 left");
    EXPECT_EQ(verify[0], "[2/2] Verify  0 / 100 ");
    EXPECT_EQ(verify[5], "[2/2] Verify  50 / 100  50%, 0:05 left");
    EXPECT_EQ(verify[10], "[2/2] Verify  100 / 100  100%");
}

TEST_F(ConsoleHostTest, QuietAndJson) {
    {
        SCOPED_TRACE("quiet");
        RunUpdate(ConsoleStyle::kQuiet);
        EXPECT_EQ(out.Text(), "");
        EXPECT_EQ(err.Text(), "Error: Transfer error occurred.\n");
    }
    Capture json;
    Capture jsonErr;
    {
        CConsoleHost host(json.Stream(), jsonErr.Stream(), ConsoleStyle::kJson);
        // 2026-03-01 12:00:00.250 UTC, and a field of the program's own.
        host.SetWallClock(
            [] { return std::chrono::system_clock::time_point(1772366400s + 250ms); });
        host.SetJsonFields([] { return std::string(",\"run\":1"); });
        SetCurrentHost(&host);
        CScriptDlg dialog([](CScriptDlg& d) {
            d.stepCounter.SetWindowText("2/2");
            d.progressBar.SetRange32(0, 4096);
            // The first text of a kind is an object; one that only changes its numbers goes
            // with the next progress object, or before the next kind when none comes.
            d.statusLine.SetWindowText("Data \"transmit\"\t0");
            d.statusLine.SetWindowText("Data \"transmit\"\t2048");
            d.progressBar.SetPos(2048);
            d.statusLine.SetWindowText("Data \"transmit\"\t2048");
            d.statusLine.SetWindowText("Data \"transmit\"\t4096");
            d.statusLine.SetWindowText("Version update completed.");
            d.MessageBox("Line one\r\nLine two", "Version Information", MB_ICONINFORMATION);
        });
        dialog.DoModal();
        SetCurrentHost(nullptr);
    }
    const std::string time = R"("time":"2026-03-01T12:00:00.250Z")";
    const std::string data = R"(Data \"transmit\"\t)";
    EXPECT_EQ(json.Text(),
              R"({"event":"step",)" + time + R"(,"step":"2/2","run":1})" + "\n" +
                  R"({"event":"progress",)" + time +
                  R"(,"step":"2/2","phase":"bar","done":0,"total":4096,"run":1})" + "\n" +
                  R"({"event":"status",)" + time + R"(,"text":")" + data + R"(0","run":1})" + "\n" +
                  R"({"event":"progress",)" + time +
                  R"(,"step":"2/2","phase":"bar","done":2048,"total":4096,"status":")" + data +
                  R"(2048","run":1})" + "\n" + R"({"event":"status",)" + time + R"(,"text":")" +
                  data + R"(4096","run":1})" + "\n" + R"({"event":"status",)" + time +
                  R"(,"text":"Version update completed.","run":1})" + "\n" +
                  R"({"event":"message",)" + time +
                  R"(,"kind":"information","caption":"Version Information",)" +
                  R"("text":"Line one\nLine two","run":1})" + "\n");
}

}  // namespace

}  // namespace vkt3
