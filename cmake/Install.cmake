# What `cmake --install` puts where, and the two Debian packages that `make package` builds from it:
#
# pavo2-measure (component "service"): the programs and what they run with
#   bin/                               the programs
#   share/pavo2-measure/config/        the shipped configuration and the speed profile example
#   share/pavo2-measure/scenes/        the emulator's scenes
#   share/man/man1/                    their manual pages (MEASURE_MAN_PAGES, from --help by help2man)
#   share/doc/pavo2-measure/           README.md, copyright, changelog.gz
#   share/doc/pavo2-measure/docs/      the pages the README links
#   lib/systemd/system/pavo2-measure.service and etc/pavo2-measure/config (the service's own
#                                      configuration file, a conffile in the package)
# libpavo2-dev (component "dev"): the LiDAR driver for other projects
#   include/pavo2/                     the driver's headers, its platform layer under pavo2/platform/
#   lib/ and lib/cmake/pavo2/          the static libraries; find_package(pavo2) gives pavo2::pavo2,
#                                      which asks its users for C++20
#   share/doc/libpavo2-dev/            copyright, changelog.gz
include(CMakePackageConfigHelpers)

set(MEASURE_PACKAGE_NAME pavo2-measure)
set(MEASURE_DEV_PACKAGE_NAME libpavo2-dev)
# The packages' Maintainer field (and the changelog's signature): `make package MAINTAINER="..."`.
set(MEASURE_PACKAGE_MAINTAINER "pavo2-measure maintainers <pavo2-measure@example.org>"
    CACHE STRING "Name <address> of whoever maintains the Debian packages")
option(MEASURE_MAN_PAGES "Generate and install the programs' manual pages (needs help2man)" OFF)

foreach(p IN LISTS MEASURE_PROGRAMS)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  endif()
endforeach()

set(MEASURE_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/pavo2-measure)
install(FILES config/config config/speed.txt.example DESTINATION ${MEASURE_SHARE_DIR}/config COMPONENT service)
install(DIRECTORY tools/pavo2-sim/scenes/ DESTINATION ${MEASURE_SHARE_DIR}/scenes COMPONENT service)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
# The pages the README links, beside it so that its links hold in the installed tree too.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT service)

# Each package's copyright and changelog, in Debian's places (a native package's changelog.gz).
set(MEASURE_CHANGELOG_DIR ${PROJECT_BINARY_DIR}/packaging)
foreach(pkg_comp "${MEASURE_PACKAGE_NAME};service" "${MEASURE_DEV_PACKAGE_NAME};dev")
  list(GET pkg_comp 0 MEASURE_CHANGELOG_PACKAGE)
  list(GET pkg_comp 1 comp)
  set(dir ${MEASURE_CHANGELOG_DIR}/${MEASURE_CHANGELOG_PACKAGE})
  configure_file(packaging/debian/changelog.in ${dir}/changelog @ONLY)
  execute_process(COMMAND gzip -9nc ${dir}/changelog OUTPUT_FILE ${dir}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES packaging/debian/copyright ${dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MEASURE_CHANGELOG_PACKAGE} COMPONENT ${comp})
endforeach()

if(MEASURE_MAN_PAGES)
  find_program(MEASURE_HELP2MAN help2man REQUIRED)
  set(man_pavo2-measure "measuring service for goods with a Pavo2 2-D LiDAR")
  set(man_pavo2-sim "emulated Pavo2 2-D LiDAR for trying and testing the measuring service")
  set(man_pavo2-analyze "the measuring service's count and check run again offline")
  set(man_pages)
  foreach(p IN LISTS MEASURE_PROGRAMS)
    set(page ${PROJECT_BINARY_DIR}/man/${p}.1)
    # help2man runs the program; a cross build's runs through the emulator, by a script of its name.
    set(run $<TARGET_FILE:${p}>)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/man/run/${p}
        CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${p}> \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      set(run ${PROJECT_BINARY_DIR}/man/run/${p})
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${MEASURE_HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${man_${p}}"
              --output=${page} ${run}
      COMMAND gzip -9nf ${page}
      DEPENDS ${p}
      COMMENT "Manual page of ${p}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)
endif()

# The driver library with the platform layer it is built on, installed as libpavo2_platform.a (a
# name of its own in the system's library folder).
set_target_properties(platform PROPERTIES OUTPUT_NAME pavo2_platform)
# The driver library with the platform layer it is built on. Its headers live under pavo2/ only: the
# platform layer's "platform/..." includes resolve through include/pavo2.
install(TARGETS pavo2 pavo2_wire pavo2_recording platform EXPORT pavo2Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY pavo2/include/pavo2 DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY platform/include/platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pavo2 COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/pavo2/include/pavo2/pavo2_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pavo2 COMPONENT dev)
set(MEASURE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pavo2)
install(EXPORT pavo2Targets NAMESPACE pavo2:: DESTINATION ${MEASURE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(packaging/pavo2Config.cmake.in ${PROJECT_BINARY_DIR}/pavo2Config.cmake
  INSTALL_DESTINATION ${MEASURE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pavo2ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pavo2Config.cmake ${PROJECT_BINARY_DIR}/pavo2ConfigVersion.cmake
  DESTINATION ${MEASURE_CMAKE_DIR} COMPONENT dev)

# Running as a system service: the unit, and the configuration it reads through
# /var/lib/pavo2-measure/config/config (a link the package's postinst makes). The service's copy
# waits for a LiDAR powered after the PC (radar.wait_at_start); otherwise it is config/config.
configure_file(packaging/pavo2-measure.service.in ${PROJECT_BINARY_DIR}/pavo2-measure.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pavo2-measure.service DESTINATION lib/systemd/system COMPONENT service)
file(READ config/config MEASURE_SERVICE_CONFIG)
string(REPLACE "\"wait_at_start\": false" "\"wait_at_start\": true" MEASURE_SERVICE_CONFIG_ON
               "${MEASURE_SERVICE_CONFIG}")
if(MEASURE_SERVICE_CONFIG_ON STREQUAL MEASURE_SERVICE_CONFIG)
  message(FATAL_ERROR "config/config has no \"wait_at_start\": false for the service's copy to turn on")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/etc/config "${MEASURE_SERVICE_CONFIG_ON}")
# Under /usr the configuration belongs in /etc (GNUInstallDirs' rule); elsewhere under the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MEASURE_ETC_DIR /etc/pavo2-measure)
else()
  set(MEASURE_ETC_DIR ${CMAKE_INSTALL_SYSCONFDIR}/pavo2-measure)
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/etc/config DESTINATION ${MEASURE_ETC_DIR} COMPONENT service)

# `make package`: the two Debian packages of everything above, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service dev)
set(CPACK_PACKAGE_NAME ${MEASURE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MEASURE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MEASURE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# A cross build names the packages' architecture (dpkg's name, e.g. arm64); else it is this machine's.
if(MEASURE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MEASURE_DEB_ARCH})
endif()

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${MEASURE_PACKAGE_NAME})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.54~)")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Measuring service for goods with a Pavo2 2-D LiDAR
Counts stacked boxes and checks the top fill of a load from the point cloud
of a 2-D LiDAR; driven over TCP or HTTP, it leaves point clouds, pictures
and a log in a folder per request. With the LiDAR emulator pavo2-sim, the
offline analysis tool pavo2-analyze and a hardened systemd unit.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MEASURE_DEV_PACKAGE_NAME})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Pavo2 2-D LiDAR driver (development files)
The driver of the pavo2-measure service for other programs: the TCP and UDP
links, the device commands, the frame and message parsers and the
driver-side scan filters, as static libraries with their headers under
pavo2/ and a CMake package (find_package(pavo2), target pavo2::pavo2,
C++20).")
include(CPack)
