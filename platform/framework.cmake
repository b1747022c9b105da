# The window framework and the named mutexes of the instance slots.
target_sources(vkt3_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/instance_slots.cpp)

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
