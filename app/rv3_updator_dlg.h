// The updater window: one modal dialog with four buttons, a status line, a step counter, a
// progress bar and the device status box. It owns the device link (ports and reply state) and
// the updater core, which runs the update and version check on worker threads and reports
// through the window's services.
#pragma once

#include <string>

#include "platform/framework/framework.h"
#include "update/updater_core.h"

namespace vkt3 {

class CRv3UpdatorDlg : public CDialog, public CWindowServices {
  public:
    explicit CRv3UpdatorDlg(CWnd* parent = nullptr);
    ~CRv3UpdatorDlg() override;

    BOOL OnInitDialog() override;

    // Lists the MIDI ports, looks for the device's pair for this copy's slot, selects it and
    // tells the user what was found.
    void DiscoverDevice();

    // Window services for the workers; they do nothing once the window is going away.
    std::string LoadText(UINT textId) override;
    void SetStatusLine(const std::string& text) override;
    void SetStepCounter(const std::string& text) override;
    void SetProgressRange(std::int32_t low, std::int32_t high) override;
    void SetProgressPos(std::int32_t position) override;
    void SetProgressAndStatus(std::int32_t position, const std::string& text) override;
    void ShowErrorBox(UINT textId) override;
    void ShowVersionReport(const std::string& text) override;
    void ResetControls() override;
    void EnableExecute(bool enable) override;
    void ClearProgress() override;

    // Message map handlers.
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnDestroy();
    void OnExecute();
    void OnRescanDevice();
    void OnVersionCheck();
    void OnVerify();
    // On the window's thread: the bar to `position`, then the status line to the text that
    // `text` points to (a std::string).
    LRESULT OnProgressAndStatus(WPARAM position, LPARAM text);

    // Whether a run is under way: from the click that started it until the window was handed
    // back and its worker has ended. What a program that drives the window waits on before it
    // reads how the run ended (core.LastRun()).
    bool RunUnderWay() const { return core.Busy() || core.WorkerRunning(); }

    HICON icon;
    CComboBox inputPortList;
    CComboBox outputPortList;
    CProgressCtrl progressBar;
    CButton executeButton;
    CEdit statusLine;
    CButton rescanButton;
    CStatic bitmapFrame;
    CEdit stepCounter;
    CButton versionCheckButton;
    CEdit deviceStatusBox;

    // The device link first: the core refers to it and goes first.
    CDeviceLink link;
    CUpdaterCore core;

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
    const MessageMap* GetMessageMap() const override;

  private:
    // Disables "Execute" and "Version Check" when there is exactly one output port or no
    // input port at all.
    void ApplyPortCountTest();
    // Opens both ports on the selected pair for a run of `kind`; false (after telling the
    // user) when one failed.
    bool OpenSelectedPorts(RunKind kind);
    void EnterRunningState(RunKind kind);
    void StartRun(RunKind kind);
    void ShowBox(LPCSTR text, UINT style);
};

}  // namespace vkt3
