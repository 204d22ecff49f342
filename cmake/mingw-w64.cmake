# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZIB_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZIB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZIB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZIB_MINGW_TRIPLET}-windres)

# Headers and libraries come from the MinGW sysroot only, never from the build machine's
# /usr/include or /usr/lib; programs (git, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZIB_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
