# Validates the desktop entry and the metainfo, then installs the desktop component into a
# scratch prefix and checks that every file lands where desktops look for it.
cmake_minimum_required(VERSION 3.20)
foreach(tool DESKTOP_FILE_VALIDATE APPSTREAMCLI)
  if(NOT ${tool})
    message(FATAL_ERROR "${tool} is missing: install desktop-file-utils and appstream")
  endif()
endforeach()

execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${SOURCE_DIR}/tavlo.desktop RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tavlo.desktop does not validate")
endif()
execute_process(COMMAND ${APPSTREAMCLI} validate --no-net ${SOURCE_DIR}/com.velmora.tavlo.metainfo.xml
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the metainfo does not validate")
endif()

file(READ ${SOURCE_DIR}/tavlo.desktop entry)
# One check per line: the second holds a semicolon, which a CMake list would split.
string(FIND "${entry}" "\nExec=tavlo %u\n" exec_found)
string(FIND "${entry}" "\nMimeType=x-scheme-handler/tavlo;\n" mime_found)
if(exec_found EQUAL -1 OR mime_found EQUAL -1)
  message(FATAL_ERROR "tavlo.desktop lacks 'Exec=tavlo %u' or 'MimeType=x-scheme-handler/tavlo;'")
endif()

file(REMOVE_RECURSE ${INSTALL_PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${INSTALL_PREFIX} --component desktop
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(expected
  share/applications/tavlo.desktop
  share/metainfo/com.velmora.tavlo.metainfo.xml
  share/icons/hicolor/scalable/apps/tavlo.svg)
foreach(size IN LISTS ICON_SIZES)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/tavlo.png)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${INSTALL_PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(REMOVE_RECURSE ${INSTALL_PREFIX})
