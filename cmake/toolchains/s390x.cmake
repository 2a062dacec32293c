# 64-bit big-endian (IBM Z): Debian's s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DIAG_TRIPLET s390x-linux-gnu)
set(DIAG_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
