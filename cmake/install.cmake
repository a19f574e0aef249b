# Installation: libraries, public and platform headers, the host program and
# the OSF commands, a CMake package configuration and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS trel dolvan EXPORT DolvanTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dolvan ${CMAKE_INSTALL_INCLUDEDIR}/dolvan/platform)
install(TARGETS osf_present osf_create osf_update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dolvan_host)
  install(TARGETS dolvan_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dolvan FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dolvan/platform
  FILES_MATCHING PATTERN "*.h" PATTERN "src" EXCLUDE PATTERN "commands" EXCLUDE PATTERN "testing" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/sql/schema.sql ${PROJECT_SOURCE_DIR}/sql/indexes.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/dolvan)

install(EXPORT DolvanTargets NAMESPACE Dolvan:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dolvan)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DolvanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DolvanConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dolvan)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DolvanConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DolvanConfig.cmake ${PROJECT_BINARY_DIR}/DolvanConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dolvan)

# The pkg-config file names its prefix relative to its own directory.
file(RELATIVE_PATH DOLVAN_PC_RELATIVE_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" DOLVAN_PC_RELATIVE_PREFIX "${DOLVAN_PC_RELATIVE_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dolvan.pc.in ${PROJECT_BINARY_DIR}/dolvan.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dolvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed libraries and programs find the libraries beside (or below) them,
# under any prefix. The build tree has the install's layout (the programs in
# bin, the libraries in the library directory beside it), so its libraries
# and programs are built with the same runtime paths and none is rewritten at
# install. A path that CMake rewrites at install is padded with trailing
# separators, and the dynamic loader reads an empty entry as the current
# directory: a program of the build tree run in a directory holding a file
# named like one of its libraries (libstdc++.so.6) would load that file.
# Outside libraries found in a directory of their own (not the system's) are
# named by their absolute directories, in both trees.
set_target_properties(trel dolvan PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR}
  INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH_USE_LINK_PATH ON)
if(TARGET dolvan_host)
  set_target_properties(dolvan_host PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}" BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH_USE_LINK_PATH ON)
endif()

# The service unit of the watch mode, naming the program where this install
# puts it: known only at install time, since a package installs under a
# prefix of its own. Written straight to its destination, so that installs
# running side by side (a package and a prefix) never share a file.
install(CODE "
  set(DOLVAN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/dolvan@.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/dolvan@.service.in\" \"\${unit}\" @ONLY)
")
