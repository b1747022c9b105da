cmake_minimum_required(VERSION 3.25)
# The layer check itself: run on a small tree with known offences, it must fail and name each
# of them, and only them. Run as: cmake -DCHECKER=<check_layers.cmake> -DFIXTURE=<tree> -P ...
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECKER}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with upward includes:\n${output}")
endif()
set(expected
    "update/procedure.h includes app/window.h: layer app is not below update"
    "app/window.h includes platform/midi/faults/faults.h: platform/midi/faults/ is for tests only"
    "app/window.h includes hosts/qt/qt_host.h: layer hosts is not below app"
    "resources/table.cpp includes platform/sync.h: layer platform is not below resources"
    "update/procedure.h includes platform/framework/dialog.h: platform/framework is for the window's layers only"
    "tools/vkt3_emulator/main.cpp includes tools/vkt3_cli/cli_options.h: tools/vkt3_cli/ is another program's"
    "tools/command_line/exit_status.h includes tools/vkt3_cli/exit_codes.h: tools/vkt3_cli/ is another program's"
    "7 include(s) against the layering")
foreach(line ${expected})
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report '${line}':\n${output}")
  endif()
endforeach()
message(STATUS "The check names each upward include of the fixture")
