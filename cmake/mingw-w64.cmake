# Cross build of the Windows program with Debian's mingw-w64 (64-bit, posix thread model: the
# win32 model of this GCC has no std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VKT3_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VKT3_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VKT3_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VKT3_MINGW_PREFIX}-windres)
set(CMAKE_ASM_COMPILER ${VKT3_MINGW_PREFIX}-gcc-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${VKT3_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the compiler's runtime and winpthreads linked in, so that it
# imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
