/*
 * Runs the updater window. On opening it binds the layout's controls, warns the user, discovers
 * the device and starts the link's receive thread. After that it serves the core's worker threads
 * through the window-service methods. Each service that touches a control first checks
 * core.RunCancelled(), so once closing has cancelled the run, late calls from a worker leave the
 * controls alone. OnDestroy fixes the shutdown order: stop listening, close the ports, cancel the
 * run, stop the receive thread, then wait for the worker. The destructor repeats the last three
 * steps.
 */
#include "app/rv3_updator_dlg.h"

#include "app/about_dlg.h"
#include "app/rv3_updator_app.h"
#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"

namespace vkt3 {

namespace {

// The framework ends the dialog on IDOK and IDCANCEL; Execute takes IDOK's place.
static_assert(kExecuteId == IDOK && kExitId == IDCANCEL);

// A worker's progress and status line, carried to the window's thread together.
constexpr UINT kProgressAndStatusMessage = WM_APP;

// Each entry ties one message, command or button id to its handler; messages not listed here go to
// the base map given in GetMessageMap.
const MessageMapEntry kDialogEntries[] = {
    SysCommandEntry<&CRv3UpdatorDlg::OnSysCommand>(),
    PaintEntry<&CRv3UpdatorDlg::OnPaint>(),
    QueryDragIconEntry<&CRv3UpdatorDlg::OnQueryDragIcon>(),
    ClickedEntry<&CRv3UpdatorDlg::OnExecute>(kExecuteId),
    DestroyEntry<&CRv3UpdatorDlg::OnDestroy>(),
    ClickedEntry<&CRv3UpdatorDlg::OnRescanDevice>(kRescanId),
    ClickedEntry<&CRv3UpdatorDlg::OnVersionCheck>(kVersionCheckId),
    CommandEntry<&CRv3UpdatorDlg::OnVerify>(kVerifyCommandId),
    MessageEntry<&CRv3UpdatorDlg::OnProgressAndStatus>(kProgressAndStatusMessage),
};

}  // namespace

CRv3UpdatorDlg::CRv3UpdatorDlg(CWnd* parent)
    : CDialog(kUpdaterLayoutId, parent), icon(nullptr), core(link, *this) {
    // The icon stays null when there is no application object, as with a window built on its own.
    if (CWinApp* app = AfxGetApp()) {
        icon = app->LoadIcon(kAppIconId);
    }
}

CRv3UpdatorDlg::~CRv3UpdatorDlg() {
    // Normally OnDestroy has done this already; a window that never ran does it here.
    core.CancelRun();
    link.StopReceiveThread();
    // Waiting comes last, so the worker has seen the cancel and the receive thread has stopped
    // before core and link are destroyed.
    core.WaitForWorker();
}

const MessageMap* CRv3UpdatorDlg::GetMessageMap() const {
    // CDialog's map is the base, so anything without an entry here gets the dialog's default
    // handling; the map is built once, on the first call.
    static const MessageMap map{CDialog::GetMessageMap(), kDialogEntries};
    return &map;
}

void CRv3UpdatorDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, kInputListId, inputPortList);
    DDX_Control(pDX, kOutputListId, outputPortList);
    DDX_Control(pDX, kProgressId, progressBar);
    DDX_Control(pDX, kExecuteId, executeButton);
    DDX_Control(pDX, kStatusLineId, statusLine);
    DDX_Control(pDX, kRescanId, rescanButton);
    DDX_Control(pDX, kBitmapId, bitmapFrame);
    DDX_Control(pDX, kStepCounterId, stepCounter);
    DDX_Control(pDX, kVersionCheckId, versionCheckButton);
    DDX_Control(pDX, kDeviceStatusId, deviceStatusBox);
}

BOOL CRv3UpdatorDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    ShowBox(LoadStringText(kCloseOtherAppsTextId), MB_ICONWARNING);
    // The box above was owned: its caption is the warning caption, not "Error".

    if (CMenu* systemMenu = GetSystemMenu(FALSE)) {
        const CString aboutText = LoadStringText(kAboutMenuTextId);
        // The About entry and its separator are added only when the menu text loads; an empty
        // string leaves the system menu unchanged.
        if (!aboutText.IsEmpty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, kAboutBoxCommandId, aboutText);
        }
    }
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);

    // Discovery comes first because the port-count test reads the lists it fills and may disable
    // the buttons that discovery has just enabled.
    DiscoverDevice();
    ApplyPortCountTest();

    // A receive thread that fails to start is reported, but the window still opens.
    if (!link.StartReceiveThread()) {
        MessageBox(kThreadStartFailedText, LoadStringText(kErrorCaptionTextId),
                   MB_OK | MB_ICONERROR);
    }
    // The bar starts at 0 to 100; a worker can change the range through SetProgressRange.
    progressBar.SetRange32(0, 100);
    SetWindowText(InstanceName(CurrentInstanceNumber()).c_str());
    return TRUE;
}

void CRv3UpdatorDlg::ShowBox(LPCSTR text, UINT style) {
    // Only the icon bits are compared: MB_ICONWARNING gets the program title as caption, and
    // MB_ICONERROR or any other icon gets the error caption.
    const UINT caption =
        (style & MB_ICONMASK) == MB_ICONWARNING ? kProgramTitleTextId : kErrorCaptionTextId;
    MessageBox(text, LoadStringText(caption), MB_OK | style);
}

// ---------------------------------------------------------------------------------------------
// Closing

// The window cancels a run and only then lets its members go: the ports are closed, a waiting
// worker wakes with status 255, and both the receive thread and the worker are waited for.
// Neither waits for this thread: the window has stopped serving their requests already.
void CRv3UpdatorDlg::OnDestroy() {
    link.EndListening();
    link.ClosePorts();
    core.CancelRun();
    link.StopReceiveThread();
    core.WaitForWorker();
    // The base handler runs only after every thread that could call back into the controls has
    // ended.
    CDialog::OnDestroy();
}

void CRv3UpdatorDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // The system uses the low four bits of a system command id, so they are masked off before the
    // id is compared with the About command.
    if ((id & 0xFFF0) == kAboutBoxCommandId) {
        CAboutDlg about;
        about.DoModal();
    } else {
        CDialog::OnSysCommand(id, lParam);
    }
}

void CRv3UpdatorDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    // While the window is minimised, the icon background is erased before the icon is drawn onto
    // it.
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    CRect client;
    GetClientRect(&client);
    // Centres the icon. For example, a client 100 wide and an icon 32 wide give x = (100 - 32 + 1)
    // / 2 = 34.
    const int x = (client.Width() - iconWidth + 1) / 2;
    const int y = (client.Height() - iconHeight + 1) / 2;
    dc.DrawIcon(x, y, icon);
}

HCURSOR CRv3UpdatorDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(icon);
}

// ---------------------------------------------------------------------------------------------
// Window services for the workers

void CRv3UpdatorDlg::ResetControls() {
    // After a cancel the buttons are not re-enabled and the run is not marked ended.
    if (core.RunCancelled()) return;
    executeButton.EnableWindow(TRUE);
    rescanButton.EnableWindow(TRUE);
    core.MarkRunEnded();
}

void CRv3UpdatorDlg::EnableExecute(bool enable) {
    if (core.RunCancelled()) return;
    executeButton.EnableWindow(enable ? TRUE : FALSE);
}

void CRv3UpdatorDlg::ClearProgress() {
    if (core.RunCancelled()) return;
    // Empties the step counter and status line and sets the bar to 0 together, as version check,
    // verify and rescan need before they start.
    stepCounter.SetWindowText("");
    statusLine.SetWindowText("");
    progressBar.SetPos(0);
}

std::string CRv3UpdatorDlg::LoadText(UINT textId) {
    // No cancel check here: this only reads a text resource and touches no control.
    return LoadStringText(textId).Str();
}

void CRv3UpdatorDlg::SetStatusLine(const std::string& text) {
    if (core.RunCancelled()) return;
    statusLine.SetWindowText(text.c_str());
}

void CRv3UpdatorDlg::SetStepCounter(const std::string& text) {
    if (core.RunCancelled()) return;
    stepCounter.SetWindowText(text.c_str());
}

void CRv3UpdatorDlg::SetProgressRange(std::int32_t low, std::int32_t high) {
    if (core.RunCancelled()) return;
    progressBar.SetRange32(low, high);
}

void CRv3UpdatorDlg::SetProgressPos(std::int32_t position) {
    if (core.RunCancelled()) return;
    progressBar.SetPos(position);
}

void CRv3UpdatorDlg::SetProgressAndStatus(std::int32_t position, const std::string& text) {
    if (core.RunCancelled()) return;
    // SendMessage returns only after OnProgressAndStatus has run on the window's thread, so the
    // pointer to the caller's string is still valid while the handler reads it. Called from the
    // window's own thread, it runs the handler directly.
    SendMessage(kProgressAndStatusMessage, static_cast<WPARAM>(position),
                reinterpret_cast<LPARAM>(&text));
}

LRESULT CRv3UpdatorDlg::OnProgressAndStatus(WPARAM position, LPARAM text) {
    // No cancel check here; the sender checked before sending.
    progressBar.SetPos(static_cast<int>(position));
    statusLine.SetWindowText(reinterpret_cast<const std::string*>(text)->c_str());
    return 0;
}

void CRv3UpdatorDlg::ShowErrorBox(UINT textId) {
    if (core.RunCancelled()) return;
    ShowBox(LoadStringText(textId), MB_ICONERROR);
}

void CRv3UpdatorDlg::ShowVersionReport(const std::string& text) {
    if (core.RunCancelled()) return;
    // The box is modal, so the caller waits here until the user closes it.
    MessageBox(text.c_str(), kVersionInformationText, MB_OK | MB_ICONINFORMATION);
}

}  // namespace vkt3
