"""The authorization subrequest beside the request it authorizes: the
protected request goes on exactly as the client sent it, and a request
moved by an internal redirect is authorized again with its body.

test_gatekin.py checks the bytes the authorizer receives; here the
authorizer and the protected request's own backend are both recording
peers, so each test sees both sides.
"""

import pytest


HTTP = """
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        client_body_buffer_size 1k;
        location = /auth {
            internal;
            proxy_pass http://authz;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
        location /p {
            ext_auth_request /auth;
            %s
            add_header X-Te "[$http_transfer_encoding]" always;
            add_header X-Own "[$http_x_req_uri][$http_x_request_id]" always;
            proxy_pass http://@@B@@;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
"""

# names the proxy module sets itself instead of passing the client's
PROXY_OWN = {"host", "connection", "content-length", "transfer-encoding",
             "keep-alive", "expect", "upgrade", "te"}

ADDED = ["X-Request-Id", "X-Req-Uri", "X-Method", "X-Req-Host",
         "X-Client-Addr", "X-Req-Time", "X-Forwarded-For",
         "X-Forwarded-Proto"]

CLIENT = [("Host", "h.test"), ("User-Agent", "subrequest-test"),
          ("Cookie", "a=1"), ("Accept", "*/*"), ("Cookie", "b=2"),
          ("X-Empty", "")]


def passed(req):
    return [(n, v) for n, v in req.headers if n.lower() not in PROXY_OWN]


def body_bytes(size):
    return bytes((i * 13 + i // 241) % 256 for i in range(size))


def chunked(body, size):
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in pieces) + \
        b"0\r\n\r\n"


def client_request(framing, size):
    """(headers, wire body, body) for a body with a length, a chunked
    body, or none."""
    body = body_bytes(size)
    if framing == "chunked":
        return CLIENT + [("Transfer-Encoding", "chunked")], \
            chunked(body, 700), body
    if framing == "length":
        return CLIENT + [("Content-Length", str(size))], body, body
    return CLIENT, None, b""


def assert_authorization(q, body):
    """A POST to /auth with the client's lines, then the eight once each,
    and the body with its length."""
    assert q.method == "POST" and q.target == "/auth"
    assert passed(q)[:-8] == CLIENT[1:]
    assert [n for n, _ in passed(q)[-8:]] == ADDED
    assert q.body == body
    assert q.header_all("Content-Length") == ([str(len(body))] if body
                                              else [])
    assert q.header("Transfer-Encoding") is None


@pytest.mark.parametrize("method, framing, size", [
    ("GET", None, 0),
    ("HEAD", None, 0),
    ("DELETE", "length", 10),
    ("PUT", "length", 5000),
    ("POST", "chunked", 3000),
])
def test_protected_request_goes_on_as_the_client_sent_it(
        nginx, authorizer, collector, method, framing, size):
    """The subrequest's method, header list and body framing are its own:
    the protected request keeps the client's method, header lines and
    Transfer-Encoding, and its backend gets none of the eight."""
    backend = collector()
    n = nginx(http=HTTP % "", A=authorizer.addr, B=backend.addr)
    headers, wire, body = client_request(framing, size)

    r = n.request(method, "/p/item?k=v", headers=headers, body=wire,
                  timeout=10)

    assert r.status == 200
    assert r.header("X-Te") == ("[chunked]" if framing == "chunked"
                                else "[]")
    assert r.header("X-Own") == "[][]"
    (q,) = authorizer.auth_requests()
    assert_authorization(q, body)
    assert q.header("X-Method") == method

    (b,) = backend.wait_for(1)
    assert b.method == method and b.target == "/p/item?k=v"
    assert passed(b) == CLIENT[1:]
    assert b.body == body
    if body:
        assert b.header_all("Content-Length") == [str(size)]


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_body_goes_to_the_authorization_after_a_redirect(
        nginx, authorizer, collector, framing):
    """A denial moved by error_page to another protected location starts
    a second authorization after the module's context is gone: it carries
    the body read for the first one and a header list built afresh."""
    backend = collector()
    authorizer.push(401)
    authorizer.push(200)
    n = nginx(http=HTTP % "error_page 401 = /p/login;",
              A=authorizer.addr, B=backend.addr)
    headers, wire, body = client_request(framing, 2500)

    r = n.request("POST", "/p/secret", headers=headers, body=wire,
                  timeout=10)

    assert r.status == 200
    first, second = authorizer.auth_requests()
    for q in (first, second):
        assert_authorization(q, body)
        assert q.header("X-Req-Uri") == "/p/secret"
    (b,) = backend.wait_for(1)
    assert b.target == "/p/login"
    assert passed(b) == CLIENT[1:]
    assert b.body == body
