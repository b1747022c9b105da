# The window framework: the application, dialogs, controls, strings, message boxes and the
# host that draws them.
vkt3_library(vkt3_framework
  ${CMAKE_CURRENT_LIST_DIR}/framework_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_message_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/framework_wnd.cpp)
target_link_libraries(vkt3_framework PUBLIC vkt3_platform vkt3_resources Threads::Threads)
