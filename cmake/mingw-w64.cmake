# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# for std::thread), the tests run under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# scripts/test-windows.sh does this, and builds GoogleTest for the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QELBOR_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QELBOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QELBOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QELBOR_MINGW_TRIPLE}-windres)

# CTest and gtest_discover_tests run every .exe through Wine.
find_program(QELBOR_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
if(QELBOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QELBOR_WINE})
endif()

# The target's libraries and headers only; programs from the build machine.
# QELBOR_WINDOWS_DEPS: a prefix of target packages (GoogleTest, header-only
# libraries), searched as well.
set(CMAKE_FIND_ROOT_PATH /usr/${QELBOR_MINGW_TRIPLE} ${QELBOR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: the build machine's .pc files describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${QELBOR_WINDOWS_DEPS}/lib/pkgconfig:/usr/${QELBOR_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
