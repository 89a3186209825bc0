"""What the workbench has seen, bounded, and how it tells the terminal."""

import collections
import sys
import threading
import time

RED, GREEN, RESET = "\033[1;31m", "\033[32m", "\033[0m"


class Console:
    """One line per event; problems in red (when the terminal has colour)
    and always with a word that says so."""

    def __init__(self, stream=None, color=None):
        self.stream = stream or sys.stdout
        self.color = self.stream.isatty() if color is None else color
        self._lock = threading.Lock()

    def say(self, role, text, bad=False, good=False):
        line = "%s %-10s %s" % (time.strftime("%H:%M:%S"), role, text)
        if self.color:
            line = (RED if bad else GREEN if good else "") + line + \
                (RESET if bad or good else "")
        self._write(line + "\n")

    def block(self, lines):
        """Lines that belong to the event just said, indented."""
        self._write("".join("           %s\n" % line for line in lines))

    def _write(self, text):
        with self._lock:
            try:
                self.stream.write(text)
                self.stream.flush()
            except (OSError, ValueError):
                pass


class Store:
    """The last `keep` records, decisions, heartbeats and reports per
    worker (of at most MAX_WORKERS workers), for the page."""

    MAX_WORKERS = 64

    def __init__(self, keep=1000):
        self.keep = keep
        self.lock = threading.Lock()
        self.records = collections.deque(maxlen=keep)
        self.decisions = collections.deque(maxlen=keep)
        self.heartbeats = collections.deque(maxlen=keep)
        self.workers = collections.OrderedDict()    # pid -> deque of reports
        self.bad_reports = collections.deque(maxlen=keep)
        self.counts = collections.Counter()
        self._next = 0

    def _id(self):
        self._next += 1
        return self._next

    def add_record(self, rec):
        with self.lock:
            rec["id"] = self._id()
            rec["time"] = time.time()
            rec["malformed"] = bool(rec["problems"])
            self.records.append(rec)
            self.counts["records"] += 1
            if rec["malformed"]:
                self.counts["malformed"] += 1
        return rec

    def add_decision(self, dec):
        with self.lock:
            dec["id"] = self._id()
            dec["time"] = time.time()
            self.decisions.append(dec)
            self.counts["decisions"] += 1

    def add_heartbeat(self, hb):
        with self.lock:
            hb["id"] = self._id()
            hb["time"] = time.time()
            self.heartbeats.append(hb)
            self.counts["heartbeats"] += 1

    def add_report(self, rep):
        with self.lock:
            rep["id"] = self._id()
            rep["time"] = time.time()
            self.counts["reports"] += 1
            if rep["problems"]:
                self.counts["malformed_reports"] += 1
                self.bad_reports.append(rep)
                return
            pid = rep["pid"]
            if pid not in self.workers:
                if len(self.workers) >= self.MAX_WORKERS:
                    self.workers.popitem(last=False)
                self.workers[pid] = collections.deque(maxlen=self.keep)
            self.workers.move_to_end(pid)
            self.workers[pid].append(rep)

    # --- views for the page ------------------------------------------

    def record_list(self, status="", uri="", limit=200):
        with self.lock:
            recs = list(self.records)
        out = []
        for rec in reversed(recs):
            if not _status_matches(rec, status):
                continue
            if uri and uri not in (rec["uri"] or ""):
                continue
            out.append(summary(rec))
            if len(out) >= limit:
                break
        return out

    def record(self, rid):
        with self.lock:
            for rec in self.records:
                if rec["id"] == rid:
                    return rec
        return None

    def reports(self):
        with self.lock:
            return [{"pid": pid, "reports": [
                        {k: r[k] for k in ("id", "time", "host", "instance",
                                           "access", "auth")}
                        for r in reps]}
                    for pid, reps in self.workers.items()]


SUMMARY = ("id", "time", "form", "role", "method", "uri", "status", "client",
           "latency_ms", "truncated", "malformed", "problems")


def summary(rec):
    out = {k: rec.get(k) for k in SUMMARY}
    out["request_size"] = rec["request_body"]["size"]
    out["response_size"] = rec["response_body"]["size"]
    return out


def _status_matches(rec, wanted):
    """"", "malformed", a class such as "4xx", or a status such as "404"."""
    wanted = wanted.strip().lower()
    if not wanted:
        return True
    if wanted == "malformed":
        return rec["malformed"]
    status = "" if rec["status"] is None else str(rec["status"])
    if len(wanted) == 3 and wanted.endswith("xx"):
        return status[:1] == wanted[0]
    return status == wanted
