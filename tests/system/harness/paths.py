"""Where the binaries under test live."""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))

_BINARIES = {
    "diagnosticsd": "daemon/diagnosticsd",
    "ubusd": "bus/ubusd",
    "ubus": "bus/ubus",
    "libdiagnostics.so": "lib/libdiagnostics.so",
}


def source_dir():
    return os.environ.get("DIAG_SOURCE_DIR") or os.path.normpath(os.path.join(_HERE, "..", "..", ".."))


def build_dir():
    return os.environ.get("DIAG_BUILD_DIR") or os.path.join(source_dir(), "build")


def binary(name):
    """Path of a shipped binary in the build directory (it may not exist yet)."""
    if name not in _BINARIES:
        raise KeyError(f"unknown binary {name!r}; known: {', '.join(sorted(_BINARIES))}")
    return os.path.join(build_dir(), _BINARIES[name])


def driver(name):
    """Path of a test driver program built from tests/system/drivers/."""
    return os.path.join(build_dir(), "drivers", name)


def require(path):
    """Fails loudly rather than letting a missing build turn into an odd error later."""
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"{path} is not built (build dir {build_dir()}; set DIAG_BUILD_DIR)")
    return path
