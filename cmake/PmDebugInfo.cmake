# Run by the install rules (install(CODE)): keeps the debug information of
# the shipped programs and libraries apart from them.
#
#   PM_OBJCOPY    the toolchain's objcopy
#   PM_DEBUG_DIR  where the build keeps "<file>.debug" (made when missing or
#                 older than its program)
#   PM_BINARIES   the built programs and libraries, full paths
#   PM_DEST       the folder they are installed in (DESTDIR goes before it)
#   PM_ROLE       "link": a stripped installation (CMAKE_INSTALL_DO_STRIP)
#                 gets a .gnu_debuglink to its "<file>.debug", by which a
#                 debugger finds it beside the program; "copy": the
#                 "<file>.debug" files are installed into PM_DEST
file(MAKE_DIRECTORY "${PM_DEBUG_DIR}")
foreach(binary IN LISTS PM_BINARIES)
  get_filename_component(name "${binary}" NAME)
  set(debug "${PM_DEBUG_DIR}/${name}.debug")
  if(NOT EXISTS "${debug}" OR "${binary}" IS_NEWER_THAN "${debug}")
    execute_process(COMMAND "${PM_OBJCOPY}" --only-keep-debug "${binary}" "${debug}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "objcopy --only-keep-debug ${binary} failed")
    endif()
  endif()
  if(PM_ROLE STREQUAL "link")
    if(CMAKE_INSTALL_DO_STRIP)
      # The link holds the file's name and checksum; the debugger looks for
      # it beside the program (and in its .debug folder).
      execute_process(COMMAND "${PM_OBJCOPY}" "--add-gnu-debuglink=${debug}" "$ENV{DESTDIR}${PM_DEST}/${name}"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "objcopy --add-gnu-debuglink $ENV{DESTDIR}${PM_DEST}/${name} failed")
      endif()
    endif()
  else()
    file(INSTALL "${debug}" DESTINATION "${PM_DEST}")
  endif()
endforeach()
