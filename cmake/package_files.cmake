# Run by CPack in the staging tree of a package (CPACK_PRE_BUILD_SCRIPTS),
# after the install and before the package is made: adds the files that only
# a package has, at the system's own places rather than under the install
# prefix (which "cmake --install --prefix" gives anywhere).
# - /etc/dolvan: the service's example resource files;
# - /usr/share/doc/dolvan: copyright, README.md (the operator's guide), and
#   the changelog compressed as Debian wants it (gzip -9, without a name or
#   time stamp, so that the package is the same for the same sources).
# file(COPY), not file(INSTALL): CPack's DESTDIR is still set here, and the
# staging tree is the destination itself.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${root}/usr/share/doc/dolvan")
file(COPY ${CPACK_DOLVAN_ETC_FILES} DESTINATION "${root}/etc/dolvan"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${CPACK_DOLVAN_DOC_FILES} DESTINATION "${doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9 -n -c "${CPACK_DOLVAN_CHANGELOG}"
  OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE failed ERROR_VARIABLE reason)
if(failed)
  message(FATAL_ERROR "gzip of ${CPACK_DOLVAN_CHANGELOG} into ${doc}/changelog.gz failed: ${failed} ${reason}")
endif()
file(CHMOD "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
