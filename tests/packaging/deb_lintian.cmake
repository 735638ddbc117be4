# Makes the Debian package with CPack, as `make package` does, and runs lintian on it: no errors
# allowed (warnings are printed).
#   cmake -DBUILD_DIR=... -DOUT_DIR=... -P deb_lintian.cmake

file(REMOVE_RECURSE ${OUT_DIR})
execute_process(
  COMMAND cpack --config ${BUILD_DIR}/CPackConfig.cmake -G DEB -B ${OUT_DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${result})")
endif()
file(GLOB debs ${OUT_DIR}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${OUT_DIR}, found: ${debs}")
endif()

execute_process(COMMAND dpkg-deb --info ${debs} OUTPUT_VARIABLE info)
message("${info}")
execute_process(
  COMMAND lintian --fail-on error --display-info --tag-display-limit 0 ${debs}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
message("lintian ${debs}:\n${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lintian found errors (${result})")
endif()
