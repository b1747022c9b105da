cmake_minimum_required(VERSION 3.25)
# A program we ship carries no test hook: no fault-injecting transport and no test-only
# environment variable (all of ours start with VKT3_). Run as:
# cmake -DPROGRAM=<file> -P shipped_program_test.cmake
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at '${PROGRAM}'")
endif()
file(STRINGS "${PROGRAM}" found REGEX "VKT3_[A-Z_]+|FaultTransport|MidiFaults|DriverFaults")
if(found)
  list(REMOVE_DUPLICATES found)
  foreach(text ${found})
    message(NOTICE "${text}")
  endforeach()
  message(FATAL_ERROR "${PROGRAM} carries test hooks (the texts above)")
endif()
message(STATUS "${PROGRAM} carries no test hook")
