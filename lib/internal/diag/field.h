// Filling the fixed-size text fields of the result records.
#pragma once

#include "diagnostics.h"
#include "diag/shared_entry.h"

#include <cstddef>

namespace diag {

// Bounded format into a field of size characters (terminator included) that
// leaves the field empty when the text does not fit: 0, or -1 for a text that
// did not fit. safeclib's vsnprintf_s refuses some such texts and cuts others
// (reporting the uncut length), so the length is checked here as well.
DIAG_SHARED_ENTRY int format_field(char *field, std::size_t size, const char *format, ...)
    DIAG_PRINTF(3, 4);

} // namespace diag
