"""Polling for a condition, bounded in time."""

import time


def until(check, timeout=10.0):
    """Polls check() every 0.1 s until it returns something true, and
    returns that; fails once `timeout` seconds passed."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, "not reached in %ss" % timeout
        time.sleep(0.1)
