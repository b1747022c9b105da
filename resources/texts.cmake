# The window layouts and the string table.
target_sources(vkt3_resources PRIVATE ${CMAKE_CURRENT_LIST_DIR}/layouts.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/string_table.cpp)
