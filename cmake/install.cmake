# Installation: the shared library with its SONAME links, the public header,
# a pkg-config file and a CMake package exporting parvel::parvel.
# The static archive and the internal header serve the tests only and are
# never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PARVEL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/parvel")
set(PARVEL_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS parvel EXPORT parvelTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT Runtime NAMELINK_COMPONENT Development
    PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(EXPORT parvelTargets
    NAMESPACE parvel::
    FILE parvelTargets.cmake
    DESTINATION "${PARVEL_CMAKE_INSTALL_DIR}"
    COMPONENT Development)

configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/parvelConfig.cmake.in"
    "${CMAKE_CURRENT_BINARY_DIR}/parvelConfig.cmake"
    INSTALL_DESTINATION "${PARVEL_CMAKE_INSTALL_DIR}")
# The C interface only grows within a major version; a new major version may
# change record layouts, so only the same major version is compatible.
write_basic_package_version_file(
    "${CMAKE_CURRENT_BINARY_DIR}/parvelConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
install(FILES
    "${CMAKE_CURRENT_BINARY_DIR}/parvelConfig.cmake"
    "${CMAKE_CURRENT_BINARY_DIR}/parvelConfigVersion.cmake"
    DESTINATION "${PARVEL_CMAKE_INSTALL_DIR}"
    COMPONENT Development)

# parvel.pc names absolute directories under the prefix that is in force when
# installing, so `cmake --install --prefix DIR` yields a file that points into
# DIR (DESTDIR staging leaves the final prefix in place, as it should).
install(CODE "
  set(PARVEL_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/parvel.pc.in\")
  set(PARVEL_PC_OUTPUT \"${CMAKE_CURRENT_BINARY_DIR}/parvel.pc\")
  set(PARVEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(PARVEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PARVEL_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/parvel_pc.cmake\")
" COMPONENT Development)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/parvel.pc"
    DESTINATION "${PARVEL_PKGCONFIG_INSTALL_DIR}"
    COMPONENT Development)
