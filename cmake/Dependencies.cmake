find_package(PkgConfig REQUIRED)
pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET libsafec)
find_package(Threads REQUIRED)
# The resolver: c-ares (OpenWrt's libcares) asks DNS servers without blocking
# and without the C library's resolver state, identically on glibc and musl.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
