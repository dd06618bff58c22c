# Cross-compiling for 32-bit Windows (x86) with Debian's MinGW-w64 (package
# g++-mingw-w64-i686-posix): the DLL that 32-bit hosts load, and the one that can use a 32-bit
# ASPI layer.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KVX_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
