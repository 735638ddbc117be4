# Checks the menu entry and the AppStream data as installed, with the freedesktop.org tools.
#   cmake -DPREFIX=... -P validate_shipped_files.cmake

foreach(check
    "desktop-file-validate;${PREFIX}/share/applications/org.kelpa.ocr.desktop"
    "appstreamcli;validate;--no-net;--pedantic;${PREFIX}/share/metainfo/org.kelpa.ocr.metainfo.xml")
  execute_process(COMMAND ${check} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message("${check}:\n${output}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${check} failed (${result})")
  endif()
endforeach()
