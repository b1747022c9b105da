#include "platform/framework_dialog.h"

#include <memory>

#include "platform/framework_host.h"
#include "platform/framework_queue.h"
#include "platform/framework_window.h"
#include "resources/layouts.h"

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (pDX == nullptr || pDX->dialog == nullptr) return;
    const std::shared_ptr<vkt3::CDialogWindow>& window = pDX->dialog->window_;
    // Rebinding would race with threads that already use the member.
    if (window == nullptr || control.window_ == window) return;
    if (window->FindControl(id) == nullptr) return;
    control.window_ = window;
    control.controlId_ = id;
}

CDialog::CDialog(UINT layoutId, CWnd* parent) : layoutId_(layoutId), parent_(parent) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    vkt3::CHost* host = vkt3::CurrentHost();
    const vkt3::DialogLayout* layout = vkt3::FindDialogLayout(static_cast<int>(layoutId_));
    if (host == nullptr || layout == nullptr) return -1;

    const std::shared_ptr<vkt3::CUiQueue> queue = vkt3::CUiQueue::ForThisThread();
    // A dialog run from another dialog's handler is modal over it: the one below takes no
    // input until this one has ended.
    std::shared_ptr<vkt3::CDialogWindow> below = vkt3::ActiveWindow();
    if (below != nullptr && below->queue_ != queue) below.reset();

    const auto window = std::make_shared<vkt3::CDialogWindow>(*layout, *this, *host, queue);
    window_ = window;
    vkt3::RegisterLiveWindow(window);
    if (below != nullptr) ++below->modalDepth_;

    host->OnWindowCreated(*window);
    OnInitDialog();
    if (!window->ended_) {
        window->shown_ = true;
        host->OnWindowShown(*window);
        host->RunModalLoop(*queue, [&] { return window->ended_; });
    }

    // Other threads are let go before the close hook, which may wait for them.
    queue->StopServing(window->token_);
    WindowProc(WM_DESTROY, 0, 0);
    window->destroyed_ = true;
    window->shown_ = false;
    host->OnWindowDestroyed(*window);
    vkt3::UnregisterLiveWindow(window.get());
    if (below != nullptr) --below->modalDepth_;
    return window->result_;
}

void CDialog::EndDialog(int result) {
    vkt3::CDialogWindow* window = window_.get();
    if (window == nullptr) return;
    window->Run([&] {
        window->result_ = result;
        window->ended_ = true;
    });
    // A host loop waiting for input looks at the end condition again.
    window->queue_->Wake();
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
