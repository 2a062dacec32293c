# Install rules for Debian-style hosts (OpenWrt uses the same rules through
# packaging/openwrt, with the platform's bus and without the systemd units).
include(GNUInstallDirs)

set(DIAG_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(DIAG_BUS_KIND STREQUAL "bundled")
  set(diag_systemd_default ON)
else()
  set(diag_systemd_default OFF)
endif()
option(DIAG_INSTALL_SYSTEMD "Install systemd units for ubusd and diagnosticsd" ${diag_systemd_default})
set(DIAG_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd units go (relative to the prefix, or absolute)")
set(DIAG_TMPFILESDIR "lib/tmpfiles.d" CACHE STRING
  "Where the tmpfiles.d entry goes (relative to the prefix, or absolute)")
set(DIAG_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
  "Where the sysusers.d entry of the daemon's account goes (relative to the prefix, or absolute)")
# ubusd reads ACL files from <datadir>/acl.d (/usr/share/acl.d for prefix /usr).
set(DIAG_UBUS_ACLDIR "${CMAKE_INSTALL_DATADIR}/acl.d" CACHE STRING
  "Where the ubusd ACL file goes (relative to the prefix, or absolute)")

if(TARGET diagnosticsd)
  install(TARGETS diagnosticsd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
install(TARGETS diagnostics LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/include/diagnostics.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${DIAG_PACKAGING_DIR}/openwrt/diagnosticsd/files/diagnosticsd.acl.json
  DESTINATION ${DIAG_UBUS_ACLDIR} RENAME diagnosticsd.json)
install(FILES ${DIAG_PACKAGING_DIR}/openwrt/diagnosticsd/files/diagnosticsd.daemon.acl.json
  DESTINATION ${DIAG_UBUS_ACLDIR} RENAME diagnosticsd-daemon.json)

# The bundled broker and CLI stand in for the platform's; they are only
# installed where they were built, never next to a system bus.
if(DIAG_BUS_KIND STREQUAL "bundled")
  foreach(tool ubusd ubus_cli)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endif()

# The pkg-config file and the units name installed paths, so they are filled
# in at install time, when the final prefix is known.
set(diag_templates ${DIAG_PACKAGING_DIR}/libdiagnostics.pc.in)
if(DIAG_INSTALL_SYSTEMD)
  if(TARGET ubusd)
    list(APPEND diag_templates ${DIAG_PACKAGING_DIR}/systemd/ubusd.service.in)
  endif()
  if(TARGET diagnosticsd)
    list(APPEND diag_templates ${DIAG_PACKAGING_DIR}/systemd/diagnosticsd.service.in)
  endif()
endif()
set(diag_rendered ${PROJECT_BINARY_DIR}/packaging)
install(CODE "
  set(DIAG_TEMPLATES \"${diag_templates}\")
  set(DIAG_OUTPUT_DIR \"${diag_rendered}\")
  set(DIAG_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(DIAG_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(DIAG_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(DIAG_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(DIAG_UBUS_ACLDIR \"${DIAG_UBUS_ACLDIR}\")
  set(DIAG_VERSION \"${PROJECT_VERSION}\")
  include(\"${DIAG_PACKAGING_DIR}/render.cmake\")
")
install(FILES ${diag_rendered}/libdiagnostics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(DIAG_INSTALL_SYSTEMD)
  if(TARGET ubusd)
    install(FILES ${diag_rendered}/ubusd.service DESTINATION ${DIAG_SYSTEMD_UNITDIR})
  endif()
  if(TARGET diagnosticsd)
    install(FILES ${diag_rendered}/diagnosticsd.service DESTINATION ${DIAG_SYSTEMD_UNITDIR})
    install(FILES ${DIAG_PACKAGING_DIR}/systemd/diagnosticsd.conf DESTINATION ${DIAG_TMPFILESDIR})
    install(FILES ${DIAG_PACKAGING_DIR}/systemd/diagnosticsd.sysusers DESTINATION ${DIAG_SYSUSERSDIR}
      RENAME diagnosticsd.conf)
  endif()
endif()
