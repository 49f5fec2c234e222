# What both mingw-w64 cross-builds share. The toolchain file that includes
# this sets PM_MINGW_TRIPLE (x86_64-w64-mingw32, i686-w64-mingw32) and
# CMAKE_SYSTEM_PROCESSOR first.
#
# The posix-thread variant of the compiler is chosen on purpose: with the
# win32-thread variant Asio's IOCP backend aborts under Wine with
# "thread: asio.system error".
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${PM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${PM_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked runtime: the programs and libraries need no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
