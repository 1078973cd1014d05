# Installation and packages: on Linux the program, the man pages in English and
# German and the documents, packed as a .deb; the static musl build with the
# man pages, README and license, packed as a .tar.gz to unpack under any
# prefix; on Windows tovik.exe with texts of its own in German and English and
# the license, packed as a .zip. The packages are reproducible: see the end of
# this file.
include(GNUInstallDirs)

if(TOVIK_C_LIBRARY STREQUAL "musl")
  # Laid out as under a prefix: unpacked into /usr/local or ~/.local with
  # --strip-components=1, the program lands in bin/ and the man pages where
  # man finds them, share/man/man1 and (German) share/man/de/man1. They stay
  # uncompressed, inside an archive that is compressed already.
  install(TARGETS tovik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/tovik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/tovik.de.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/de/man1 RENAME tovik.1)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "tovik-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
elseif(WIN32)
  install(TARGETS tovik RUNTIME DESTINATION .)

  # Texts written for a Windows console user, in German and English, and the
  # license, each with the .txt ending that Explorer opens in Notepad and
  # written so that Notepad shows it right on any Windows: see
  # windows-text.sh.
  set(windows_text)
  foreach(document LIESMICH.txt=docs/windows/LIESMICH.txt README.txt=docs/windows/README.txt
          LICENSE.txt=LICENSE)
    string(REPLACE "=" ";" document ${document})
    list(GET document 0 name)
    list(GET document 1 source)
    set(target ${PROJECT_BINARY_DIR}/windows/${name})
    add_custom_command(
      OUTPUT ${target}
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/windows-text.sh ${target}
              ${PROJECT_SOURCE_DIR}/${source}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/windows-text.sh
      VERBATIM)
    list(APPEND windows_text ${target})
  endforeach()
  add_custom_target(windows_text ALL DEPENDS ${windows_text})
  install(FILES ${windows_text} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(windows_arch x86)
  else()
    set(windows_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_PACKAGE_FILE_NAME "tovik-${PROJECT_VERSION}-windows-${windows_arch}")
else()
  install(TARGETS tovik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Man pages are installed compressed, as Debian's policy asks; -n keeps the
  # archive free of the build's time stamp.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(compressed)
  foreach(source docs/tovik.1 docs/tovik.de.1 cmake/changelog)
    get_filename_component(name ${source} NAME)
    set(target ${PROJECT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${target}
                       COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${target}
                       DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
    list(APPEND compressed ${target})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})

  install(FILES ${PROJECT_BINARY_DIR}/tovik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/tovik.de.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/de/man1
          RENAME tovik.1.gz)
  install(FILES README.md LICENSE cmake/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The tovik developers <tovik-dev@example.org>")
endif()

set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME tovik)
set(CPACK_PACKAGE_VENDOR "The tovik developers")
set(CPACK_PACKAGE_CONTACT "tovik-dev@example.org")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a command with its stderr and stdout appended to files")
set(CPACK_PACKAGE_DESCRIPTION
    "tovik runs one command line through the command interpreter and appends\n\
what the command writes to standard error to stderr.err and what it writes\n\
to standard output to stdout.err, in the current directory, each behind a\n\
header line holding the command line. The command writes into the files\n\
itself, so nothing is copied through a pipe. Repeated calls leave a running\n\
record of commands and their output, kept apart by stream.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# Reproducible packages: CPack stamps every file and header of an archive and
# a .deb with SOURCE_DATE_EPOCH when it is set. Unless the caller sets it,
# it is the time of the last commit, read when the package is made.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "\
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY [[${PROJECT_SOURCE_DIR}]]
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT epoch)
    message(FATAL_ERROR \"no commit to take the packages' time stamps from: set SOURCE_DATE_EPOCH\")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \${epoch})
endif()
")
include(CPack)
