# No shipped binary may need a shared libstdc++: router images may not carry it.
# The four that ship are checked even if one lost its diag_shipped() marking.
get_property(shipped GLOBAL PROPERTY DIAG_SHIPPED_TARGETS)
foreach(t diagnosticsd diagnostics ubusd ubus_cli)
  if(TARGET ${t})
    list(APPEND shipped ${t})
  endif()
endforeach()
list(REMOVE_DUPLICATES shipped)
set(files "")
foreach(t ${shipped})
  list(APPEND files $<TARGET_FILE:${t}>)
endforeach()
if(files)
  add_test(NAME check.no_shared_cxx_runtime
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/no-shared-cxx-runtime.sh ${files})
  set_tests_properties(check.no_shared_cxx_runtime PROPERTIES LABELS "check" TIMEOUT 30)
endif()

# The library's exports: the public routines and globals, unversioned, and
# the private set the daemon calls, nothing else.
if(TARGET diagnostics)
  add_test(NAME check.library_exports
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/library-exports.sh $<TARGET_FILE:diagnostics>)
  set_tests_properties(check.library_exports PROPERTIES LABELS "check" TIMEOUT 30)
  add_test(NAME check.daemon_binds_release
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/daemon-binds-release.sh $<TARGET_FILE:diagnosticsd> ${PROJECT_VERSION})
  set_tests_properties(check.daemon_binds_release PROPERTIES LABELS "check" TIMEOUT 30)
endif()
