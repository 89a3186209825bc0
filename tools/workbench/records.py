"""Decoding and checking the two record forms the mirror sends.

decode_merged() and decode_response() turn one parsed request (wire.Request)
into a plain dict the page and the terminal show.  Whatever does not follow
the record format lands in its "problems" list; a record with problems is
malformed and shown as such.  They never raise on bad input.
"""

import base64
import binascii
import re

from .wire import strict_json

MERGED_PATH = "/mergedlog"
RESPONSE_PATH = "/nginxlog"

# bodies kept per record for the page; the rest is counted, not kept
BODY_KEEP = 64 * 1024

CLEN_10 = re.compile(r"[0-9]{10}")
SIGNED = re.compile(r"-?[0-9]+")
DIGITS = re.compile(r"[0-9]+")

# the lines a response record adds after the response's own headers
RESPONSE_META = ("X-Status", "X-Request-Id", "X-Req-Time", "X-Resp-Time",
                 "X-Client-Addr", "X-Req-Uri", "X-Req-Host",
                 "X-Req-Content-Len", "X-Req-Content-Type", "X-Args",
                 "X-Method", "X-Qv-Sensor-Hostname", "X-Qv-Sensor-Instance",
                 "X-Qv-Sensor-Logging-Level", "X-Orig-Length",
                 "Content-Length", "X-Qv-Resp-Truncated-Body")

MODES = ("default", "metadata", "minimum", "nologging", "unknown")


def body_view(data: bytes) -> dict:
    """A body as the page shows it: text when it is printable UTF-8, else
    base64; at most BODY_KEEP bytes of it."""
    kept = data[:BODY_KEEP]
    view = {"size": len(data), "clipped": len(data) > len(kept)}
    try:
        text = kept.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and not re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]",
                                          text):
        view["text"] = text
    else:
        view["base64"] = base64.b64encode(kept).decode("ascii")
    return view


def _base(form, req) -> dict:
    return {"form": form, "target": req.target, "method": None, "uri": None,
            "status": None, "client": None, "latency_ms": None,
            "started_at": None, "request_id": None, "mode": None,
            "instance": None, "hostname": None,
            "request_headers": [], "response_headers": [],
            "request_body": body_view(b""), "response_body": body_view(b""),
            "truncated": {"request": False, "response": False},
            "record_headers": [[n, v] for n, v in req.headers],
            "problems": [], "notes": []}


def _is_int(v) -> bool:
    return type(v) is int


def _headers(obj, where, problems) -> list:
    """[[name, value]] of a JSON header object, repeats kept in order."""
    if not isinstance(obj, dict):
        problems.append("%s is not an object" % where)
        return []
    pairs = getattr(obj, "pairs", list(obj.items()))
    out = []
    for name, value in pairs:
        if not isinstance(value, str):
            problems.append("%s member %r is not a string" % (where, name))
            value = str(value)
        out.append([name, value])
    return out


def _body64(obj, where, problems) -> bytes:
    if "body64" not in obj:
        return b""
    text = obj["body64"]
    if not isinstance(text, str):
        problems.append("%s.body64 is not a string" % where)
        return b""
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        problems.append("%s.body64 is not base64: %s" % (where, e))
        return b""
    if not data:
        problems.append("%s.body64 is present but empty" % where)
    return data


def _need(obj, key, kind, where, problems):
    """obj[key] if it has the type kind ("str", "int", "object", "list")."""
    if not isinstance(obj, dict) or key not in obj:
        problems.append("%s has no %s" % (where, key))
        return None
    value = obj[key]
    ok = {"str": isinstance(value, str), "int": _is_int(value),
          "object": isinstance(value, dict),
          "list": isinstance(value, list)}[kind]
    if not ok:
        problems.append("%s.%s is not %s: %r"
                        % (where, key, "an " + kind if kind[0] in "aeiou"
                           else "a " + kind, value))
        return None
    return value


def _unknown(obj, known, where, notes):
    extra = [k for k in obj if k not in known]
    if extra:
        notes.append("%s has members this workbench does not know: %s"
                     % (where, ", ".join(extra)))


def _header_value(pairs, name):
    for n, v in pairs:
        if n == name:
            return v
    return None


def decode_merged(req) -> dict:
    """A merged record: an HTTP/1.1 POST whose body is a JSON array of one
    object with the request, the response and the exchange's metadata."""
    rec = _base("merged", req)
    problems, notes = rec["problems"], rec["notes"]

    if req.method != "POST":
        problems.append("method %s, not POST" % req.method)
    if req.path != MERGED_PATH:
        problems.append("target %s, not %s" % (req.target, MERGED_PATH))
    lengths = req.header_all("Content-Length")
    if len(lengths) != 1 or not CLEN_10.fullmatch(lengths[0]):
        problems.append("Content-Length must be one value of exactly 10 "
                        "digits: %r" % lengths)
    ctype = req.header_all("Content-Type")
    if ctype != ["application/json"]:
        problems.append("Content-Type %r, not application/json" % ctype)

    try:
        doc = strict_json(req.body, duplicates=True)
    except (UnicodeDecodeError, ValueError) as e:
        problems.append("body is not valid JSON: %s" % e)
        rec["request_body"] = body_view(req.body)
        return rec
    if not isinstance(doc, list) or len(doc) != 1 \
            or not isinstance(doc[0], dict):
        problems.append("body is not a JSON array of one object")
        return rec
    top = doc[0]
    _unknown(top, ("request", "response", "client_ip", "client_port",
                   "started_at", "tries", "latencies"), "record", notes)

    request = _need(top, "request", "object", "record", problems) or {}
    response = _need(top, "response", "object", "record", problems) or {}
    if request:
        _unknown(request, ("headers", "body64", "method", "uri"), "request",
                 notes)
        rec["request_headers"] = _headers(request.get("headers"),
                                          "request.headers", problems)
        rec["method"] = _need(request, "method", "str", "request", problems)
        rec["uri"] = _need(request, "uri", "str", "request", problems)
        rec["request_body"] = body_view(_body64(request, "request",
                                                problems))
    if response:
        _unknown(response, ("headers", "body64", "status"), "response",
                 notes)
        rec["response_headers"] = _headers(response.get("headers"),
                                           "response.headers", problems)
        status = _need(response, "status", "int", "response", problems)
        if status is not None and not 100 <= status <= 999:
            problems.append("response.status %d out of range" % status)
        rec["status"] = status
        rec["response_body"] = body_view(_body64(response, "response",
                                                 problems))

    ip = _need(top, "client_ip", "str", "record", problems)
    port = _need(top, "client_port", "int", "record", problems)
    if port is not None and not 0 <= port <= 65535:
        problems.append("client_port %d out of range" % port)
    if ip is not None:
        rec["client"] = "%s:%s" % (ip, port)
    started = _need(top, "started_at", "int", "record", problems)
    if started is not None and started < 0:
        problems.append("started_at is negative")
    rec["started_at"] = started
    tries = _need(top, "tries", "list", "record", problems)
    if tries:
        notes.append("tries is not empty")
    latencies = _need(top, "latencies", "object", "record", problems)
    if latencies is not None:
        rec["latency_ms"] = _need(latencies, "request", "int", "latencies",
                                  problems)

    rh, sh = rec["request_headers"], rec["response_headers"]
    rec["request_id"] = _header_value(rh, "X-Request-Id")
    if request and rec["request_id"] is None:
        problems.append("request.headers has no X-Request-Id")
    if response and _header_value(sh, "X-Request-Id") != rec["request_id"]:
        problems.append("the two X-Request-Id members differ")
    rec["mode"] = _header_value(sh, "X-Qv-Sensor-Logging-Level")
    if response and rec["mode"] not in MODES:
        problems.append("response.headers X-Qv-Sensor-Logging-Level %r"
                        % rec["mode"])
    rec["instance"] = _header_value(sh, "X-Qv-Sensor-Instance")
    rec["hostname"] = _header_value(sh, "X-Qv-Sensor-Hostname")
    for side, pairs in (("request", rh), ("response", sh)):
        flag = _header_value(pairs, "X-Qv-%s-Truncated-Body"
                             % ("Req" if side == "request" else "Resp"))
        if flag is not None and flag != "true":
            problems.append("%s truncation member is %r, not \"true\""
                            % (side, flag))
        rec["truncated"][side] = flag == "true"
    return rec


def decode_response(req, path=RESPONSE_PATH) -> dict:
    """A response record: the response's headers and the request's metadata
    as header lines of an HTTP/1.1 POST, the response body as its body."""
    rec = _base("response", req)
    problems = rec["problems"]

    if req.method != "POST":
        problems.append("method %s, not POST" % req.method)
    if req.path != path:
        problems.append("target %s, not %s" % (req.target, path))

    names = [n for n, _ in req.headers]
    if "X-Status" not in names:
        problems.append("no X-Status line")
        own = req.headers[1:]
    else:
        own = req.headers[1:names.index("X-Status")]
    # the record's own Connection line closes the response's headers
    if own and own[-1][0] == "Connection":
        own = own[:-1]
    elif "X-Status" in names:
        problems.append("no Connection line before X-Status")
    rec["response_headers"] = [[n, v] for n, v in own]
    meta = {}
    for name, value in req.headers[len(own) + 1:]:
        if name in RESPONSE_META:
            if name in meta:
                problems.append("%s appears twice" % name)
            meta[name] = value

    def number(name, pattern=SIGNED):
        value = meta.get(name)
        if value is None:
            return None
        if not pattern.fullmatch(value):
            problems.append("%s is not a number: %r" % (name, value))
            return None
        return int(value)

    status = number("X-Status", DIGITS)
    if status is not None and not 100 <= status <= 999:
        problems.append("X-Status %d out of range" % status)
    rec["status"] = status
    rec["started_at"] = number("X-Req-Time")
    rec["latency_ms"] = number("X-Resp-Time")
    number("X-Req-Content-Len", DIGITS)
    orig = number("X-Orig-Length")
    rec["request_id"] = meta.get("X-Request-Id")
    rec["client"] = meta.get("X-Client-Addr")
    rec["method"] = meta.get("X-Method")
    uri = meta.get("X-Req-Uri")
    if uri is not None and "X-Args" in meta:
        uri += "?" + meta["X-Args"]
    rec["uri"] = uri
    rec["mode"] = meta.get("X-Qv-Sensor-Logging-Level")
    if rec["mode"] not in MODES:
        problems.append("X-Qv-Sensor-Logging-Level %r" % rec["mode"])
    rec["instance"] = meta.get("X-Qv-Sensor-Instance")
    rec["hostname"] = meta.get("X-Qv-Sensor-Hostname")
    rec["request_headers"] = [[n, meta[n]] for n in
                              ("X-Req-Host", "X-Req-Content-Type",
                               "X-Req-Content-Len") if n in meta]

    truncated = meta.get("X-Qv-Resp-Truncated-Body")
    if truncated is not None:
        if truncated != "true":
            problems.append("X-Qv-Resp-Truncated-Body %r" % truncated)
        if req.body or meta.get("Content-Length") != "0":
            problems.append("a truncated record must carry Content-Length 0 "
                            "and no body")
    rec["truncated"]["response"] = truncated == "true"
    if req.body and orig is None:
        problems.append("a body without X-Orig-Length")
    rec["response_body"] = body_view(req.body)
    return rec


def decode_report(req) -> dict:
    """A worker's statistics report: {"worker": {"pid": N}, "access": {...},
    "auth": {...}} with integer counters."""
    out = {"pid": None, "access": {}, "auth": {}, "problems": [],
           "host": req.header("X-Qv-Sensor-Host"),
           "instance": req.header("X-Qv-Sensor-Instance")}
    problems = out["problems"]
    if req.method != "POST":
        problems.append("method %s, not POST" % req.method)
    try:
        doc = strict_json(req.body)
    except (UnicodeDecodeError, ValueError) as e:
        problems.append("body is not valid JSON: %s" % e)
        return out
    if not isinstance(doc, dict):
        problems.append("body is not a JSON object")
        return out
    worker = _need(doc, "worker", "object", "report", problems)
    if worker is not None:
        out["pid"] = _need(worker, "pid", "int", "report.worker", problems)
    for part in ("access", "auth"):
        counters = _need(doc, part, "object", "report", problems) or {}
        for key, value in counters.items():
            if _is_int(value):
                out[part][key] = value
            else:
                problems.append("report.%s.%s is not an integer" % (part,
                                                                    key))
    return out
