# Where `make install` puts things (FHS under CMAKE_INSTALL_PREFIX, /usr/local by default):
# the executable in bin/, the BPF objects in lib/quarn/bpf, the migrations in share/quarn, the
# example configuration in etc/quarn (/etc/quarn for the prefix /usr) and the systemd units
# where systemd looks for the prefix's units.
include(GNUInstallDirs)
set(QUARN_INSTALL_BPFDIR lib/quarn/bpf)
set(QUARN_INSTALL_MIGRATIONSDIR ${CMAKE_INSTALL_DATADIR}/quarn/migrations)
set(QUARN_INSTALL_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quarn)
set(QUARN_INSTALL_UNITDIR lib/systemd/system)
