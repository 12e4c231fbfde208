# Toolchain of the Windows build: Debian's mingw-w64 g++ with posix threads (std::thread and
# friends on winpthreads), every runtime linked in statically so that the programs need only
# Windows' own DLLs. Tests run under Wine through scripts/wine-run.sh.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DBRISVANE_WIN_SYSROOT=$HOME/.cache/brisvane/win-sysroot/<key>
#
# The sysroot (zlib, libpng, libjpeg-turbo, libsodium, GoogleTest and nlohmann-json, all
# static) is made by scripts/windows-sysroot.sh; scripts/windows.sh does all of this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRISVANE_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${BRISVANE_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISVANE_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISVANE_WIN_TRIPLE}-windres)
set(CMAKE_AR ${BRISVANE_WIN_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${BRISVANE_WIN_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Archive indexer")

# Static libstdc++, libgcc and winpthread: no libstdc++-6.dll, libgcc_s_seh-1.dll or
# libwinpthread-1.dll beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Windows 10 and later; the W functions throughout; C99 printf (%lld, %zu) from mingw-w64.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -D__USE_MINGW_ANSI_STDIO=1")
# The test build (Check) at -O1 without line tables: GNU ld's time goes with the size of what
# it links (an -O0 object of the tests holds six times the bytes and ten times the sections),
# and every test program links most of the libraries.
set(CMAKE_CXX_FLAGS_CHECK_INIT "-O1")

if(NOT BRISVANE_WIN_SYSROOT AND DEFINED ENV{BRISVANE_WIN_SYSROOT})
  set(BRISVANE_WIN_SYSROOT "$ENV{BRISVANE_WIN_SYSROOT}")
endif()
set(BRISVANE_WIN_SYSROOT "${BRISVANE_WIN_SYSROOT}" CACHE PATH
    "Prefix of the cross-built libraries (scripts/windows-sysroot.sh)")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRISVANE_WIN_SYSROOT)

# Libraries, headers and CMake packages come from the mingw-w64 runtime and the sysroot only,
# never from the build machine's /usr; programs (code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BRISVANE_WIN_TRIPLE} ${BRISVANE_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
