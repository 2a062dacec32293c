// The internal entry points the daemon calls in libdiagnostics.so instead of
// linking a second copy of the engine and the traceroute routine. They are
// exported with default visibility, but only under namespace diag and in the
// library's DIAG_PRIVATE version node: no public header declares them, and
// they may change with any release of the library and the daemon together.
#pragma once

#define DIAG_SHARED_ENTRY __attribute__((visibility("default")))
