# The public records keep the layout that existing callers were built with.
add_test(NAME check.abi.record_layout
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -Wall -Wextra -Werror -fsyntax-only
    -I${PROJECT_SOURCE_DIR}/lib/include ${CMAKE_CURRENT_LIST_DIR}/abi/record_layout.c)
set_tests_properties(check.abi.record_layout PROPERTIES LABELS "check" TIMEOUT 60)
