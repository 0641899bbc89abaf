# What `cmake --install` puts where, and the Debian package cpack makes of it.
#
#   <prefix>/bin/vesk                                   the program
#   <prefix>/lib/vesk/vesk-fuse-*.so                    the FUSE binding modules
#   <prefix>/share/bash-completion/completions/vesk     bash completion
#   <prefix>/share/zsh/vendor-completions/_vesk         zsh completion
#
# The program looks for its modules beside itself first (a build tree), then
# in the module directory named relative to its own (VESK_FUSE_MODULE_RELDIR,
# see src/vesk/fuse_impl.cpp): an installed tree works wherever its prefix
# is, also one given only at install time (--prefix) or moved afterwards.
include(GNUInstallDirs)
# Installing (and so cpack) takes what is built and builds nothing: the
# package needs the program, its modules and the completions only, and a
# build with the tests (CI's) must not make all of them again for it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# A private directory of the package's own, the same whatever the prefix.
set(VESK_INSTALL_MODULEDIR "lib/vesk" CACHE STRING "Where the FUSE binding modules are installed (below the prefix)")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${VESK_INSTALL_MODULEDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_BINDIR and VESK_INSTALL_MODULEDIR must be relative to the prefix: "
                      "the program finds its modules from its own directory")
endif()
file(RELATIVE_PATH VESK_FUSE_MODULE_RELDIR "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${VESK_INSTALL_MODULEDIR}")
# On the one source that needs it: a definition on the whole layer would
# recompile all of it when the directory changes.
set_source_files_properties(src/vesk/fuse_impl.cpp PROPERTIES
  COMPILE_DEFINITIONS VESK_FUSE_MODULE_RELDIR="${VESK_FUSE_MODULE_RELDIR}" SKIP_UNITY_BUILD_INCLUSION ON)

install(TARGETS vesk_bin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vesk_fuse_highlevel vesk_fuse_lowlevel_async vesk_fuse_lowlevel
  LIBRARY DESTINATION ${VESK_INSTALL_MODULEDIR})

# The completion scripts, written by the built program itself.
set(VESK_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
set(VESK_COMPLETION_FILES)
foreach(shell bash zsh)
  if(shell STREQUAL "bash")
    set(file ${VESK_COMPLETION_DIR}/vesk)
  else()
    set(file ${VESK_COMPLETION_DIR}/_vesk)
  endif()
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESK_COMPLETION_DIR}
    COMMAND ${CMAKE_COMMAND} -DVESK=$<TARGET_FILE:vesk_bin> -DCOMPLETION_SHELL=${shell} -DOUTPUT=${file}
            -P ${CMAKE_SOURCE_DIR}/cmake/generate-completion.cmake
    DEPENDS vesk_bin ${CMAKE_SOURCE_DIR}/cmake/generate-completion.cmake
    COMMENT "Writing the ${shell} completion of vesk"
    VERBATIM)
  list(APPEND VESK_COMPLETION_FILES ${file})
endforeach()
add_custom_target(vesk_completions ALL DEPENDS ${VESK_COMPLETION_FILES})
install(FILES ${VESK_COMPLETION_DIR}/vesk DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VESK_COMPLETION_DIR}/_vesk DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The Debian package (cpack -G DEB in the build directory, or
# scripts/package.sh). Its dependencies are those of the linked libraries of
# the program and of each module (dpkg-shlibdeps), so both libfuse versions
# are among them; the rest is what the program runs or loads itself.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
# The program's own version; a pre-release ("2.0.0b20") sorts before its
# release in Debian's order only with a tilde ("2.0.0~b20").
file(STRINGS ${CMAKE_SOURCE_DIR}/src/vesk/version.h VESK_VERSION_LINE REGEX "VERSION = \"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" VESK_PROGRAM_VERSION "${VESK_VERSION_LINE}")
string(REGEX REPLACE "^([0-9.]+)([a-z])" "\\1~\\2" CPACK_PACKAGE_VERSION "${VESK_PROGRAM_VERSION}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/vesk/version.h)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "deduplicating, encrypting backup program")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped: symbol tables and debug information go; the dynamic symbol table,
# which the execution profile names functions by, stays.
set(CPACK_STRIP_FILES ON)
set(VESK_PACKAGE_MAINTAINER "Vesk developers <vesk@localhost>" CACHE STRING "The Debian package's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description under the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vesk saves file trees as archives in a repository in a local directory,
on an SSH server, in an S3-compatible bucket or on an rclone remote.
The contents are cut into chunks; each chunk is stored once, compressed
and encrypted. Archives can be listed, extracted, compared, pruned and
mounted read-only through FUSE.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# fusermount (mount and umount) comes with fuse3; libcurl is loaded when an
# S3 or B2 repository is first used; ssh:// and sftp:// run the ssh client.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3, libcurl4, openssh-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rclone")
include(CPack)
