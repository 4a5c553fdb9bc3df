# Installs the systemd unit files with ExecStart pointing at the installed
# binary. Runs at install time, so that `cmake --install --prefix` and DESTDIR
# are both honoured.
cmake_policy(VERSION 3.25)
set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KOBU_SYSTEMD_UNITDIR}")
file(READ "${KOBU_SOURCE_DIR}/contrib/systemd/kobu.service.in" service)
string(REPLACE "@KOBU_BINDIR@" "${CMAKE_INSTALL_PREFIX}/${KOBU_BINDIR}" service "${service}")
file(MAKE_DIRECTORY "${unit_dir}")
file(WRITE "${unit_dir}/kobu.service" "${service}")
file(COPY "${KOBU_SOURCE_DIR}/contrib/systemd/kobu.socket" DESTINATION "${unit_dir}")
message(STATUS "Installing: ${unit_dir}/kobu.service")
message(STATUS "Installing: ${unit_dir}/kobu.socket")
