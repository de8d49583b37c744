# Installation: the core and the platform stand-ins as shared libraries, their public
# headers under include/ at the paths the code includes them by, and the CMake package
# MpmCore (targets MpmCore::mpm, ::brume, ::helio, ::korvex, ::kvx, ::nexil, ::solver).
include(CMakePackageConfigHelpers)

set(MPM_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/MpmCore)
get_property(mpm_installed_targets GLOBAL PROPERTY MPM_INSTALLED_TARGETS)
install(TARGETS ${mpm_installed_targets}
  EXPORT MpmCoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Headers: every header of the platform stand-ins (they are the host framework's
# interface) and the core's public headers; the detail/ folders hold the core's internal
# machinery, which no public header includes.
foreach(lib brume helio korvex kvx nexil solver)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${lib}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib}
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/mpm/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mpm
        FILES_MATCHING PATTERN "*.h" PATTERN "detail" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/mpm/include/mpm/MpmExport.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mpm)
install(FILES ${PROJECT_BINARY_DIR}/mpm/include/mpm/frame/BuildInfo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mpm/frame)

install(EXPORT MpmCoreTargets NAMESPACE MpmCore:: DESTINATION ${MPM_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MpmCoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MpmCoreConfig.cmake INSTALL_DESTINATION ${MPM_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MpmCoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MpmCoreConfig.cmake ${PROJECT_BINARY_DIR}/MpmCoreConfigVersion.cmake
  DESTINATION ${MPM_PACKAGE_DIR})
