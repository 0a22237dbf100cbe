# SPDX-License-Identifier: GPL-2.0
# Cross build of libtarv and tarvctl for the router: MIPS32r2, little-endian.
#   cmake -S . -B build/mipsel-tools -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake -DTARVCTL_STATIC=ON
# TARV_CROSS_PREFIX names another toolchain (e.g. a vendor SDK's
# mipsel-openwrt-linux-), TARV_SYSROOT its sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(TARV_CROSS_PREFIX "mipsel-linux-gnu-" CACHE STRING "cross tool prefix")
set(TARV_SYSROOT "" CACHE PATH "sysroot of the cross toolchain (empty: the compiler's own)")

set(CMAKE_C_COMPILER "${TARV_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${TARV_CROSS_PREFIX}g++")
set(CMAKE_AR "${TARV_CROSS_PREFIX}ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${TARV_CROSS_PREFIX}ranlib" CACHE FILEPATH "")
set(CMAKE_STRIP "${TARV_CROSS_PREFIX}strip" CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")

if(TARV_SYSROOT)
	set(CMAKE_SYSROOT "${TARV_SYSROOT}")
	set(CMAKE_FIND_ROOT_PATH "${TARV_SYSROOT}")
endif()
# Programs from the build machine; libraries and headers from the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
