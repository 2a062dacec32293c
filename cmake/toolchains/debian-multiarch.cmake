# Shared part of the Debian cross toolchains: DIAG_TRIPLET names the GNU triplet
# (the prefix of the cross compiler and the multiarch library folder). The
# libraries come from Debian's multiarch packages (libfoo-dev:ARCH) and the
# tests run under qemu-user, which finds the foreign loader and libraries
# where multiarch put them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DIAG_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DIAG_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DIAG_TRIPLET})

# Find the target's libraries and packages only, but the host's programs.
set(CMAKE_FIND_ROOT_PATH /usr/${DIAG_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DIAG_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Every test binary runs through the emulator (CTest and test discovery
# prefix it); DIAG_QEMU overrides the program, e.g. to add -L or -cpu.
if(NOT DIAG_QEMU)
  find_program(DIAG_QEMU NAMES ${DIAG_QEMU_NAME}-static ${DIAG_QEMU_NAME})
endif()
if(DIAG_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DIAG_QEMU})
endif()
