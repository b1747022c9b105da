# The Windows resource script, generated from the layout and string tables that every other
# face reads too: the dialogs, the string table, the icon, the manifest and the "BIN" firmware
# images, numbered as resource_ids.h numbers them (the tool is compiled with it).
vkt3_build_tool(make_resource_script
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/make_resource_script.cpp
          ${CMAKE_CURRENT_LIST_DIR}/layouts.cpp
          ${CMAKE_CURRENT_LIST_DIR}/string_table.cpp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/resource_ids.h
          ${CMAKE_CURRENT_LIST_DIR}/layouts.h
          ${CMAKE_CURRENT_LIST_DIR}/string_table.h
          ${CMAKE_CURRENT_LIST_DIR}/firmware_catalog.h)

set(resource_script ${CMAKE_CURRENT_BINARY_DIR}/vkt3_updater.rc)
set(app_icon ${CMAKE_CURRENT_LIST_DIR}/icons/app.ico)
set(app_manifest ${CMAKE_CURRENT_LIST_DIR}/app.manifest)
add_custom_command(
  OUTPUT ${resource_script}
  COMMAND ${make_resource_script_COMMAND} ${resource_script} ${app_icon} ${app_manifest}
          ${image_dir}
  DEPENDS ${make_resource_script_COMMAND}
  COMMENT "Writing the resource script"
  VERBATIM)

# The script names files that the resource compiler reads: any change to one of them rebuilds
# the resources.
set_source_files_properties(${resource_script} PROPERTIES
  OBJECT_DEPENDS "${app_icon};${app_manifest};${image_files}")
add_library(vkt3_resource_script OBJECT ${resource_script})
add_dependencies(vkt3_resource_script vkt3_firmware_images)
