# The client SDK an install carries: the CMake package kiv (kiv::client = the stub library, the
# platform and the public headers, with a version file) and the pkg-config file kiv.pc.
#
# Headers live below include/kiv only: include/kiv/v1_0 (interface and client messages) and
# include/kiv/platform (the platform headers the interface headers include by bare name). Both
# folders are the package's include directories; nothing lands at the top of include/.
include(CMakePackageConfigHelpers)

set(KIV_SDK_VERSION 1.0.0)
set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)
set(KIV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv)

# The config file finds the libraries relative to itself, so the prefix may move after install.
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kivConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/kivConfig.cmake
                              INSTALL_DESTINATION ${KIV_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/kivConfigVersion.cmake
                                 VERSION ${KIV_SDK_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/kivConfig.cmake ${CMAKE_BINARY_DIR}/cmake/kivConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_DIR})

# kiv.pc names its prefix through ${pcfiledir}: right for `cmake --install --prefix` too.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /${KIV_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kiv.pc.in ${CMAKE_BINARY_DIR}/cmake/kiv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/kiv.pc DESTINATION ${KIV_PKGCONFIG_DIR})

# share/kiv: the examples (the simulator and kiv_host find them as ../share/kiv/examples beside
# themselves), the READMEs, the dissector, the example systemd unit and tmpfiles entry.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/examples)
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/kiv_chr.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/wireshark)
install(FILES ${CMAKE_SOURCE_DIR}/dist/systemd/kiv_host.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/tmpfiles.d)
install(CODE "set(KIV_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(KIV_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
set(KIV_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KIV_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/KivInstallUnit.cmake)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv)
foreach(tool kiv_dbgen kiv_decode kiv_modem_sim kivctl)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/${tool}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/doc
          RENAME ${tool}.md)
endforeach()
# The message schema a database is built from.
install(FILES ${CMAKE_SOURCE_DIR}/msgparser/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/doc RENAME msgparser.md)
