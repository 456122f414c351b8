# What `cmake --install` puts where, and the Debian package that `make package` builds from it:
#   bin/                               the programs
#   share/pavo2-measure/config/        the shipped configuration and the speed profile example
#   share/pavo2-measure/scenes/        the emulator's scenes
#   lib/, include/pavo2, include/platform and lib/cmake/pavo2/
#                                      the driver library for other projects: find_package(pavo2)
#                                      gives pavo2::pavo2
#   share/doc/pavo2-measure/README.md and docs/ (the pages it links)
#   lib/systemd/system/pavo2-measure.service and etc/pavo2-measure/config (the service's own
#                                      configuration file, a conffile in the package)
include(CMakePackageConfigHelpers)

foreach(p IN LISTS MEASURE_PROGRAMS)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(MEASURE_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/pavo2-measure)
install(FILES config/config config/speed.txt.example DESTINATION ${MEASURE_SHARE_DIR}/config)
install(DIRECTORY tools/pavo2-sim/scenes/ DESTINATION ${MEASURE_SHARE_DIR}/scenes)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links, beside it so that its links hold in the installed tree too.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The driver library with the platform layer it is built on.
install(TARGETS pavo2 pavo2_wire pavo2_recording platform EXPORT pavo2Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY pavo2/include/pavo2 platform/include/platform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/pavo2/include/pavo2/pavo2_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pavo2)
set(MEASURE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pavo2)
install(EXPORT pavo2Targets NAMESPACE pavo2:: DESTINATION ${MEASURE_CMAKE_DIR})
configure_package_config_file(packaging/pavo2Config.cmake.in ${PROJECT_BINARY_DIR}/pavo2Config.cmake
  INSTALL_DESTINATION ${MEASURE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pavo2ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pavo2Config.cmake ${PROJECT_BINARY_DIR}/pavo2ConfigVersion.cmake
  DESTINATION ${MEASURE_CMAKE_DIR})

# Running as a system service: the unit, and the configuration it reads through
# /var/lib/pavo2-measure/config/config (a link the package's postinst makes).
configure_file(packaging/pavo2-measure.service.in ${PROJECT_BINARY_DIR}/pavo2-measure.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pavo2-measure.service DESTINATION lib/systemd/system)
# Under /usr the configuration belongs in /etc (GNUInstallDirs' rule); elsewhere under the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MEASURE_ETC_DIR /etc/pavo2-measure)
else()
  set(MEASURE_ETC_DIR ${CMAKE_INSTALL_SYSCONFDIR}/pavo2-measure)
endif()
install(FILES config/config DESTINATION ${MEASURE_ETC_DIR})

# `make package`: a Debian package of everything above, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pavo2-measure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pavo2-measure maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Measuring service for goods with a Pavo2 2-D LiDAR")
set(CPACK_PACKAGE_DESCRIPTION "Counts stacked boxes and checks the top fill of a load from the point \
cloud of a 2-D LiDAR, driven over TCP or HTTP; with a LiDAR emulator and the driver library.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
