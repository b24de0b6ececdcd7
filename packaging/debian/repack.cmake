# CPack post-build script: mends what CPack 3.25 makes otherwise than Debian
# does, with dpkg-deb on the built packages.
#  - A package with a library under /usr/lib gets a postinst and a postrm
#    that run ldconfig, and nothing turns that off. Debian packages leave it
#    to the ldconfig trigger (libkrellix1's triggers file): drop the scripts.
#  - The md5sums of a -dbgsym package name the staging tree's absolute
#    paths: write them afresh. Its debug files are data (mode 644), and its
#    documentation is its package's, as dh_strip makes it:
#    usr/share/doc/<package>-dbgsym -> <package>.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(MD5SUM md5sum REQUIRED)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${name}")
  if(NOT package STREQUAL "libkrellix1" AND NOT package MATCHES "-dbgsym$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack-${package}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(package STREQUAL "libkrellix1")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  else()
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    foreach(f IN LISTS files)
      file(CHMOD "${tree}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)  # data, not programs
    endforeach()
    execute_process(COMMAND ${MD5SUM} ${files} WORKING_DIRECTORY "${tree}"
      OUTPUT_FILE "${tree}/DEBIAN/md5sums" COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "-dbgsym$" "" parent "${package}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${parent}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
