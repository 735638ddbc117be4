# Runs `kelpa-ocr --self-test` under xvfb-run with every per-user folder in
# WORK_DIR, so that the test never touches the user's data. With LOCALE "bo" the
# settings file starts the interface in Tibetan.
#   cmake -DPROGRAM=... -DLOCALE=zh|bo -DWORK_DIR=... [-DHIDDEN_LANGUAGES=zh-cn;...]
#         [-DEXPECT_FAILURE=text] -P run_self_test.cmake
# HIDDEN_LANGUAGES hides every installed face that covers one of these fontconfig
# languages from this run only (a fontconfig file of its own that takes the
# system's and rejects those faces), as on a machine without them. EXPECT_FAILURE
# turns the test round: the self-test must fail, and say the text.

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

if(HIDDEN_LANGUAGES)
  set(rejected "")
  foreach(language IN LISTS HIDDEN_LANGUAGES)
    string(APPEND rejected "      <pattern><patelt name=\"lang\"><string>${language}</string></patelt></pattern>\n")
  endforeach()
  file(WRITE ${WORK_DIR}/fonts.conf "<?xml version=\"1.0\"?>
<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">
<fontconfig>
  <include ignore_missing=\"no\">/etc/fonts/fonts.conf</include>
  <selectfont>
    <rejectfont>
${rejected}    </rejectfont>
  </selectfont>
</fontconfig>
")
  set(ENV{FONTCONFIG_FILE} ${WORK_DIR}/fonts.conf)
endif()

set(snapshot ${WORK_DIR}/kelpa-ocr-self-test-${LOCALE}.png)
execute_process(
  COMMAND xvfb-run -a -s "-screen 0 1400x1000x24" ${PROGRAM} --self-test --snapshot ${snapshot}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 200)
message("${output}")
if(DEFINED EXPECT_FAILURE)
  if(result EQUAL 0)
    message(FATAL_ERROR "kelpa-ocr --self-test (${LOCALE}) passed; it should have failed with: ${EXPECT_FAILURE}")
  endif()
  string(FIND "${output}" "${EXPECT_FAILURE}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "kelpa-ocr --self-test (${LOCALE}) failed (${result}), but not with: ${EXPECT_FAILURE}")
  endif()
  return()
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kelpa-ocr --self-test (${LOCALE}) failed: ${result}")
endif()
if(NOT EXISTS ${snapshot})
  message(FATAL_ERROR "the self-test passed without writing ${snapshot}")
endif()
message(STATUS "snapshot: ${snapshot}")
