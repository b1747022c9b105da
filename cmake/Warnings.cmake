# Warnings for every target of the project; CI turns them into errors.
add_library(vkt3_warnings INTERFACE)
target_compile_options(vkt3_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VKT3_WERROR)
  target_compile_options(vkt3_warnings INTERFACE -Werror)
endif()

# Adds a library of the project with the project's warnings; it offers its layer's headers to
# the targets that link it.
function(vkt3_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC vkt3_warnings)
  vkt3_offer_layer_headers(${name})
endfunction()
