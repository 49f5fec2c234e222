# Install rules and release archives (CPack).
#
# Windows: one ZIP of the gateway's programs and tools, made to be copied
# into the fax application's folder (no sub-folders), with English.lng and a
# README for Windows. Release it from the windows32 build: the fax
# application is a 32-bit program.
#
# Linux: the gateway archive installs under a prefix, /opt/pelmora unless
# CMAKE_INSTALL_PREFIX says otherwise, with systemd units (lib/systemd/system),
# a sysusers.d and a tmpfiles.d file for the account and the data folder
# (/var/opt/pelmora unless PM_DATA_DIR says otherwise); the reference host
# kit, which stands in for the fax application, is an archive of its own
# ("kit" component) that installs into the same folder.
#
# The archives hold stripped programs and libraries; their debug information
# is an archive of its own ("debug" component: one "<file>.debug" per file,
# to be put beside it), found by a debugger through each file's
# .gnu_debuglink. The build keeps the same files in debug-info/.

include(GNUInstallDirs)

if(WIN32)
  set(PM_BIN_DIR .)
else()
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /opt/pelmora CACHE PATH "Installation prefix" FORCE)
  endif()
  # The programs sit in the application folder itself, beside the kit's
  # libraries, as they do beside the fax application on Windows.
  set(PM_BIN_DIR .)
  set(PM_DATA_DIR /var/opt/pelmora CACHE PATH "The data folder the units and the kit's main.ini name")
  set(PM_PACKAGE_PREFIX /opt/pelmora CACHE PATH "Where the release archives install")
endif()

install(TARGETS pmsmtp mailpull pmctl pmpasswd RUNTIME DESTINATION ${PM_BIN_DIR} COMPONENT gateway)
install(FILES smtpserver/lang/English.lng packaging/pelmora.ini.example DESTINATION ${PM_BIN_DIR} COMPONENT gateway)

set(PM_GENERATED_PACKAGING ${CMAKE_BINARY_DIR}/packaging)
if(WIN32)
  set(PM_VERSION ${PROJECT_VERSION})
  configure_file(packaging/windows/README-Windows.txt ${PM_GENERATED_PACKAGING}/README-Windows.txt @ONLY)
  install(FILES ${PM_GENERATED_PACKAGING}/README-Windows.txt DESTINATION . COMPONENT gateway)
else()
  install(FILES README.md CHANGELOG.md DESTINATION . COMPONENT gateway)
  install(DIRECTORY docs/ DESTINATION docs COMPONENT gateway FILES_MATCHING PATTERN "*.md")
  # Manual pages, section 8: each program's --help and the table of
  # settings, printed by pm_settings_docs (cmake/PmManPage.cmake).
  set(PM_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(PM_MAN_PAGES)
  foreach(program pmsmtp mailpull pmctl pmpasswd)
    add_custom_command(OUTPUT ${PM_MAN_DIR}/${program}.8
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
              -DDOCS=$<TARGET_FILE:pm_settings_docs> -DOUT=${PM_MAN_DIR}/${program}.8
              -P ${PROJECT_SOURCE_DIR}/cmake/PmManPage.cmake
      DEPENDS ${program} pm_settings_docs ${PROJECT_SOURCE_DIR}/cmake/PmManPage.cmake
      VERBATIM)
    list(APPEND PM_MAN_PAGES ${PM_MAN_DIR}/${program}.8)
  endforeach()
  add_custom_target(pm_man_pages ALL DEPENDS ${PM_MAN_PAGES})
  install(FILES ${PM_MAN_PAGES} DESTINATION share/man/man8 COMPONENT gateway)
  # The units name the installed programs, so the prefix is the one of the
  # installation: cmake --install --prefix and CPack's packaging prefix
  # both set CMAKE_INSTALL_PREFIX when the install script runs.
  set(PM_UNIT_TEMPLATES pmsmtp.service mailpull.service mailpull.timer)
  install(CODE "
    set(PM_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(PM_DATA_DIR \"${PM_DATA_DIR}\")
    set(PM_UNIT_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    foreach(unit ${PM_UNIT_TEMPLATES})
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/\${unit}.in\" \"${PM_GENERATED_PACKAGING}/\${unit}\" @ONLY)
    endforeach()
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/pelmora.sysusers.in\" \"${PM_GENERATED_PACKAGING}/pelmora.conf.sysusers\" @ONLY)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/pelmora.tmpfiles.in\" \"${PM_GENERATED_PACKAGING}/pelmora.conf.tmpfiles\" @ONLY)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/pelmora.logrotate.in\" \"${PM_GENERATED_PACKAGING}/pelmora.logrotate\" @ONLY)
    " COMPONENT gateway)
  foreach(unit ${PM_UNIT_TEMPLATES})
    install(FILES ${PM_GENERATED_PACKAGING}/${unit} DESTINATION lib/systemd/system COMPONENT gateway)
  endforeach()
  install(FILES ${PM_GENERATED_PACKAGING}/pelmora.conf.sysusers DESTINATION lib/sysusers.d
          RENAME pelmora.conf COMPONENT gateway)
  install(FILES ${PM_GENERATED_PACKAGING}/pelmora.conf.tmpfiles DESTINATION lib/tmpfiles.d
          RENAME pelmora.conf COMPONENT gateway)
  install(FILES ${PM_GENERATED_PACKAGING}/pelmora.logrotate DESTINATION lib/logrotate.d
          RENAME pelmora COMPONENT gateway)

  # The reference host kit: the fax application's libraries, its stand-in,
  # a main.ini that names the data folder, and an empty list of users.
  install(TARGETS pmf32 pmcommon pmusers LIBRARY DESTINATION . COMPONENT kit)
  install(FILES ${CMAKE_BINARY_DIR}/kit/res.dll DESTINATION . COMPONENT kit)
  install(TARGETS pelmora_standin RUNTIME DESTINATION . COMPONENT kit)
  file(WRITE ${PM_GENERATED_PACKAGING}/main.ini
       "; Application settings of the fax application: where its data lives.\n[Path]\nDataPath=${PM_DATA_DIR}/\n")
  file(WRITE ${PM_GENERATED_PACKAGING}/users.txt
       "# Addresses of the fax application's users, one a line; only they may fax.\n")
  install(FILES ${PM_GENERATED_PACKAGING}/main.ini ${PM_GENERATED_PACKAGING}/users.txt DESTINATION . COMPONENT kit)
endif()

# --- debug information -------------------------------------------------------------
set(PM_GATEWAY_TARGETS pmsmtp mailpull pmctl pmpasswd)
set(PM_KIT_TARGETS)
if(NOT WIN32)
  set(PM_KIT_TARGETS pmf32 pmcommon pmusers pelmora_standin)
endif()
# install(CODE) that runs cmake/PmDebugInfo.cmake for `targets` in role `role`.
function(pm_install_debug_info component role)
  set(files)
  foreach(target IN LISTS ARGN)
    list(APPEND files "$<TARGET_FILE:${target}>")
  endforeach()
  install(CODE "
    set(PM_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(PM_DEBUG_DIR \"${CMAKE_BINARY_DIR}/debug-info\")
    set(PM_BINARIES \"${files}\")
    set(PM_DEST \"\${CMAKE_INSTALL_PREFIX}/${PM_BIN_DIR}\")
    set(PM_ROLE ${role})
    include(\"${PROJECT_SOURCE_DIR}/cmake/PmDebugInfo.cmake\")
    " COMPONENT ${component})
endfunction()
pm_install_debug_info(gateway link ${PM_GATEWAY_TARGETS})
if(PM_KIT_TARGETS)
  pm_install_debug_info(kit link ${PM_KIT_TARGETS})
endif()
pm_install_debug_info(debug copy ${PM_GATEWAY_TARGETS} ${PM_KIT_TARGETS})

# --- CPack ---------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME pelmora-mailgate)
set(CPACK_PACKAGE_VENDOR "Pelmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pelmora mail gateway: e-mail to fax jobs")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL gateway debug)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_COMPONENTS_ALL gateway kit debug)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  # Unpacked with tar -C /: the files land under the prefix, which the
  # units name.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX ${PM_PACKAGE_PREFIX})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
set(CPACK_ARCHIVE_GATEWAY_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_NAME}-debug-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_ARCHIVE_KIT_FILE_NAME ${CPACK_PACKAGE_NAME}-hostkit-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
include(CPack)
