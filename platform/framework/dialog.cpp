#include "platform/framework/dialog.h"

#include <memory>

#include "platform/framework/host.h"
#include "platform/framework/queue.h"
#include "platform/framework/window.h"
#include "resources/layouts.h"

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (pDX == nullptr || pDX->dialog == nullptr) return;
    const std::shared_ptr<vkt3::CDialogWindow>& window = pDX->dialog->window;
    // Rebinding would race with threads that already use the member.
    if (window == nullptr || control.window == window) return;
    if (window->FindControl(id) == nullptr) return;
    control.window = window;
    control.controlId = id;
}

CDialog::CDialog(UINT givenLayoutId, CWnd* givenParent)
    : layoutId(givenLayoutId), parent(givenParent) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    vkt3::CHost* host = vkt3::CurrentHost();
    const vkt3::DialogLayout* layout = vkt3::FindDialogLayout(static_cast<int>(layoutId));
    if (host == nullptr || layout == nullptr) return -1;

    const std::shared_ptr<vkt3::CUiQueue> queue = vkt3::CUiQueue::ForThisThread();
    // A dialog run from another dialog's handler is modal over it: the one below takes no
    // input until this one has ended.
    std::shared_ptr<vkt3::CDialogWindow> below = vkt3::ActiveWindow();
    if (below != nullptr && below->queue != queue) below.reset();

    const auto currentWindow = std::make_shared<vkt3::CDialogWindow>(*layout, *this, *host, queue);
    window = currentWindow;
    vkt3::RegisterLiveWindow(currentWindow);
    if (below != nullptr) ++below->modalDepth;

    host->OnWindowCreated(*currentWindow);
    OnInitDialog();
    if (!currentWindow->ended) {
        currentWindow->shown = true;
        host->OnWindowShown(*currentWindow);
        host->RunModalLoop(*queue, [&] { return currentWindow->ended; });
    }

    // Other threads are let go before the close hook, which may wait for them.
    queue->StopServing(currentWindow->token);
    WindowProc(WM_DESTROY, 0, 0);
    currentWindow->destroyed = true;
    currentWindow->shown = false;
    host->OnWindowDestroyed(*currentWindow);
    vkt3::UnregisterLiveWindow(currentWindow.get());
    if (below != nullptr) --below->modalDepth;
    return currentWindow->result;
}

void CDialog::EndDialog(int result) {
    vkt3::CDialogWindow* currentWindow = window.get();
    if (currentWindow == nullptr) return;
    currentWindow->Run([&] {
        currentWindow->result = result;
        currentWindow->ended = true;
    });
    // A host loop waiting for input looks at the end condition again.
    currentWindow->queue->Wake();
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange* /*pDX*/) {}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

const MessageMap* CDialog::GetMessageMap() const {
    static const MessageMapEntry entries[] = {
        ClickedEntry<&CDialog::OnOK>(IDOK),
        ClickedEntry<&CDialog::OnCancel>(IDCANCEL),
    };
    static const MessageMap map{CWnd::GetMessageMap(), entries};
    return &map;
}
