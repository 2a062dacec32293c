"""System tests need root and network namespaces; without them every test is
skipped with the reason given, never silently."""
import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def _unavailable():
    if os.geteuid() != 0:
        return "system tests need root (network and mount namespaces)"
    if shutil.which("ip") is None:
        return "system tests need iproute2's `ip`"
    try:
        r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"`ip netns` is unavailable: {e}"
    if r.returncode != 0:
        return f"`ip netns` is unavailable: {r.stderr.strip()}"
    return None


_REASON = _unavailable()


def pytest_report_header(config):
    return f"system tests: {'skipped: ' + _REASON if _REASON else 'root with ip netns'}"


def pytest_collection_modifyitems(config, items):
    if _REASON:
        skip = pytest.mark.skip(reason=_REASON)
        for item in items:
            item.add_marker(skip)


# CTest shows the file as skipped (not as passed) when the machine cannot run it.
SKIP_RETURN_CODE = 77


def pytest_sessionfinish(session, exitstatus):
    if _REASON and exitstatus == 0:
        session.exitstatus = SKIP_RETURN_CODE
