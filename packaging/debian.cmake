# The Debian packages (configure with -DTAVIK_DEBIAN_PACKAGES=ON and prefix
# /usr; scripts/package). Included from packaging/CMakeLists.txt.

set(TAVIK_DEBIAN_MAINTAINER "Tavik flight software team <maintainers@users.noreply.c-seed-41b33eda.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(TAVIK_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/debian)

# Run-time search paths. The service keeps /usr/local/lib, as the product
# requires (debian/tavik-service.lintian-overrides says why). The
# $ORIGIN/../lib of the /usr/local layout goes: under /usr the library is in
# /usr/lib/<multiarch>, on the default path, and tavik-peer needs no entry.
set_target_properties(tavik-service PROPERTIES INSTALL_RPATH "/usr/local/lib")
if(TARGET tavik-peer)
  set_target_properties(tavik-peer PROPERTIES INSTALL_RPATH "")
endif()

# The operator's configuration: a conffile, so that dpkg keeps an edit
# across upgrades and removes it only on purge.
install(FILES Tavik.json.example DESTINATION /etc/tavik-service RENAME Tavik.json COMPONENT tavik-service)

# copyright and changelog in every package's documentation folder.
add_custom_command(OUTPUT debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory debian
  COMMAND ${GZIP} -9n -c ${TAVIK_DEBIAN_DIR}/changelog > debian/changelog.gz
  DEPENDS ${TAVIK_DEBIAN_DIR}/changelog
  VERBATIM)
add_custom_target(tavik-debian-changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
set(TAVIK_DEBIAN_PACKAGES_ALL libkrellix1 libkrellix-dev tavik-service tavik-tools)
foreach(package IN LISTS TAVIK_DEBIAN_PACKAGES_ALL)
  install(FILES ${TAVIK_DEBIAN_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()
install(FILES ${TAVIK_DEBIAN_DIR}/tavik-service.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tavik-service COMPONENT tavik-service)

# Maintainer scripts and control files, under the names dpkg gives them.
foreach(file postinst prerm postrm conffiles)
  configure_file(${TAVIK_DEBIAN_DIR}/tavik-service.${file} debian/tavik-service/${file} COPYONLY)
endforeach()
configure_file(${TAVIK_DEBIAN_DIR}/libkrellix1.triggers debian/libkrellix1/triggers COPYONLY)

# What the packages hold, and nothing else (no benchmarks): build-packages.sh
# builds this target, and installs without building all
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY).
add_custom_target(tavik-debian-contents)
add_dependencies(tavik-debian-contents krellix tavik-service scomm-sim tavik-peer tavik-man-pages
  tavik-debian-changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TAVIK_DEBIAN_PACKAGES_ALL})
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAVIK_DEBIAN_MAINTAINER}")
# Installed with DESTDIR into the staging tree: the unit's and the conffile's
# absolute folders land inside it, and the pkg-config file gets prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tavik)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on Debian's libraries from dpkg-shlibdeps; libkrellix, built
# here, is found in the build tree and named by hand below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/krellix)
# shlibs of libkrellix1: any libkrellix1 from this version on serves soname 1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped programs and library; their debug symbols in <package>-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Mends where CPack does otherwise than Debian (ldconfig calls in the
# library's scripts, the -dbgsym packages' md5sums and documentation).
set(CPACK_POST_BUILD_SCRIPTS ${TAVIK_DEBIAN_DIR}/repack.cmake)

set(CPACK_DEBIAN_LIBKRELLIX1_PACKAGE_NAME libkrellix1)
set(CPACK_DEBIAN_LIBKRELLIX1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBKRELLIX1_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/libkrellix1/triggers)
set(CPACK_DEBIAN_LIBKRELLIX1_DESCRIPTION "on-board publish/subscribe bus library on Fast DDS
libkrellix carries the on-board bus of the spacecraft's computer: topics of
one message type (source, destination, type, payload, two texts) with the
QoS of a command bus (reliable, volatile, keep-all with bounded histories)
on Fast DDS, content filters on the destination, and log routing.

This package holds the shared library.")

set(CPACK_DEBIAN_LIBKRELLIX-DEV_PACKAGE_NAME libkrellix-dev)
set(CPACK_DEBIAN_LIBKRELLIX-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBKRELLIX-DEV_PACKAGE_DEPENDS "libkrellix1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBKRELLIX-DEV_DESCRIPTION "on-board publish/subscribe bus library on Fast DDS (development files)
libkrellix carries the on-board bus of the spacecraft's computer: topics of
one message type with the QoS of a command bus on Fast DDS.

This package holds what a program needs to build against the library: the
header Krellix.h, the CMake package (find_package(krellix), target
krellix::krellix), the pkg-config file krellix.pc, and the IDL of the
message type, from which another DDS implementation generates the type.")

set(CPACK_DEBIAN_TAVIK-SERVICE_PACKAGE_NAME tavik-service)
set(CPACK_DEBIAN_TAVIK-SERVICE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_TAVIK-SERVICE_PACKAGE_DEPENDS "libkrellix1 (>= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_TAVIK-SERVICE_PACKAGE_SUGGESTS "tavik-tools, openssl")
set(CPACK_DEBIAN_TAVIK-SERVICE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/debian/tavik-service/postinst
  ${CMAKE_CURRENT_BINARY_DIR}/debian/tavik-service/prerm
  ${CMAKE_CURRENT_BINARY_DIR}/debian/tavik-service/postrm
  ${CMAKE_CURRENT_BINARY_DIR}/debian/tavik-service/conffiles)
set(CPACK_DEBIAN_TAVIK-SERVICE_DESCRIPTION "bridge between the on-board bus and the S-COMM radio unit
tavik-service is the hardware-service process of the spacecraft's on-board
computer: it connects the on-board publish/subscribe bus (Fast DDS) to the
S-COMM unit on two serial lines, forwarding telemetry and device commands
to the unit and publishing its telecommands and housekeeping telemetry.

The package holds the service with its hardened systemd unit (not enabled
on installation), the configuration /etc/tavik-service/Tavik.json, example
Fast DDS profiles and a script that makes test credentials for DDS-Security.")

set(CPACK_DEBIAN_TAVIK-TOOLS_PACKAGE_NAME tavik-tools)
set(CPACK_DEBIAN_TAVIK-TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TAVIK-TOOLS_PACKAGE_DEPENDS "libkrellix1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TAVIK-TOOLS_PACKAGE_SUGGESTS "tavik-service, tshark")
set(CPACK_DEBIAN_TAVIK-TOOLS_DESCRIPTION "simulated S-COMM unit and bus peer for tavik-service
Tools for running tavik-service without the spacecraft around it:
 - scomm-sim plays the S-COMM radio unit on two pseudo-terminals (or serial
   devices), with pacing at the line speed, fault injection and a pcap
   capture of both lines;
 - tavik-peer plays the peer service on the bus: it sends the service its
   requests and prints what comes back;
 - a Wireshark dissector of the link frames.")

include(CPack)
