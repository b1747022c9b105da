// The window framework in one include, for the application's code.
#pragma once

#include "platform/framework_app.h"
#include "platform/framework_controls.h"
#include "platform/framework_dialog.h"
#include "platform/framework_message_box.h"
#include "platform/framework_string.h"
#include "platform/framework_types.h"
#include "platform/framework_wnd.h"
