# Fills the install-time templates (pkg-config file, systemd units) with the
# paths of the tree they are installed into. Run at install time so that
# `cmake --install --prefix P` gets files that name P, not the configured
# prefix.
#
#   DIAG_TEMPLATES   list of *.in files
#   DIAG_OUTPUT_DIR  where the filled files go (same names without .in)
#   DIAG_PREFIX      install prefix (default: CMAKE_INSTALL_PREFIX at install time)
#   DIAG_LIBDIR, DIAG_INCLUDEDIR, DIAG_SBINDIR, DIAG_BINDIR, DIAG_UBUS_ACLDIR
#                    relative to the prefix, or absolute
#   DIAG_VERSION     the project version
#
# Also usable on its own: cmake -DDIAG_TEMPLATES=... -DDIAG_OUTPUT_DIR=... -P render.cmake

if(NOT DEFINED DIAG_PREFIX)
  set(DIAG_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(required DIAG_TEMPLATES DIAG_OUTPUT_DIR DIAG_PREFIX)
  if(NOT ${required})
    message(FATAL_ERROR "render.cmake: ${required} is not set")
  endif()
endforeach()

string(REGEX REPLACE "([^/])/+$" "\\1" DIAG_PREFIX "${DIAG_PREFIX}")

# Absolute directory for a prefix-relative or absolute one.
function(diag_full_dir out dir)
  cmake_path(APPEND DIAG_PREFIX "${dir}" OUTPUT_VARIABLE full)
  cmake_path(NORMAL_PATH full)
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# pkg-config paths stay relative to ${prefix} where they can, so a sysroot
# or a relocated tree is still described correctly.
function(diag_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

diag_full_dir(DIAG_SBINDIR "${DIAG_SBINDIR}")
diag_full_dir(DIAG_BINDIR "${DIAG_BINDIR}")
if(NOT DEFINED DIAG_UBUS_ACLDIR)
  set(DIAG_UBUS_ACLDIR share/acl.d)
endif()
diag_full_dir(DIAG_UBUS_ACLDIR "${DIAG_UBUS_ACLDIR}")
diag_pc_dir(DIAG_PC_LIBDIR "${DIAG_LIBDIR}")
diag_pc_dir(DIAG_PC_INCLUDEDIR "${DIAG_INCLUDEDIR}")

foreach(template ${DIAG_TEMPLATES})
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${DIAG_OUTPUT_DIR}/${name}" @ONLY)
endforeach()
