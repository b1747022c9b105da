// Message boxes: owned by a window (CWnd::MessageBox) or without an owner (AfxMessageBox).
// A box asked for on any thread is shown on the window's thread, modal to the window; the
// asking thread goes on once the box is closed. A window that no longer serves shows nothing
// and answers IDCANCEL.
#pragma once

#include <string>

#include "platform/framework/types.h"

namespace vkt3 {
class CDialogWindow;
}

// A box without an owner; the caption is the application's name. An OK box that names no icon
// gets the warning icon. `helpId` is accepted and not used.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = 0);

// The application's name: the executable's base name unless the application gave one.
std::string AfxGetAppName();

namespace vkt3 {

// Shows a box on `window`'s thread, modal to it (owned or not), or on the calling thread when
// `window` is null. For the framework.
int ShowBoxOnWindow(CDialogWindow* window, bool owned, LPCSTR text, LPCSTR caption, UINT style);

}  // namespace vkt3
