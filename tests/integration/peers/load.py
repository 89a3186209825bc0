"""A closed-loop HTTP/1.1 load client for bounded load tests.

It runs in a process of its own (run() starts it), so that the peers'
threads in the test process compete with it for the CPU only, not for
Python's interpreter lock.  One event loop drives every connection of
every group: when one nginx stalls, the loop serves the others meanwhile,
so the completions of two groups in the same window compare their rates
under the same machine load.

A group is a dict:
    port         nginx's port
    paths        request targets, taken in turn by each connection
    connections  how many connections the group keeps busy
    keepalive    reuse connections (default) or one connection a request
    pace         seconds at least between the starts of two requests of a
                 connection (default 0), for a load that does not depend
                 on how fast the answers come
    body         bytes of a POST body (default: a GET)

The run ends when the first group completed `requests` requests, when
`seconds` passed, or when the file `stop` appears.  The result, one dict
per group: done, statuses {status: count}, errors (how many; retryable of
them failed on a kept connection before any byte of their response came),
error_samples (the first few, as text), and elapsed (the seconds of the
whole run).
"""

import json
import os
import selectors
import socket
import subprocess
import sys
import time

SAMPLES = 5
READ = 65536


class _Conn:
    def __init__(self, group, index):
        self.group = group
        self.index = index
        self.sock = None
        self.out = b""
        self.buf = b""
        self.reused = False
        self.started = 0.0
        self.busy = False


def _request(group, path):
    body = group.get("body")
    head = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (
        "POST" if body is not None else "GET", path)
    if not group.get("keepalive", True):
        head += "Connection: close\r\n"
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + (body.encode() if body else b"")


def _response(buf, eof):
    """(status, bytes used, connection closes) for a complete response in
    buf, None while incomplete; raises ValueError on a malformed one."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if eof:
            raise ValueError("closed after %d bytes of a response head"
                             % len(buf))
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1.") \
            or not parts[1].isdigit():
        raise ValueError("bad status line %r" % lines[0][:80])
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip().lower()
    closes = headers.get("connection") == "close"
    if "transfer-encoding" in headers:
        raise ValueError("chunked responses are not read here")
    if "content-length" in headers:
        stop = end + 4 + int(headers["content-length"])
        if len(buf) < stop:
            if eof:
                raise ValueError("closed inside a response body")
            return None
        return status, stop, closes
    if not eof:
        return None
    return status, len(buf), True


def _run(groups, requests, seconds, stop):
    sel = selectors.DefaultSelector()
    results = [dict(done=0, statuses={}, errors=0, retryable=0,
                    error_samples=[])
               for _ in groups]
    counters = [0] * len(groups)
    began = time.monotonic()
    deadline = began + seconds

    def fail(conn, text):
        r = results[conn.group]
        if conn.reused and not conn.buf:
            # a kept connection the server closed before this request
            # reached it: a client retries such a request
            r["retryable"] += 1
            text = "reused connection: " + text
        r["errors"] += 1
        if len(r["error_samples"]) < SAMPLES:
            r["error_samples"].append(text)

    def close(conn):
        if conn.sock is not None:
            sel.unregister(conn.sock)
            conn.sock.close()
            conn.sock = None

    waiting = []                # (due, connection) of paced connections

    def start(conn):
        g = groups[conn.group]
        due = conn.started + g.get("pace", 0)
        if due > time.monotonic():
            waiting.append((due, conn))
            return
        conn.started = time.monotonic()
        conn.busy = True
        path = g["paths"][counters[conn.group] % len(g["paths"])]
        counters[conn.group] += 1
        conn.out = _request(g, path)
        conn.buf = b""
        if conn.sock is None:
            conn.reused = False
            conn.sock = socket.socket()
            conn.sock.setblocking(False)
            conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sock.connect_ex(("127.0.0.1", g["port"]))
            sel.register(conn.sock, selectors.EVENT_WRITE, conn)
        else:
            conn.reused = True
            sel.modify(conn.sock, selectors.EVENT_WRITE, conn)

    def finish(conn, eof):
        try:
            got = _response(conn.buf, eof)
        except ValueError as e:
            fail(conn, str(e))
            conn.busy = False
            close(conn)
            return True
        if got is None:
            return False
        status, _, closes = got
        conn.busy = False
        conn.buf = b""
        r = results[conn.group]
        r["done"] += 1
        r["statuses"][str(status)] = r["statuses"].get(str(status), 0) + 1
        if closes or eof or not groups[conn.group].get("keepalive", True):
            close(conn)
        return True

    conns = [_Conn(gi, i) for gi, g in enumerate(groups)
             for i in range(g["connections"])]
    for conn in conns:
        start(conn)
    checked = began
    while True:
        now = time.monotonic()
        if now >= deadline or results[0]["done"] >= requests:
            break
        if stop and now - checked > 0.05:
            checked = now
            if os.path.exists(stop):
                break
        for due, conn in [w for w in waiting if w[0] <= now]:
            waiting.remove((due, conn))
            start(conn)
        wait = min([0.05] + [due - now for due, _ in waiting])
        for key, events in sel.select(timeout=max(wait, 0)):
            conn = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    n = conn.sock.send(conn.out)
                    conn.out = conn.out[n:]
                    if not conn.out:
                        sel.modify(conn.sock, selectors.EVENT_READ, conn)
                    continue
                data = conn.sock.recv(READ)
            except OSError as e:
                data = None
                error = e
            if not conn.busy:           # a kept connection between requests
                if not data:
                    close(conn)
                continue
            if data is None:
                fail(conn, repr(error))
                conn.busy = False
                close(conn)
                start(conn)
                continue
            conn.buf += data
            if finish(conn, not data):
                start(conn)
            elif not data:
                close(conn)
                start(conn)
    elapsed = time.monotonic() - began
    for conn in conns:
        close(conn)
    for r in results:
        r["elapsed"] = elapsed
    return results


def run(groups, requests=1000000, seconds=10.0, stop=None) -> list:
    """Runs the load in a new process and returns its result."""
    args = json.dumps(dict(groups=groups, requests=requests, seconds=seconds,
                           stop=str(stop) if stop else None))
    out = subprocess.run([sys.executable, __file__, args], check=True,
                         stdout=subprocess.PIPE, timeout=seconds + 30).stdout
    return json.loads(out)


def start(groups, requests=1000000, seconds=10.0, stop=None):
    """Like run() in the background: returns the Popen; read its result
    with result(proc)."""
    args = json.dumps(dict(groups=groups, requests=requests, seconds=seconds,
                           stop=str(stop) if stop else None))
    return subprocess.Popen([sys.executable, __file__, args],
                            stdout=subprocess.PIPE)


def result(proc, timeout=60) -> list:
    out, _ = proc.communicate(timeout=timeout)
    if proc.returncode:
        raise AssertionError("load client exited with %d" % proc.returncode)
    return json.loads(out)


if __name__ == "__main__":
    a = json.loads(sys.argv[1])
    print(json.dumps(_run(a["groups"], a["requests"], a["seconds"],
                          a["stop"])))
