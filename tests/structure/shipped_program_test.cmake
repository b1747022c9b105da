cmake_minimum_required(VERSION 3.25)
# A program we ship carries nothing of the tests: no symbol of a test seam (read with nm -C
# from the program as it is built, before the package strips it), no text of the fault
# transport and no test-only environment variable (all of ours start with VKT3_). Run as:
# cmake -DPROGRAM=<file> -DNM=<nm> ["-DALSO=<regex;...>"] -P shipped_program_test.cmake
# ALSO: symbols that this program in particular must not have.
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at '${PROGRAM}'")
endif()

# The seams, as their demangled names begin.
set(seams
    # what the tests reach through their own entry points (tests/support/test_seams.h and
    # every other ...ForTest)
    "ForTest\\("
    # the fault transport and its driver
    "vkt3::CMidiFaults" "vkt3::MidiFaults\\(" "vkt3::CDriverFaults" "vkt3::CFaultTransport"
    # the readers of the timer calls' account
    "vkt3::TimerPeriods\\(" "vkt3::ResetTimerPeriods\\(" "vkt3::ObserveTimerPeriods\\("
    # the ports' accessors for tests
    "vkt3::CMidiIn::Handle\\(" "vkt3::CMidiOut::DeviceIndex\\("
    # the test host and the end-to-end fixture
    "vkt3::CHeadlessHost" "vkt3::CUpdaterHarness"
    ${ALSO})

set(found "")
execute_process(COMMAND "${NM}" -C "${PROGRAM}" OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT symbols MATCHES "main")
  message(FATAL_ERROR "${NM} -C ${PROGRAM} gave no symbols (${result}): ${nm_error}")
endif()
foreach(seam IN LISTS seams)
  string(REGEX MATCHALL "[^\n]*${seam}[^\n]*" lines "${symbols}")
  # A few of each are enough to find it (a class brings dozens).
  list(LENGTH lines count)
  list(SUBLIST lines 0 3 shown)
  foreach(line IN LISTS shown)
    # address (none for a symbol taken from a library), type, name
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    list(APPEND found "symbol ${name}")
  endforeach()
  if(count GREATER 3)
    math(EXPR more "${count} - 3")
    list(APPEND found "... and ${more} more symbols of ${seam}")
  endif()
endforeach()

file(STRINGS "${PROGRAM}" texts REGEX "VKT3_[A-Z_]+|FaultTransport|MidiFaults|DriverFaults")
foreach(text IN LISTS texts)
  list(APPEND found "text ${text}")
endforeach()

if(found)
  list(REMOVE_DUPLICATES found)
  foreach(entry IN LISTS found)
    message(NOTICE "${entry}")
  endforeach()
  message(FATAL_ERROR "${PROGRAM} carries test seams (above)")
endif()
message(STATUS "${PROGRAM} carries no test seam")
