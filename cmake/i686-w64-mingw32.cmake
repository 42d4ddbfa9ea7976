# Cross build for 32-bit Windows with Debian's MinGW-w64 compilers.
#
# The -posix variants are used: their libstdc++ has the thread support that
# GoogleTest needs (std::mutex). Everything the module and the test programs
# need from the compiler's runtime is linked in statically (see the link
# options below), so the results import only Windows system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PBX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PBX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PBX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PBX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PBX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PBX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${PBX_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${PBX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static-libgcc/-static-libstdc++ alone still leave libwinpthread-1.dll;
# -static takes winpthread in as well.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine in a prefix of the build tree's own, without
# a display; the test fixture in tests/ creates and ends that Wine session.
# (mscoree and mshtml are left out so that a fresh prefix asks for no Mono or
# Gecko download.)
set(PBX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${PBX_WINEPREFIX} WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= wine)
endif()
