# SPDX-License-Identifier: MIT
# Debian packages made by CPack from the install components (packaging/CMakeLists.txt
# names them): the console, the command-line tool, the runtime library, the development
# files and the Python interface. Dependencies on other packages come from
# dpkg-shlibdeps; those between our own packages are exact versions of this build (the
# console's on the tool and the library, the tool's, the development files' and the
# Python interface's on the library; the last also needs Debian's python-can).
#   cpack -G DEB --config <build>/CPackConfig.cmake     (scripts/package.sh does it)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qbe2650-can-utility)
set(CPACK_PACKAGE_VENDOR "The QBE2650_CAN_Utility developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QBE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QBE_HOMEPAGE}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(QBE_DEVICE_ONLY)
    # The library's and the tool's packages alone (scripts/package.sh makes them for arm64).
    set(CPACK_COMPONENTS_ALL tools runtime development)
else()
    set(CPACK_COMPONENTS_ALL console tools runtime development python)
endif()
# A cross build's packages are of the processor it built for.
if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    else()
        message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QBE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps cannot read another processor's libraries here (it would need them
# installed as that processor's packages): a cross build's dependencies on the C and C++
# runtimes are those of the native packages of the same sources, which
# scripts/package.sh passes on (one Debian release's runtimes, with the same symbol
# versions on every processor).
set(QBE_CROSS_RUNTIME_DEPENDS "" CACHE STRING "A cross build's runtime package: its dependencies")
set(QBE_CROSS_TOOLS_DEPENDS "" CACHE STRING "A cross build's tools package: its dependencies besides the runtime")
if(CMAKE_CROSSCOMPILING)
    if(NOT QBE_CROSS_RUNTIME_DEPENDS)
        message(WARNING "QBE_CROSS_RUNTIME_DEPENDS is not set: the packages of this build name no runtimes")
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${QBE_CROSS_RUNTIME_DEPENDS}")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QBE_CROSS_TOOLS_DEPENDS}")
endif()
# The console needs our own library, which no installed package provides yet: it is
# found in the build tree, and the dependency on its package is the component's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME ${QBE_PACKAGE_CONSOLE})
# The console's users had the tool with it, and keep it.
set(CPACK_COMPONENT_CONSOLE_DEPENDS runtime tools)
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION "test console for the CAN ports of the QBE2650 adapter
A desktop test console for the two CAN ports of the QBE2650 CAN adapter:
open a port, set the bit rate, program the acceptance filters, send single
or periodic frames and watch received frames with millisecond timestamps,
with counters of sent, failed and received frames and the controller's
error code. Without an adapter, two consoles talk over the device library's
virtual bus; SocketCAN interfaces (real adapters, vcan) work as well.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QBE_PACKAGE_TOOLS})
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool for the CAN ports of the QBE2650 adapter
qbe2650-can sends, dumps, generates, replays, bridges, links and measures the
load of frames on the ports of libQBE2650_CAN, in the text forms and with the
options of the SocketCAN tools (cansend, candump, cangen, canplayer,
canbusload), on the library's virtual buses and on SocketCAN interfaces. It
needs the device library alone, no graphical libraries.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QBE_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The library's shlibs file, so that packages built against it depend on this package
# (only the runtime package holds a shared object), and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "device library of the QBE2650 CAN adapter
libQBE2650_CAN drives the two CAN ports of the QBE2650 CAN adapter through a
small C API: connect, bit rate, acceptance filters, send and blocking receive,
error code, FIFO and transmit control. A port is served by a SocketCAN
interface or by the library's virtual bus, shared in memory by the programs
of one user.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QBE_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "device library of the QBE2650 CAN adapter (development files)
The header, the shared-library link, the CMake package (QBE2650_CAN) and the
pkg-config file (qbe2650-can) for building programs against libQBE2650_CAN,
with its manual page and an example program.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${QBE_PACKAGE_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-can (>= 4.1)")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "python-can interface for the QBE2650 CAN adapter's device library
The interface qbe2650 of python-can: each bus is a port of libQBE2650_CAN
on its virtual bus or a SocketCAN interface, so python-can scripts and
python-can's own programs (can.logger, can.player, can.viewer) work on the
library's virtual buses with interface qbe2650 and a channel such as
virtual:lab or socketcan:can0.")

include(CPack)
