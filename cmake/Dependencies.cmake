find_package(PkgConfig REQUIRED)
pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET libsafec)
find_package(Threads REQUIRED)
