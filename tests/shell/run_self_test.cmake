# Runs `kelpa-ocr --self-test` under xvfb-run with every per-user folder in
# WORK_DIR, so that the test never touches the user's data. With LOCALE "bo" the
# settings file starts the interface in Tibetan.
#   cmake -DPROGRAM=... -DLOCALE=zh|bo -DWORK_DIR=... -P run_self_test.cmake

file(REMOVE_RECURSE ${WORK_DIR})
# The per-user application folder is named after the application identifier.
set(app_folder ${WORK_DIR}/data/org.kelpa.ocr)
file(MAKE_DIRECTORY ${app_folder} ${WORK_DIR}/cache ${WORK_DIR}/config ${WORK_DIR}/runtime)
file(CHMOD ${WORK_DIR}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
if(LOCALE STREQUAL "bo")
  file(WRITE ${app_folder}/settings.json "{\n  \"locale\": \"bo\",\n  \"engine\": \"auto\"\n}\n")
endif()

set(ENV{XDG_DATA_HOME} ${WORK_DIR}/data)
set(ENV{XDG_CACHE_HOME} ${WORK_DIR}/cache)
set(ENV{XDG_CONFIG_HOME} ${WORK_DIR}/config)
set(ENV{XDG_RUNTIME_DIR} ${WORK_DIR}/runtime)
# The HTTP API of a running copy of the program may hold the default port.
set(ENV{KELPA_OCR_API_PORT} 0)

set(snapshot ${WORK_DIR}/kelpa-ocr-self-test-${LOCALE}.png)
execute_process(
  COMMAND xvfb-run -a -s "-screen 0 1400x1000x24" ${PROGRAM} --self-test --snapshot ${snapshot}
  RESULT_VARIABLE result
  TIMEOUT 200)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kelpa-ocr --self-test (${LOCALE}) failed: ${result}")
endif()
if(NOT EXISTS ${snapshot})
  message(FATAL_ERROR "the self-test passed without writing ${snapshot}")
endif()
message(STATUS "snapshot: ${snapshot}")
