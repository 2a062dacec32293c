# Warning and code-size flags shared by every target.
add_compile_options(-Wall -Wextra -Werror)
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")

# No exceptions, no RTTI and no thread-safe static guards in our own code, so that
# nothing it compiles to needs the C++ runtime library.
set(DIAG_CXX_RUNTIME_FREE -fno-exceptions -fno-rtti -fno-threadsafe-statics)

if(DIAG_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # In Thumb code a function's address has its low bit set, which UBSan's
  # function-pointer checks report as misaligned: sanitize ARM code as ARM.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    add_compile_options(-marm)
  endif()
endif()

# What goes onto the router image is built small: nothing in it throws, so it
# needs no unwind tables (a fifth of a small binary); calls into shared
# libraries go through the GOT, resolved and made read-only at load, instead
# of through PLT stubs; and its code shares a segment with the read-only data
# instead of starting on a page of its own in the file (up to 8 KiB of
# padding per binary). The sanitizer builds keep the usual forms, for their
# stack traces.
if(DIAG_SANITIZE)
  set(DIAG_SMALL_COMPILE "")
  set(DIAG_SMALL_LINK "")
else()
  set(DIAG_SMALL_COMPILE -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-plt)
  set(DIAG_SMALL_LINK -Wl,-z,noseparate-code)
endif()

# diag_shipped(target): flags for a binary that goes onto the router image.
# It must not need a shared libstdc++: the code is runtime-free, and whatever
# the compiler still pulls in is linked statically and garbage-collected.
function(diag_shipped target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${DIAG_CXX_RUNTIME_FREE}>
    -fvisibility=hidden -ffunction-sections -fdata-sections ${DIAG_SMALL_COMPILE})
  target_link_options(${target} PRIVATE
    -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed ${DIAG_SMALL_LINK})
  set_property(GLOBAL APPEND PROPERTY DIAG_SHIPPED_TARGETS ${target})
endfunction()

# diag_internal(target): a static piece of shipped code (same flags, no link step).
function(diag_internal target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${DIAG_CXX_RUNTIME_FREE}>
    -fvisibility=hidden -ffunction-sections -fdata-sections ${DIAG_SMALL_COMPILE})
endfunction()

# 32-bit glibc defaults to 32-bit off_t and time_t: fstat and readdir then fail
# with EOVERFLOW on large inode numbers and offsets, and time stops in January
# 2038. Ask for the 64-bit forms wherever pointers are 4 bytes; a C library
# that cannot give them (glibc before 2.34) is reported, not silently used.
# (musl, as on OpenWrt, always has the 64-bit forms.)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(CheckCSourceCompiles)
  set(DIAG_WIDE_TIME_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  check_c_source_compiles("
    #include <features.h>
    #ifndef __GLIBC__
    #error not glibc
    #endif
    int main(void) { return 0; }" DIAG_LIBC_IS_GLIBC)
  if(DIAG_LIBC_IS_GLIBC)
    set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
    check_c_source_compiles("
      #include <sys/types.h>
      #include <time.h>
      _Static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, \"narrow\");
      int main(void) { return 0; }" DIAG_GLIBC_HAS_WIDE_TIME)
    unset(CMAKE_REQUIRED_DEFINITIONS)
    if(DIAG_GLIBC_HAS_WIDE_TIME)
      add_compile_definitions(${DIAG_WIDE_TIME_DEFINITIONS})
    else()
      message(WARNING "This glibc has no 64-bit time_t for 32-bit code: "
        "times after January 2038 and large files will fail")
    endif()
  endif()
endif()
