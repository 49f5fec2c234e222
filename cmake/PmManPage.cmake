# cmake -DPROGRAM=... -DNAME=... -DDOCS=... -DOUT=... -P PmManPage.cmake
# One manual page: the program's --help, turned into roff with the table of
# settings by pm_settings_docs. The kit's libraries are not needed for --help.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${PROGRAM} --help OUTPUT_FILE ${OUT}.help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${status}")
endif()
execute_process(COMMAND ${DOCS} man ${NAME} ${OUT}.help ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pm_settings_docs man ${NAME} failed: ${status}")
endif()
file(REMOVE ${OUT}.help)
