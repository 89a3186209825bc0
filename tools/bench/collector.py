#!/usr/bin/env python3
"""Benchmark collector: counts the HTTP requests (records) it receives.

Runs PROCS processes on one port with SO_REUSEPORT, each an asyncio server
that parses requests by Content-Length and answers each with
"HTTP/1.1 200 OK", Content-Length 0, in order.  Modes:

  keep       answer every record at once
  slow       answer each record 200 ms after the previous answer on its
             connection (a collector that falls behind)
  blackhole  accept connections, never read and never answer

Each process writes its count of complete requests to COUNT_DIR/PID every
100 ms (and at exit); the benchmark sums the files.

    collector.py PORT MODE PROCS COUNT_DIR
"""

import asyncio
import os
import signal
import socket
import sys

REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
SLOW_DELAY = 0.2

count = 0


class Conn(asyncio.Protocol):
    def __init__(self, mode):
        self.mode = mode
        self.buf = bytearray()
        self.need = -1          # body bytes still to come, -1: in headers
        self.transport = None
        self.pending = 0        # slow mode: replies not sent yet
        self.next_at = 0.0

    def connection_made(self, transport):
        self.transport = transport
        if self.mode == "blackhole":
            transport.pause_reading()

    def data_received(self, data):
        global count
        buf = self.buf
        buf += data
        done = 0
        pos = 0
        n = len(buf)
        while True:
            if self.need < 0:
                i = buf.find(b"\r\n\r\n", pos)
                if i < 0:
                    break
                head = bytes(buf[pos:i]).lower()
                j = head.find(b"\r\ncontent-length:")
                if j >= 0:
                    k = head.find(b"\r\n", j + 2)
                    self.need = int(head[j + 17:k if k >= 0 else len(head)])
                else:
                    self.need = 0
                pos = i + 4
            if n - pos < self.need:
                self.need -= n - pos
                pos = n
                break
            pos += self.need
            self.need = -1
            done += 1
        if self.need > 0:
            # body still to come: keep nothing of it
            del buf[:]
        else:
            del buf[:pos]
        if not done:
            return
        count += done
        if self.mode == "keep":
            self.transport.write(REPLY * done)
        else:
            self.pending += done
            if self.pending == done:
                self.schedule()

    def schedule(self):
        loop = asyncio.get_running_loop()
        self.next_at = max(self.next_at, loop.time()) + SLOW_DELAY
        loop.call_at(self.next_at, self.reply_one)

    def reply_one(self):
        if self.transport.is_closing():
            return
        self.transport.write(REPLY)
        self.pending -= 1
        if self.pending:
            self.schedule()


def write_count(path):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(count))
    os.replace(tmp, path)


async def serve(sock, mode, path):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    server = await loop.create_server(lambda: Conn(mode), sock=sock,
                                      backlog=4096)
    while not stop.done():
        write_count(path)
        await asyncio.wait([stop], timeout=0.1)
    server.close()
    write_count(path)


def child(port, mode, count_dir):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4096)
    s.setblocking(False)
    asyncio.run(serve(s, mode, os.path.join(count_dir, str(os.getpid()))))


def main():
    port, mode, procs, count_dir = (int(sys.argv[1]), sys.argv[2],
                                    int(sys.argv[3]), sys.argv[4])
    if mode not in ("keep", "slow", "blackhole"):
        sys.exit("mode must be keep, slow or blackhole")
    kids = []
    for _ in range(procs):
        pid = os.fork()
        if pid == 0:
            try:
                child(port, mode, count_dir)
            finally:
                os._exit(0)
        kids.append(pid)

    def stop(*_):
        for k in kids:
            try:
                os.kill(k, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for k in kids:
        while True:
            try:
                os.waitpid(k, 0)
                break
            except InterruptedError:
                continue
            except ChildProcessError:
                break


if __name__ == "__main__":
    main()
