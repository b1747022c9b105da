// The window framework in one include, for the application's code.
#pragma once

#include "platform/framework/app.h"
#include "platform/framework/controls.h"
#include "platform/framework/dialog.h"
#include "platform/framework/message_box.h"
#include "platform/framework/string.h"
#include "platform/framework/types.h"
#include "platform/framework/wnd.h"
