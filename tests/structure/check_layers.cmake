cmake_minimum_required(VERSION 3.25)
# Checks that every source file under ROOT includes the project's headers only from its own
# layer or from a layer below it, that the fault-injecting transport is included by tests
# alone, the window framework by the window's layers alone, and a program's own folder under
# tools/ by that program alone. Run as: cmake -DROOT=<folder> -P check_layers.cmake. Lists every offending include
# and fails when there is one.
#
# The layers from the bottom up; layers of the same rank may not include each other.
set(layer_ranks
    resources 0
    platform 1
    midi 2
    protocol 3
    update 4
    emulator 5 app 5 hosts 5
    tools 6
    tests 7
    bench 8 fuzz 8)
# Folders only the tests and benchmarks may include from.
set(test_only_folders platform/midi/faults/)
set(test_layers tests bench)
# The window framework: for the window and what draws it and runs it, never for the layers
# below the window (the MIDI driver, the ports, the protocol, the update procedures) or the
# emulated device.
set(window_framework platform/framework)
set(window_layers app hosts tools tests bench fuzz)
# Inside tools/, each program's folder is its own: no other program, and no folder the
# programs share, includes from it. The folders the programs share:
set(shared_tools_folders session command_line)

if(NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "ROOT must name the folder to check, not '${ROOT}'")
endif()

set(layers "")
list(LENGTH layer_ranks count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET layer_ranks ${i} name)
  list(GET layer_ranks ${j} rank)
  set(rank_${name} ${rank})
  list(APPEND layers ${name})
endforeach()

set(offences "")
foreach(layer ${layers})
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp"
       "${ROOT}/${layer}/*.mm")
  foreach(source ${sources})
    file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]+" used "${header}")
      if(NOT DEFINED rank_${used})
        continue()  # not one of the project's layers (a generated or local header)
      endif()
      if(NOT used STREQUAL layer AND NOT rank_${used} LESS rank_${layer})
        list(APPEND offences "${source} includes ${header}: layer ${used} is not below ${layer}")
      endif()
      foreach(folder ${test_only_folders})
        string(FIND "${header}" "${folder}" at)
        string(FIND "${source}" "${folder}" inside)
        if(at EQUAL 0 AND NOT inside EQUAL 0 AND NOT layer IN_LIST test_layers)
          list(APPEND offences "${source} includes ${header}: ${folder} is for tests only")
        endif()
      endforeach()
      string(FIND "${header}" "${window_framework}" at)
      string(FIND "${source}" "${window_framework}" inside)
      if(at EQUAL 0 AND NOT inside EQUAL 0 AND NOT layer IN_LIST window_layers)
        list(APPEND offences
             "${source} includes ${header}: ${window_framework} is for the window's layers only")
      endif()
      if(layer STREQUAL "tools" AND header MATCHES "^tools/([^/]+)/")
        set(program ${CMAKE_MATCH_1})
        if(NOT program IN_LIST shared_tools_folders AND NOT source MATCHES "^tools/${program}/")
          list(APPEND offences
               "${source} includes ${header}: tools/${program}/ is another program's")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  list(LENGTH offences found)
  foreach(offence ${offences})
    message(NOTICE "${offence}")
  endforeach()
  message(FATAL_ERROR "${found} include(s) against the layering")
endif()
message(STATUS "Every include is of its own layer or one below")
