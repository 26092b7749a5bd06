# SPDX-License-Identifier: MIT
# Cross build for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu), its
# libraries in /usr/aarch64-linux-gnu. CTest runs the test programs, and the tests start
# the tool and the peer, under QEMU's user-mode emulation (qemu-user).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DQBE_DEVICE_ONLY=ON ...
# (scripts/cross-test.sh arm64 does it)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(QBE_CROSS_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${QBE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(QBE_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(QBE_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QBE_QEMU} -L ${QBE_CROSS_SYSROOT})
endif()
