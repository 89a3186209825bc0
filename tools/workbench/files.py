"""The files the workbench follows: authorization rules, controller
settings and the bypass policy document.

Each is JSON, read again whenever it changes (its mtime, size or inode).
A file that no longer parses or checks keeps the last good content in
force, and says so on the terminal and the page until it is fixed.
"""

import json
import os
import re
import threading
import time

from .wire import strict_json

ACTIONS = ("allow", "deny", "challenge")
DEFAULT_CHALLENGE = 'Basic realm="workbench"'
RULE_KEYS = ("path", "method", "header", "value", "action", "challenge",
             "headers", "comment")
SETTINGS = {
    # key: (reply header, check)
    "logging_mode": ("X-Qv-Logging-Level",
                     lambda v: v in ("default", "metadata", "minimum",
                                     "nologging"),
                     "one of default, metadata, minimum, nologging"),
    "backoff_ms": ("X-Qv-Backoff-Duration",
                   lambda v: type(v) is int and 0 <= v <= 15000,
                   "an integer from 0 to 15000"),
    "sampling_rate": ("X-Qv-Sampling-Rate",
                      lambda v: type(v) is int and 0 <= v <= 100,
                      "an integer from 0 to 100"),
}
LINE_BREAK = re.compile(r"[\r\n\x00]")
# what a header value may hold here: visible ASCII, spaces and tabs
FIELD_VALUE = re.compile(r"[\t\x20-\x7e]*")
TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
BAD_ESCAPE = re.compile(rb"%(?![0-9A-Fa-f]{2})")
ESCAPE = re.compile(rb"%([0-9A-Fa-f]{2})")


class Invalid(ValueError):
    pass


def _text(value, what):
    if not isinstance(value, str):
        raise Invalid("%s must be a string" % what)
    if LINE_BREAK.search(value):
        raise Invalid("%s holds a line break" % what)
    return value


def _field(value, what):
    if not isinstance(value, str) or not FIELD_VALUE.fullmatch(value):
        raise Invalid("%s must be a string of visible ASCII characters"
                      % what)
    return value


def _regex(value, what):
    _text(value, what)
    try:
        return re.compile(value)
    except re.error as e:
        raise Invalid("%s is not a regular expression: %s" % (what, e))


def served_path(target):
    """The path nginx serves for a request target (X-Req-Uri, which is
    $request_uri), as ngx_http_parse_complex_uri makes it with
    merge_slashes on: the part before the first "?" or "#", percent-decoded
    once, then runs of "/" merged and "." and ".." segments resolved.  An
    escaped "/" or "." counts as one, as it does in nginx, so that
    "/x%2F..%2Fadmin" is "/admin".  One character stands for one byte, as
    in the header values.  None where nginx would answer 400 instead (a
    malformed or NUL escape, a ".." above the root) or there is no target:
    such a request is denied."""
    if target is None:
        return None
    raw = re.split(rb"[?#]", target.encode("latin-1"), maxsplit=1)[0]
    if BAD_ESCAPE.search(raw):
        return None
    path = ESCAPE.sub(lambda m: bytes([int(m[1], 16)]), raw)
    if b"\0" in path:
        return None
    # nginx reads an absolute target's empty path ("?a" in $request_uri)
    # as "/"
    parts = path.split(b"/")[1:] if path.startswith(b"/") else \
        path.split(b"/")
    kept = []
    for part in parts:
        if part == b"..":
            if not kept:
                return None
            kept.pop()
        elif part not in (b"", b"."):
            kept.append(part)
    out = b"/" + b"/".join(kept)
    # a trailing empty or dot segment leaves the path ending in "/"
    if kept and parts[-1] in (b"", b".", b".."):
        out += b"/"
    return out.decode("latin-1")


class Rule:
    """One authorization rule; every condition it has must hold."""

    def __init__(self, n, doc):
        where = "rule %d" % n
        if not isinstance(doc, dict):
            raise Invalid("%s is not an object" % where)
        unknown = [k for k in doc if k not in RULE_KEYS]
        if unknown:
            raise Invalid("%s: unknown key %s (known: %s)"
                          % (where, ", ".join(unknown), ", ".join(RULE_KEYS)))
        self.doc = doc
        self.action = doc.get("action")
        if self.action not in ACTIONS:
            raise Invalid("%s: action must be one of %s"
                          % (where, ", ".join(ACTIONS)))
        self.path = _regex(doc["path"], where + " path") \
            if "path" in doc else None
        self.method = _text(doc["method"], where + " method") \
            if "method" in doc else None
        self.header = doc.get("header")
        if self.header is not None and not (
                isinstance(self.header, str) and TOKEN.fullmatch(self.header)):
            raise Invalid("%s: header must be a header name" % where)
        self.value = _regex(doc["value"], where + " value") \
            if "value" in doc else None
        if self.value is not None and self.header is None:
            raise Invalid("%s: value needs a header" % where)
        if "challenge" in doc and self.action != "challenge":
            raise Invalid("%s: challenge is only for action challenge"
                          % where)
        self.challenge = _field(doc.get("challenge", DEFAULT_CHALLENGE),
                                where + " challenge")
        extra = doc.get("headers", {})
        if not isinstance(extra, dict):
            raise Invalid("%s: headers must be an object" % where)
        self.headers = []
        for name, value in extra.items():
            if not TOKEN.fullmatch(name):
                raise Invalid("%s: bad header name %r" % (where, name))
            self.headers.append((name, _field(value, "%s header %s"
                                               % (where, name))))

    def matches(self, req, path) -> bool:
        """path: served_path() of the request's X-Req-Uri."""
        if self.path and not self.path.search(path):
            return False
        if self.method and req.header("X-Method") != self.method:
            return False
        if self.header:
            values = req.header_all(self.header)
            if not values:
                return False
            if self.value and not any(self.value.search(v) for v in values):
                return False
        return True


def check_rules(doc):
    if not isinstance(doc, list):
        raise Invalid("the rules must be a JSON array of objects")
    return [Rule(n, r) for n, r in enumerate(doc, 1)]


def check_settings(doc):
    """The reply headers of the settings, in a fixed order."""
    if not isinstance(doc, dict):
        raise Invalid("the settings must be a JSON object")
    headers = []
    for key, value in doc.items():
        if key not in SETTINGS:
            raise Invalid("unknown setting %s (known: %s)"
                          % (key, ", ".join(SETTINGS)))
        header, ok, wanted = SETTINGS[key]
        if type(value) is bool or not ok(value):
            raise Invalid("%s must be %s" % (key, wanted))
        headers.append((header, str(value)))
    return headers


def check_policy(doc):
    """The policy document as the reply body carries it.  nginx does not
    parse JSON: it looks for "Type", then "Version", then the next "[", so
    the members are written in that order whatever the file's order."""
    if not isinstance(doc, dict) or set(doc) - {"Policies"}:
        raise Invalid('the policy must be an object {"Policies": [...]}')
    out = []
    for n, p in enumerate(doc.get("Policies", []), 1):
        where = "policy %d" % n
        if not isinstance(p, dict) or set(p) != {"Type", "Version",
                                                 "Patterns"}:
            raise Invalid("%s must have exactly Type, Version and Patterns"
                          % where)
        kind, version, patterns = p["Type"], p["Version"], p["Patterns"]
        if kind not in ("urlbypass", "headerbypass"):
            raise Invalid("%s: Type must be urlbypass or headerbypass"
                          % where)
        if not isinstance(version, str) or not version \
                or '"' in version or "\\" in version:
            raise Invalid("%s: Version must be a non-empty string without "
                          "quotes or backslashes (nginx compares its text)"
                          % where)
        if not isinstance(patterns, list):
            raise Invalid("%s: Patterns must be an array" % where)
        for pattern in patterns:
            if kind == "headerbypass":
                if not isinstance(pattern, dict) or len(pattern) != 1:
                    raise Invalid("%s: each header pattern is an object of "
                                  "one member, name: regex" % where)
                name, regex = next(iter(pattern.items()))
                if not TOKEN.fullmatch(name):
                    raise Invalid("%s: bad header name %r" % (where, name))
            else:
                regex = pattern
            if not isinstance(regex, str):
                raise Invalid("%s: patterns must be strings" % where)
            if regex.endswith("\\"):
                raise Invalid("%s: nginx cannot read a pattern ending in a "
                              "backslash: %r" % (where, regex))
        out.append({"Type": kind, "Version": version, "Patterns": patterns})
    return json.dumps({"Policies": out}, ensure_ascii=False).encode("utf-8")


class Watched:
    """A JSON file read again when it changes; the last good content stays
    in force while the file is broken or gone."""

    def __init__(self, name, path, check, default, say):
        self.name, self.path, self.check = name, path, check
        self.value = default
        self.raw = None
        self.error = None
        self.loaded_at = None
        self.changes = 0
        self._say = say
        self._seen = None
        self._lock = threading.Lock()
        self.poll()

    def poll(self):
        """Reads the file if it changed since the last look."""
        if not self.path:
            return
        with self._lock:
            try:
                st = os.stat(self.path)
                seen = (st.st_mtime_ns, st.st_size, st.st_ino)
            except OSError as e:
                seen = ("missing", e.strerror)
            if seen == self._seen:
                return
            self._seen = seen
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
                value = self.check(strict_json(data))
            except OSError as e:
                self._broken("cannot be read: %s" % e.strerror)
                return
            except (UnicodeDecodeError, ValueError) as e:
                self._broken("is broken: %s" % e)
                return
            self.value, self.raw = value, json.loads(data)
            self.error = None
            self.loaded_at = time.time()
            self.changes += 1
            self._say(self.name, "loaded %s" % self.path)

    def _broken(self, why):
        self.error = "%s %s; keeping the last good %s" % (self.path, why,
                                                          self.name)
        self._say(self.name, self.error, bad=True)

    def get(self):
        self.poll()
        return self.value

    def state(self) -> dict:
        return {"path": self.path, "ok": self.error is None,
                "error": self.error, "loaded_at": self.loaded_at,
                "changes": self.changes, "content": self.raw}
