# Cross-build for 32-bit Windows with Debian's mingw-w64 (the build a release
# ships: the fax application is a 32-bit program).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PM_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
