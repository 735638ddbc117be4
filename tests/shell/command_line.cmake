# The window's command-line manners, without a display: --help and --version on standard output
# with status 0; an unknown option on standard error with status 2.
#   cmake -DPROGRAM=... -DVERSION=... -P command_line.cmake

foreach(case "--help|0|^usage: kelpa-ocr \\[FILE\\.\\.\\.\\]\n.*--version" "-h|0|^usage: kelpa-ocr"
    "--version|0|^kelpa-ocr ${VERSION}\n$" "--bogus|2|^$")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 option)
  list(GET fields 1 status)
  list(GET fields 2 stdout_pattern)
  execute_process(COMMAND ${PROGRAM} ${option} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL status)
    message(FATAL_ERROR "kelpa-ocr ${option}: status ${result}, not ${status}\n${out}${err}")
  endif()
  if(NOT out MATCHES "${stdout_pattern}")
    message(FATAL_ERROR "kelpa-ocr ${option}: standard output does not match ${stdout_pattern}:\n${out}")
  endif()
  if(status EQUAL 0 AND NOT err STREQUAL "")
    message(FATAL_ERROR "kelpa-ocr ${option} wrote to standard error:\n${err}")
  endif()
  if(status EQUAL 2 AND NOT err MATCHES "unknown option ${option}")
    message(FATAL_ERROR "kelpa-ocr ${option}: standard error does not name the option:\n${err}")
  endif()
endforeach()
