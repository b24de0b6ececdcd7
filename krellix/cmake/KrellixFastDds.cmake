# The Fast DDS of this build, found once for the whole tree: Fast DDS 2.9
# (Debian 12: package fastrtps, target fastrtps, Fast CDR 1, fastddsgen 2.3)
# or 3.x (Debian 13: package fastdds, target fastdds, Fast CDR 2, fastddsgen
# 4). Everything that links Fast DDS links the target krellix-fastdds; only
# libkrellix's seam (krellix/src/FastDds.h) reads KRELLIX_FASTDDS_MAJOR.
include_guard(GLOBAL)

find_package(fastcdr REQUIRED)
find_package(fastdds 3 QUIET)
if(fastdds_FOUND)
  set(KRELLIX_FASTDDS_MAJOR 3)
  set(KRELLIX_FASTDDS_VERSION ${fastdds_VERSION})
  set(_krellix_fastdds_target fastdds)
else()
  find_package(fastrtps 2.9 REQUIRED)
  set(KRELLIX_FASTDDS_MAJOR 2)
  set(KRELLIX_FASTDDS_VERSION ${fastrtps_VERSION})
  set(_krellix_fastdds_target fastrtps)
endif()
message(STATUS "Fast DDS ${KRELLIX_FASTDDS_VERSION} (target ${_krellix_fastdds_target}), Fast CDR ${fastcdr_VERSION}")

add_library(krellix-fastdds INTERFACE)
target_link_libraries(krellix-fastdds INTERFACE ${_krellix_fastdds_target} fastcdr)
target_compile_definitions(krellix-fastdds INTERFACE KRELLIX_FASTDDS_MAJOR=${KRELLIX_FASTDDS_MAJOR})

# The build's Fast DDS profiles (KRELLIX_PROFILES_DIR, for the tests and the
# install): those of profiles/, which every version takes, and on Fast DDS 3
# the Discovery Server pair in 3's form over them. Fast DDS 3 names a server
# by its address alone (<discoveryServersList> of <locator>s), 2.x by address
# and GUID prefix (<RemoteServer prefix=...>); neither loads the other's form.
set(KRELLIX_PROFILES_DIR ${CMAKE_BINARY_DIR}/profiles)
file(GLOB _krellix_profiles ${PROJECT_SOURCE_DIR}/profiles/*.xml ${PROJECT_SOURCE_DIR}/profiles/*.example)
set(_krellix_version_profiles)
if(KRELLIX_FASTDDS_MAJOR EQUAL 3)
  file(GLOB _krellix_version_profiles ${CMAKE_CURRENT_LIST_DIR}/../profiles/fastdds3/*.xml)
endif()
# One copy a name, by content (configure_file; file(COPY) skips a file whose
# time stamp equals the one already there, as in a fresh checkout).
foreach(_krellix_profile IN LISTS _krellix_profiles)
  get_filename_component(_krellix_name ${_krellix_profile} NAME)
  foreach(_krellix_version_profile IN LISTS _krellix_version_profiles)
    get_filename_component(_krellix_version_name ${_krellix_version_profile} NAME)
    if(_krellix_version_name STREQUAL _krellix_name)
      set(_krellix_profile ${_krellix_version_profile})
    endif()
  endforeach()
  configure_file(${_krellix_profile} ${KRELLIX_PROFILES_DIR}/${_krellix_name} COPYONLY)
endforeach()
