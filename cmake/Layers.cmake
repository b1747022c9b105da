# Headers are included by layer, e.g. "protocol/septets.h". Each layer's headers are reached
# through a folder of the build tree that holds that layer alone (a link to its source
# folder), so a target sees its own layer's headers and those of the libraries it links, and
# no others: a library that has no business with a layer cannot include from it by accident.
# tests/structure/ checks, in addition, that no file includes from a layer above its own.

# Sets `out_var` to the include folder of `layer`, making it on first use.
function(vkt3_layer_include_dir out_var layer)
  set(root ${PROJECT_BINARY_DIR}/layer_includes/${layer})
  if(NOT IS_SYMLINK ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# Sets `out_var` to the layer of the folder being configured: its first folder under the root.
function(vkt3_current_layer out_var)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${relative}")
  set(${out_var} ${layer} PARENT_SCOPE)
endfunction()

# Makes the library `target` offer its layer's headers to the targets that link it.
function(vkt3_offer_layer_headers target)
  vkt3_current_layer(layer)
  vkt3_layer_include_dir(dir ${layer})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()

# Adds the project's layer folder `layer`: every target in it sees its own layer's headers.
function(vkt3_add_layer layer)
  vkt3_layer_include_dir(dir ${layer})
  get_directory_property(outer INCLUDE_DIRECTORIES)
  include_directories(${dir})
  add_subdirectory(${layer})
  set_directory_properties(PROPERTIES INCLUDE_DIRECTORIES "${outer}")
endfunction()
