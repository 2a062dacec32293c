"""The packaged ACL files for the agents' object "diagnosticsd.tr181" on the
real broker: the daemon's account publishes it and sends its events, the
callers' group calls its methods, subscribes to it and hears its events,
and nobody else does any of that. "UDPEchoConfig" opens a port: the callers'
group may not call it, only root and the administrators' group of the file
INSTALL.md shows."""

import json
import os
import re
import select
import struct
import sys
import tempfile
import pathlib

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402
from test_acl import (CALLERS_GID, DAEMON_UID, NOBODY, PACKAGED, STATUS_DENIED, STATUS_INVALID,  # noqa: E402
                      STATUS_NOT_FOUND, STATUS_OK, Client, accounts, install_acl)

OBJECT = "diagnosticsd.tr181"
METHODS = ("IPPing", "TraceRoute", "NSLookupDiagnostics", "UDPEchoDiagnostics", "ServerSelectionDiagnostics",
           "Capabilities", "Cancel", "X_DIAGNOSTICSD_Result", "X_DIAGNOSTICSD_PathMonitor")
ADMIN_METHOD = "UDPEchoConfig"
ADMIN_GID = 64874
INSTALL_MD = PACKAGED.parents[2] / "INSTALL.md"


def documented_admin_acl():
    """The administrators' ubusd ACL file exactly as INSTALL.md shows it."""
    text = INSTALL_MD.read_text()
    match = re.search(r"<!-- acl: diagnosticsd-admin.json -->\n```json\n(.*?)\n```", text, re.S)
    assert match, "INSTALL.md shows no administrators' ACL file"
    return match.group(1) + "\n"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as other users")


class Bus:
    def __init__(self, broker):
        self.broker = broker
        self.daemon = self.client("daemon")
        status, self.tr181_id = self.daemon.publish(OBJECT, *METHODS, ADMIN_METHOD)
        assert status == STATUS_OK, "the daemon's account may publish the agents' object"

    def client(self, who):
        if who == "root":
            return Client(self.broker.connect())
        if who == "daemon":
            return Client(self.broker.connect_as(DAEMON_UID, DAEMON_UID))
        groups = {"caller": [CALLERS_GID], "admin": [ADMIN_GID]}.get(who, [])
        return Client(self.broker.connect_as(NOBODY, NOBODY, groups))

    def call(self, c, method):
        """The caller's status; a forwarded call is answered 0 by the daemon."""
        obj = self.tr181_id
        c.send(bu.MSG_INVOKE, obj, bu.attr_u32(bu.ATTR_OBJID, obj) + bu.attr_str(bu.ATTR_METHOD, method))
        ready, _, _ = select.select([c.conn.sock, self.daemon.conn.sock], [], [], 5)
        assert ready, "neither an answer nor a forwarded call"
        if self.daemon.conn.sock in ready:
            while True:
                inv = self.daemon.conn.recv()[0]
                if inv[1] != bu.MSG_NOTIFY:  # has-subscribers notices of earlier cases
                    break
            hdr = struct.unpack(">BBHII", inv[:12])
            self.daemon.conn.send(bu.message(bu.MSG_STATUS, hdr[2], hdr[3],
                                             bu.attr_u32(bu.ATTR_STATUS, 0) + bu.attr_u32(bu.ATTR_OBJID, obj)))
        return bu.status_of(c.answer()[-1])

    def subscribe(self, c):
        _, sub = c.publish(None)
        return c.request(bu.MSG_SUBSCRIBE, 0, bu.attr_u32(bu.ATTR_OBJID, sub) +
                         bu.attr_u32(bu.ATTR_TARGET, self.tr181_id))[0]


@pytest.fixture(scope="module")
def bus():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        acl_dir = tmp / "acl.d"
        acl_dir.mkdir()
        for src in PACKAGED.glob("*.acl.json"):
            install_acl(acl_dir, src.name.replace(".acl.json", ".json"), src.read_text())
        admin = documented_admin_acl()
        assert json.loads(admin)["access"] == {OBJECT: {"methods": [ADMIN_METHOD]}}
        install_acl(acl_dir, "diagnosticsd-admin.json", admin)
        prefix = accounts(tmp)
        with open(tmp / "group", "a") as group:
            group.write(f"diagnostics-admin:x:{ADMIN_GID}:\n")
        with bu.Broker(acl_dir, prefix=prefix) as broker:
            yield Bus(broker)


CASES = [
    *[("caller", "call", m, STATUS_OK) for m in METHODS],
    # A method the rules do not name is refused, whoever publishes it.
    ("caller", "call", "X_Unlisted", STATUS_DENIED),
    ("outsider", "call", "NSLookupDiagnostics", STATUS_DENIED),
    ("outsider", "call", "UDPEchoDiagnostics", STATUS_DENIED),
    ("caller", "call", ADMIN_METHOD, STATUS_DENIED),
    ("admin", "call", ADMIN_METHOD, STATUS_OK),
    ("root", "call", ADMIN_METHOD, STATUS_OK),
    ("admin", "call", "IPPing", STATUS_DENIED),
    ("admin", "list", None, {OBJECT: [ADMIN_METHOD]}),
    ("outsider", "call", "IPPing", STATUS_DENIED),
    ("outsider", "call", "X_DIAGNOSTICSD_PathMonitor", STATUS_DENIED),
    ("daemon", "call", "Cancel", STATUS_DENIED),
    ("caller", "list", None, {OBJECT: list(METHODS)}),
    ("outsider", "list", None, {}),
    ("caller", "publish", OBJECT + ".x", STATUS_INVALID),
    ("daemon", "publish", OBJECT + ".x", STATUS_INVALID),
    ("caller", "subscribe", None, STATUS_OK),
    ("outsider", "subscribe", None, STATUS_NOT_FOUND),
    ("daemon", "send", OBJECT + ".IPPing", STATUS_OK),
    ("daemon", "send", OBJECT + ".TraceRoute", STATUS_OK),
    ("daemon", "send", OBJECT + ".NSLookupDiagnostics", STATUS_OK),
    ("daemon", "send", OBJECT + ".UDPEchoDiagnostics", STATUS_OK),
    ("daemon", "send", OBJECT + ".ServerSelectionDiagnostics", STATUS_OK),
    ("caller", "send", OBJECT + ".IPPing", STATUS_DENIED),
    ("caller", "listen", OBJECT + ".*", STATUS_OK),
    ("caller", "listen", OBJECT + ".IPPing", STATUS_OK),
    ("caller", "listen", OBJECT + ".NSLookupDiagnostics", STATUS_OK),
    ("caller", "listen", OBJECT + ".ServerSelectionDiagnostics", STATUS_OK),
    ("daemon", "send", OBJECT + ".X_DIAGNOSTICSD_PathMonitor", STATUS_OK),
    ("caller", "listen", OBJECT + ".X_DIAGNOSTICSD_PathMonitor", STATUS_OK),
    ("outsider", "listen", OBJECT + ".*", STATUS_DENIED),
]


@pytest.mark.parametrize("who,op,arg,expected", CASES, ids=[f"{c[0]}-{c[1]}-{c[2] or 'all'}" for c in CASES])
def test_packaged_acl_for_the_agents_object(bus, who, op, arg, expected):
    c = bus.client(who)
    try:
        if op == "call":
            got = bus.call(c, arg)
        elif op == "list":
            got = {k: v for k, v in c.lookup().items() if k == OBJECT}
        elif op == "publish":
            got = c.publish(arg, "m")[0]
        elif op == "subscribe":
            got = bus.subscribe(c)
        elif op == "send":
            got = c.send_event(arg)
        else:
            got = c.listen(arg)
        assert got == expected
    finally:
        c.close()
