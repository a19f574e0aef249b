# The Debian package (cpack -G DEB in the build tree): the whole install
# under /usr, and what only a package has: the maintainer scripts that make
# the service's user and directories, the example resource files of the
# service in /etc/dolvan (configuration files, which an upgrade never
# overwrites), the copyright file and the changelog.
set(DOLVAN_PACKAGE_MAINTAINER "Dolvan developers <dolvan@example.org>" CACHE STRING
  "Maintainer field of the Debian package: name and mail address of who builds it")
set(DOLVAN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The example resource file of the instance dolvan@example: the bundled
# example's items, under a header of its own, and the service's items. The
# example's opening comment (up to its first blank line) is about running it
# from its directory, so it is left out.
set(DOLVAN_EXAMPLE_RESOURCE_SOURCE ${PROJECT_SOURCE_DIR}/examples/demo/dolvan.rsc)
file(READ ${DOLVAN_EXAMPLE_RESOURCE_SOURCE} DOLVAN_EXAMPLE_RESOURCES)
string(REGEX REPLACE "^(![^\n]*\n)+\n" "" DOLVAN_EXAMPLE_RESOURCES "${DOLVAN_EXAMPLE_RESOURCES}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DOLVAN_EXAMPLE_RESOURCE_SOURCE})
configure_file(${DOLVAN_PACKAGING_DIR}/example.rsc.in ${PROJECT_BINARY_DIR}/package/example.rsc @ONLY)

# Read by cmake/package_files.cmake, which CPack runs in the package's
# staging tree once the install is there.
set(CPACK_DOLVAN_ETC_FILES ${PROJECT_BINARY_DIR}/package/example.rsc ${DOLVAN_PACKAGING_DIR}/example.path)
set(CPACK_DOLVAN_DOC_FILES ${DOLVAN_PACKAGING_DIR}/debian/copyright ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_DOLVAN_CHANGELOG ${DOLVAN_PACKAGING_DIR}/debian/changelog)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_files.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dolvan)
set(CPACK_PACKAGE_VENDOR "Dolvan developers")
set(CPACK_PACKAGE_CONTACT "${DOLVAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The summary line comes first by itself (CPACK_PACKAGE_DESCRIPTION_SUMMARY).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "For each dataset, dolvan gathers the dataset's files by per-data-id rules,
keeps those whose extension the database allows, converts ASCII trailer logs
into FITS tables, writes an archive request file, records the archive in the
database (SQLite or PostgreSQL), copies the member files into the ingest
tree and creates the dataset's OSF in the ingest pipeline.
.
The package holds the program dolvan, the OSF commands, the libraries
libdolvan and libtrel with their headers, the database schema, and the
systemd template unit dolvan@.service, which runs dolvan as a watching
stage of a pipeline as the system user dolvan.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The libraries' dependencies are read from the binaries (dpkg-shlibdeps);
# adduser makes the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The libraries are announced to packages built against them, and the
# dynamic linker's cache is refreshed by trigger, not by the scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${DOLVAN_PACKAGING_DIR}/debian/conffiles
  ${DOLVAN_PACKAGING_DIR}/debian/triggers
  ${DOLVAN_PACKAGING_DIR}/debian/postinst
  ${DOLVAN_PACKAGING_DIR}/debian/prerm
  ${DOLVAN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
