// The library's Internet checksum, for programs that build their own ICMP messages.
#include "diagnostics.h"

#include "diag/echo.h"

#include <cstddef>

extern "C" int icmp_checksum(const void *data, int length)
{
    // Nothing to sum, or nothing to read it from: the checksum of no bytes.
    if (length <= 0 || data == nullptr)
        return 0xffff;
    auto bytes = std::span(static_cast<const unsigned char *>(data), static_cast<std::size_t>(length));
    return diag::internet_checksum(bytes);
}
