# 32-bit little-endian ARM with hardware floating point: Debian's armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DIAG_TRIPLET arm-linux-gnueabihf)
set(DIAG_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
