cmake_minimum_required(VERSION 3.25)
# The check of the shipped programs itself: run on a program that carries a test seam of each
# kind, it must fail and name each of them. Run as:
# cmake -DCHECKER=<shipped_program_test.cmake> -DNM=<nm> -DPROGRAM=<fixture program> -P ...
execute_process(COMMAND ${CMAKE_COMMAND} -DPROGRAM=${PROGRAM} -DNM=${NM}
                        "-DALSO=vkt3::CVirtualBus" -P ${CHECKER}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a program with test seams:\n${output}")
endif()
set(expected
    "symbol vkt3::FailNextThreadStartsForTest(int)"
    "symbol vkt3::CMidiFaults::ResetForTest()"
    "symbol vkt3::TimerPeriods()"
    "symbol vkt3::CMidiIn::Handle() const"
    "symbol vkt3::CVirtualBus::Clear()"
    "text VKT3_TEST_TIME_STRETCH")
foreach(line ${expected})
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report '${line}':\n${output}")
  endif()
endforeach()
message(STATUS "The check names each test seam of the fixture")
