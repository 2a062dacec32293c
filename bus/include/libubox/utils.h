/*
 * Small helpers shared by the bus headers: array sizes, container_of, byte
 * order, attribute shorthands.
 *
 * The standard headers included here are the ones code written for the
 * platform's libubox gets through this header and no more (stddef.h is not
 * among them), so that a source that builds here builds there too.
 *
 * Like the platform's, the libubox headers have no extern "C" guard: C++
 * code includes them inside one extern "C" block (libubus.h does so for the
 * ones it needs), or its calls do not link.
 */
#ifndef LIBUBOX_UTILS_H
#define LIBUBOX_UTILS_H

#include <sys/types.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdbool.h>
#include <unistd.h>
#include <time.h>
#include <endian.h>
#include <byteswap.h>

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#ifndef container_of
#define container_of(ptr, type, member)                                          \
	((type *)((char *)(__typeof__(((type *)0)->member) *)(ptr) - __builtin_offsetof(type, member)))
#endif

#ifndef __packed
#define __packed __attribute__((packed))
#endif

/*
 * Defined as the platform's utils.h defines them, on purpose: libstdc++'s
 * <cxxabi.h> (pulled in by GoogleTest) uses these words as parameter names,
 * so a C++ file that includes a bus header before it fails under -Werror
 * there, and must fail here too, where CI can see it.
 */
#ifndef __constructor
#define __constructor __attribute__((constructor))
#endif

#ifndef __destructor
#define __destructor __attribute__((destructor))
#endif


/*
 * Byte order. The bswap builtins are constant expressions, so the const_
 * forms (and the plain ones) work in static and constexpr initializers.
 */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define const_cpu_to_be16(x) ((uint16_t)(x))
#define const_cpu_to_be32(x) ((uint32_t)(x))
#define const_cpu_to_be64(x) ((uint64_t)(x))
#define const_cpu_to_le16(x) __builtin_bswap16((uint16_t)(x))
#define const_cpu_to_le32(x) __builtin_bswap32((uint32_t)(x))
#define const_cpu_to_le64(x) __builtin_bswap64((uint64_t)(x))
#else
#define const_cpu_to_be16(x) __builtin_bswap16((uint16_t)(x))
#define const_cpu_to_be32(x) __builtin_bswap32((uint32_t)(x))
#define const_cpu_to_be64(x) __builtin_bswap64((uint64_t)(x))
#define const_cpu_to_le16(x) ((uint16_t)(x))
#define const_cpu_to_le32(x) ((uint32_t)(x))
#define const_cpu_to_le64(x) ((uint64_t)(x))
#endif

#define const_be16_to_cpu(x) const_cpu_to_be16(x)
#define const_be32_to_cpu(x) const_cpu_to_be32(x)
#define const_be64_to_cpu(x) const_cpu_to_be64(x)
#define const_le16_to_cpu(x) const_cpu_to_le16(x)
#define const_le32_to_cpu(x) const_cpu_to_le32(x)
#define const_le64_to_cpu(x) const_cpu_to_le64(x)

#define cpu_to_be16(x) const_cpu_to_be16(x)
#define cpu_to_be32(x) const_cpu_to_be32(x)
#define cpu_to_be64(x) const_cpu_to_be64(x)
#define cpu_to_le16(x) const_cpu_to_le16(x)
#define cpu_to_le32(x) const_cpu_to_le32(x)
#define cpu_to_le64(x) const_cpu_to_le64(x)
#define be16_to_cpu(x) const_be16_to_cpu(x)
#define be32_to_cpu(x) const_be32_to_cpu(x)
#define be64_to_cpu(x) const_be64_to_cpu(x)
#define le16_to_cpu(x) const_le16_to_cpu(x)
#define le32_to_cpu(x) const_le32_to_cpu(x)
#define le64_to_cpu(x) const_le64_to_cpu(x)

#endif
