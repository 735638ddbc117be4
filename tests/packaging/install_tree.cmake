# Installs the build into a fresh prefix, as `cmake --install build --prefix P --strip` does for a
# user, and checks what lands there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE_DIR=... -P install_tree.cmake

file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --strip
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(expected
  bin/kelpa-ocr
  bin/kelpa-ocr-cli
  share/kelpa-ocr/engine/worker.py
  share/applications/org.kelpa.ocr.desktop
  share/metainfo/org.kelpa.ocr.metainfo.xml
  share/icons/hicolor/16x16/apps/org.kelpa.ocr.png
  share/icons/hicolor/48x48/apps/org.kelpa.ocr.png
  share/icons/hicolor/256x256/apps/org.kelpa.ocr.png
  share/icons/hicolor/512x512/apps/org.kelpa.ocr.png
  share/man/man1/kelpa-ocr.1.gz
  share/man/man1/kelpa-ocr-cli.1.gz
  share/doc/kelpa-ocr/copyright
  share/doc/kelpa-ocr/changelog.gz)
foreach(path IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# Every module of the engine, whatever it is called and in whichever of its packages, and none of
# its tests.
file(GLOB_RECURSE engine_modules RELATIVE ${SOURCE_DIR}/engine ${SOURCE_DIR}/engine/*.py)
list(FILTER engine_modules EXCLUDE REGEX "^tests/")
foreach(module IN LISTS engine_modules)
  if(NOT EXISTS ${PREFIX}/share/kelpa-ocr/engine/${module})
    message(FATAL_ERROR "engine module not installed: ${module}")
  endif()
endforeach()
file(GLOB_RECURSE leftovers ${PREFIX}/share/kelpa-ocr/engine/tests/* ${PREFIX}/share/kelpa-ocr/engine/*.pyc)
if(leftovers)
  message(FATAL_ERROR "installed what only the source tree needs: ${leftovers}")
endif()

# The installed programs find their engine relative to themselves: no source path is built in.
foreach(program kelpa-ocr kelpa-ocr-cli)
  file(STRINGS ${PREFIX}/bin/${program} source_paths REGEX "${SOURCE_DIR}")
  if(source_paths)
    list(GET source_paths 0 first)
    message(FATAL_ERROR "bin/${program} holds the source path: ${first}")
  endif()
endforeach()
message(STATUS "installed into ${PREFIX}")
