// Resources of the updater's own executable: found by type and integer id, loaded and locked
// in place. On Windows these are the system's calls; elsewhere they read the table of data
// that the build linked into the program.
#pragma once

#include "platform/win32_types.h"

#ifndef _WIN32
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
#endif
