#include "platform/framework/types.h"

#ifndef _WIN32

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    return init != nullptr && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

int GetSystemMetrics(int index) {
    // The standard large icon at 96 dots per inch.
    switch (index) {
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        default:
            return 0;
    }
}

#endif
