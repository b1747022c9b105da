// The application icon (kAppIconId) for the Qt host: the same .ico file that the Windows
// resource script uses, linked into the program, with its 16, 32 and 48 pixel images.
#pragma once

#include <QIcon>

namespace vkt3 {

// Null icon when the embedded file cannot be read (no ICO image reader in this Qt).
QIcon AppIcon();

}  // namespace vkt3
