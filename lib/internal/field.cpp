/*
 * Formats text into a fixed-size field, all or nothing: a failed or cut result leaves the field
 * empty and returns -1.
 */
#include "diag/field.h"

#include <safe_str_lib.h>

#include <cstdarg>

namespace diag {

int format_field(char *field, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = vsnprintf_s(field, size, format, args);
    va_end(args);
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        if (size > 0)
            field[0] = '\0';
        return -1;
    }
    return 0;
}

} // namespace diag
