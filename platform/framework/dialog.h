// Modal dialogs built from the layouts in resources/: the modal run, the data exchange that
// binds control members, and the default OK and Cancel handling.
#pragma once

#include "platform/framework/types.h"
#include "platform/framework/wnd.h"

class CDialog;

// What DoDataExchange gets: the dialog and the direction.
class CDataExchange {
  public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate)
        : dialog(dialog), saveAndValidate(saveAndValidate) {}
    CDialog* const dialog;
    const BOOL saveAndValidate;
};

// Binds `control` to the dialog's control `id`; from then on the member stands for the
// control. Binding again to the same window changes nothing, so a later UpdateData is safe
// while other threads use the member. An id that the layout does not have leaves the member
// unbound, and its requests do nothing.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog : public CWnd {
  public:
    // `layoutId` names a layout in resources/layouts.h.
    explicit CDialog(UINT layoutId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window on the calling thread, runs OnInitDialog, shows the window and runs
    // its modal loop on this thread until EndDialog. Then the window stops serving other
    // threads, OnDestroy runs (WM_DESTROY), and the window goes. Returns EndDialog's result,
    // or -1 when there is no host or no such layout.
    virtual INT_PTR DoModal();
    // Ends the modal run with `result` once the current handler returns. Any thread.
    void EndDialog(int result);

    virtual BOOL OnInitDialog();
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    UINT LayoutId() const { return layoutId; }
    CWnd* GetParent() const { return parent; }

  protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    // The Exit button, Escape and the close box end the run with IDCANCEL; OK with IDOK.
    virtual void OnOK();
    virtual void OnCancel();
    const MessageMap* GetMessageMap() const override;

  private:
    const UINT layoutId;
    CWnd* const parent;
};
