# Cross-build for the appliance: 32-bit ARM, hard-float (armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and Debian's multiarch armhf
# libraries installed beside the native ones (scripts/install-arm-deps.sh).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# The system root stays "/": multiarch keeps the armhf libraries in
# /usr/lib/arm-linux-gnueabihf and their architecture-specific headers in
# /usr/include/arm-linux-gnueabihf, both of which the Debian cross compiler
# already searches.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUORVEL_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_ARM_TRIPLET})

find_program(CMAKE_C_COMPILER ${QUORVEL_ARM_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QUORVEL_ARM_TRIPLET}-g++ REQUIRED)

# Release builds at -O2, the level the distribution builds its own armhf
# packages at. At -O3, GCC 12 for this target gives false -Wrestrict alarms
# inside libstdc++'s string concatenation (which -Werror turns into failures).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of release builds")

# GCC notes, at every use of some standard containers, that the ARM calling
# convention for such arguments changed in GCC 7.1. Everything here is built
# by one GCC 12, so the note concerns no code of ours; it is turned off so
# real diagnostics stay visible.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Libraries, headers and CMake package files come from the armhf folders only;
# programs (pkg-config, the emulator) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The native x86-64 copies of the same libraries must never be picked up.
foreach(dir /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
            /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)
  list(APPEND CMAKE_IGNORE_PATH ${dir})
endforeach()

# pkg-config reads the armhf .pc files (and the architecture-independent
# ones), never the native ones. The environment is set again whenever CMake
# re-reads this file, so a re-configure during the build sees it too.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUORVEL_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under qemu-user. "-L /" makes qemu load the armhf dynamic
# loader and libraries from the multiarch folders, the same C library the
# armhf packages were built against. The cross toolchain's own folder
# (/usr/arm-linux-gnueabihf) must not be given here: its C library is another
# copy, and mixing the two crashes the program.
find_program(QUORVEL_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVEL_QEMU_ARM};-L;/")
