cmake_minimum_required(VERSION 3.25)
# Writes the gzipped manual page of PROGRAM to OUTPUT with help2man, from the program's own
# --help and --version. A program that does not answer --version is given VERSION. With
# COMMANDS (a list), the page also has a section with `PROGRAM COMMAND --help` of each.
# Run as: cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DNAME=... -DVERSION=... -DEPOCH=...
#         -DOUTPUT=... [-DCOMMANDS=...] -P man_page.cmake
foreach(var HELP2MAN GZIP PROGRAM NAME VERSION EPOCH OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE result OUTPUT_VARIABLE version_text
                ERROR_QUIET)
set(version_option "")
if(NOT result EQUAL 0 OR version_text STREQUAL "")
  get_filename_component(program_name ${PROGRAM} NAME)
  set(version_option "--version-string=${program_name} ${VERSION}")
endif()

set(page ${OUTPUT}.tmp)
set(include_option "")
if(COMMANDS)
  get_filename_component(program_name ${PROGRAM} NAME)
  set(include "[COMMANDS]\n")
  foreach(command ${COMMANDS})
    execute_process(COMMAND ${PROGRAM} ${command} --help RESULT_VARIABLE result
                    OUTPUT_VARIABLE help)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${program_name} ${command} --help failed")
    endif()
    # The help as it is printed, made safe for roff: backslashes, and lines that start with
    # a control character.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REPLACE "-" "\\-" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    if(NOT help MATCHES "\n$")
      string(APPEND help "\n")
    endif()
    string(APPEND include ".SS \"${program_name} ${command}\"\n.nf\n${help}.fi\n")
  endforeach()
  file(WRITE ${OUTPUT}.include "${include}")
  set(include_option "--include=${OUTPUT}.include")
endif()
# help2man dates the page from SOURCE_DATE_EPOCH, so the same sources make the same page.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${EPOCH}
          ${HELP2MAN} --no-info --no-discard-stderr "--name=${NAME}" ${version_option}
          ${include_option} --output=${page} ${PROGRAM}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
execute_process(COMMAND ${GZIP} -9nc ${page} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
file(REMOVE ${page} ${OUTPUT}.include)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on the manual page of ${PROGRAM}")
endif()
