// The control classes that dialogs bind to their controls with DDX_Control. Every operation may
// be called from any thread (see CWnd).
#pragma once

#include "platform/framework/string.h"
#include "platform/framework/wnd.h"

class CButton : public CWnd {};

class CEdit : public CWnd {};

// A picture or text that the program never changes.
class CStatic : public CWnd {};

// A drop-down list. Entries keep the order in which they were added.
class CComboBox : public CWnd {
  public:
    // Removes every entry and the selection.
    void ResetContent();
    // Appends an entry; returns its position, or CB_ERR.
    int AddString(LPCSTR text);
    int GetCount() const;
    // The text of entry `index`; empty for a position that does not exist.
    void GetLBText(int index, CString& text) const;
    int GetLBTextLen(int index) const;
    // Selects entry `index`, or nothing for -1. Returns the position, or CB_ERR when nothing is
    // selected afterwards.
    int SetCurSel(int index);
    // The selected position; CB_ERR (-1) when nothing is selected.
    int GetCurSel() const;
};

// A progress bar: a 32-bit range and a position kept within it.
class CProgressCtrl : public CWnd {
  public:
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    // Returns the position before.
    int SetPos(int position);
    int GetPos() const;
};
