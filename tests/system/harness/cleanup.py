"""Teardown that also runs when a test fails, the run is interrupted or
pytest exits without unwinding: every resource registers an undo action here."""
import atexit
import signal
import threading

_lock = threading.Lock()
_actions = {}
_next = 0


def register(action):
    """Registers a callable; returns a token for forget()."""
    global _next
    with _lock:
        _next += 1
        _actions[_next] = action
        return _next


def forget(token):
    with _lock:
        _actions.pop(token, None)


def run_all():
    # Newest first, the way the resources were stacked up.
    while True:
        with _lock:
            if not _actions:
                return
            token = max(_actions)
            action = _actions.pop(token)
        try:
            action()
        except Exception:  # teardown must go on for the rest
            pass


def _on_signal(signum, frame):
    # Unwind through the context managers; atexit catches the rest.
    raise SystemExit(128 + signum)


atexit.register(run_all)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    try:
        if signal.getsignal(_sig) in (signal.SIG_DFL, None):
            signal.signal(_sig, _on_signal)
    except ValueError:  # not the main thread
        pass
