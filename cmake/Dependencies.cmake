find_package(PkgConfig REQUIRED)
pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET libsafec)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
find_package(Threads REQUIRED)
