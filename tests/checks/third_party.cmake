# Code written for OpenWrt against the platform's bus headers must build
# against the bundled ones unchanged, and code that only builds here must
# not: the standard headers each bus header brings, the method and tag
# macros, and the C++ include order that the platform's utils.h breaks.
set(TP_DIR ${CMAKE_CURRENT_LIST_DIR}/third_party)
set(TP_OUT ${CMAKE_CURRENT_BINARY_DIR}/third_party)
file(MAKE_DIRECTORY ${TP_OUT})
set(TP_FLAGS -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/bus/include -c)
# A cross build's programs run under its emulator.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " TP_EMULATOR)

function(tp_case name expect match compiler)
  add_test(NAME check.third_party.${name}
    COMMAND ${CMAKE_COMMAND} -DOUT=${TP_OUT} -DNAME=${name} "-DEMULATOR=${TP_EMULATOR}"
      -P ${CMAKE_CURRENT_LIST_DIR}/compile_case.cmake
      -- ${expect} ${match} ${compiler} ${ARGN})
  set_tests_properties(check.third_party.${name} PROPERTIES LABELS "check" TIMEOUT 60)
endfunction()

tp_case(service_c pass none ${CMAKE_C_COMPILER} -std=gnu11 ${TP_FLAGS} ${TP_DIR}/service.c)
tp_case(service_cxx pass none ${CMAKE_CXX_COMPILER} -std=gnu++20 ${TP_FLAGS} ${TP_DIR}/service.cpp)
# libubus.h before GoogleTest: the platform's headers fail with these two warnings.
tp_case(bus_first_cxx fail "(constructor|destructor)[^ ]* attribute ignored"
  ${CMAKE_CXX_COMPILER} -std=gnu++20 ${TP_FLAGS} ${TP_DIR}/bus_first.cpp)
# ... and the fixes that work there work here.
tp_case(bus_first_cxx_no_attributes pass none
  ${CMAKE_CXX_COMPILER} -std=gnu++20 ${TP_FLAGS} -Wno-attributes ${TP_DIR}/bus_first.cpp)

# header | groups it makes available | groups it does not
set(TP_HEADERS
  "utils.h|STDBOOL STDINT UNISTD TYPES STAT|STDLIB STDARG SIGNAL STDDEF"
  "blob.h|STDLIB STDBOOL STDINT UNISTD TYPES STAT|STDARG SIGNAL STDDEF"
  "blobmsg.h|STDLIB STDARG STDBOOL STDINT UNISTD TYPES STAT|SIGNAL STDDEF"
  "blobmsg_json.h|STDLIB STDARG STDBOOL STDINT UNISTD TYPES STAT|SIGNAL STDDEF"
  "uloop.h|STDBOOL STDINT TYPES SIGNAL STDDEF|STDLIB STDARG STAT"
  "list.h|STDBOOL STDDEF|STDLIB STDARG STDINT UNISTD TYPES STAT SIGNAL"
  "libubus.h|STDLIB STDARG STDBOOL STDINT UNISTD TYPES STAT SIGNAL STDDEF|")
foreach(row ${TP_HEADERS})
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 header)
  list(GET parts 1 have)
  list(GET parts 2 lack)
  if(header STREQUAL "libubus.h")
    set(include "<libubus.h>")
  else()
    set(include "<libubox/${header}>")
  endif()
  string(REPLACE " " ";" have "${have}")
  string(REPLACE " " ";" lack "${lack}")
  set(defs "")
  foreach(g ${have})
    list(APPEND defs -DUSE_${g})
  endforeach()
  # unistd.h comes with uloop.h in C++ only.
  set(cxx_defs ${defs})
  if(header STREQUAL "uloop.h")
    list(APPEND cxx_defs -DUSE_UNISTD)
    list(APPEND lack UNISTD_C)
  endif()
  tp_case(std_${header}_c pass none ${CMAKE_C_COMPILER} -std=gnu11 ${TP_FLAGS} "-DHEADER=${include}" ${defs}
    -x c ${TP_DIR}/std_calls.c)
  tp_case(std_${header}_cxx pass none ${CMAKE_CXX_COMPILER} -std=gnu++20 ${TP_FLAGS} "-DHEADER=${include}"
    ${cxx_defs} -x c++ ${TP_DIR}/std_calls.c)
  foreach(g ${lack})
    set(lang_defs -DUSE_${g})
    if(g STREQUAL "UNISTD_C")
      set(lang_defs -DUSE_UNISTD)
    endif()
    tp_case(std_${header}_without_${g} fail none ${CMAKE_C_COMPILER} -std=gnu11 ${TP_FLAGS}
      "-DHEADER=${include}" ${lang_defs} -x c ${TP_DIR}/std_calls.c)
  endforeach()
endforeach()

# The platform's libubox headers have no extern "C" guard; only libubus.h has
# one, and it includes the libubox headers inside it. A C++ caller that
# includes a libubox header bare (alone, or before libubus.h) compiles, but
# calls C++ names and does not link; inside one extern "C" block it links.
# The bundled headers must set the same trap, or CI passes code that does not
# link on the platform.
# case | bare include before HEADER | HEADER | calls made | symbol left undefined when bare
set(TP_LINK_CASES
  "uloop|-|libubox/uloop.h|ULOOP|uloop_init"
  "blob|-|libubox/blob.h|BLOB|blob_buf_init"
  "blobmsg|-|libubox/blobmsg.h|BLOBMSG|blobmsg_parse"
  "blobmsg_json|-|libubox/blobmsg_json.h|JSON|blobmsg_add_json_from_string"
  "avl|-|libubox/avl.h|AVL|avl_init"
  "avl_cmp|-|libubox/avl-cmp.h|AVL_CMP|avl_strcmp"
  "uloop_before_libubus|libubox/uloop.h|libubus.h|ULOOP UBUS|uloop_init"
  "libubus|-|libubus.h|UBUS ULOOP BLOBMSG|-"
  "libubus_before_blobmsg|libubus.h|libubox/blobmsg.h|UBUS ULOOP BLOBMSG|-")
set(TP_LINK ${CMAKE_CXX_COMPILER} -std=gnu++20 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/bus/include
  ${TP_DIR}/link_calls.cpp $<TARGET_FILE:bundled_ubus> $<TARGET_FILE:bundled_ubox>
  $<TARGET_PROPERTY:PkgConfig::JSONC,INTERFACE_LINK_LIBRARIES>)
if(DIAG_SANITIZE)
  # The libraries carry the sanitizers' calls.
  list(APPEND TP_LINK -fsanitize=address,undefined)
endif()
foreach(row ${TP_LINK_CASES})
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 first)
  list(GET parts 2 header)
  list(GET parts 3 uses)
  list(GET parts 4 symbol)
  set(defs "-DHEADER=<${header}>")
  if(NOT first STREQUAL "-")
    list(APPEND defs "-DFIRST=<${first}>")
  endif()
  string(REPLACE " " ";" uses "${uses}")
  foreach(u ${uses})
    list(APPEND defs -DUSE_${u})
  endforeach()
  if(symbol STREQUAL "-")
    tp_case(link_${name}_bare pass none ${TP_LINK} ${defs})
  else()
    # "name(" is the linker naming a C++ function: the call lost its C linkage.
    tp_case(link_${name}_bare fail "undefined reference to .${symbol}[(]" ${TP_LINK} ${defs})
  endif()
  tp_case(link_${name}_extern_c pass none ${TP_LINK} -DWRAP ${defs})
endforeach()

# Trees as daemons use them: `e = avl_find_element(&t, key, e, node);` must
# build under -Werror (an assigning macro makes it `e = (e = ...)`), a bare
# call must leave `e` alone, and the element iterators must walk in order.
set(TP_AVL_LIBS $<TARGET_FILE:bundled_ubox>)
if(DIAG_SANITIZE)
  list(APPEND TP_AVL_LIBS -fsanitize=address,undefined)
endif()
tp_case(avl_lookup_c run none ${CMAKE_C_COMPILER} -std=gnu11 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/bus/include
  -x c ${TP_DIR}/avl_lookup.c -x none ${TP_AVL_LIBS})
tp_case(avl_lookup_cxx run none ${CMAKE_CXX_COMPILER} -std=gnu++20 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/bus/include
  -x c++ ${TP_DIR}/avl_lookup.c -x none ${TP_AVL_LIBS})
