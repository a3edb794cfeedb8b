# Install step: the example unit with ExecStart pointing at the kiv_host of this install prefix
# (the prefix is known only now, `cmake --install --prefix` may change it).
set(unit_in ${KIV_SOURCE_DIR}/dist/systemd/kiv_host.service)
set(unit_out ${KIV_BINARY_DIR}/cmake/install/kiv_host.service)
file(READ ${unit_in} unit)
string(REGEX REPLACE "\nExecStart=[^\n ]*/kiv_host" "\nExecStart=${CMAKE_INSTALL_PREFIX}/${KIV_BINDIR}/kiv_host" unit "${unit}")
file(WRITE ${unit_out} "${unit}")
file(INSTALL ${unit_out} DESTINATION "${CMAKE_INSTALL_PREFIX}/${KIV_DATADIR}/kiv/systemd")
