# What the two MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# KVX_MINGW_PREFIX first. The posix flavour of Debian's MinGW-w64 gives std::thread and friends;
# everything is linked statically so that kvxdisc.dll, wnaspi32.dll and the programs run without
# any MinGW runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KVX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KVX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A DLL linked -static carries its own libgcc and libstdc++. A DLL that exports every global (no
# .def, no dllexport: MinGW's default) must not export theirs too, or a program that links it
# finds two of _Unwind_Resume and friends.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
