"""Configuration of the authorization directives: where they may stand,
what nginx refuses, and how locations inherit them."""

import pytest


def server(body, extra_http=""):
    return """
        %s
        server {
            listen 127.0.0.1:@@PORT@@;
            location = /auth { return 204; }
            %s
        }""" % (extra_http, body)


@pytest.mark.parametrize("http, ok, message", [
    # contexts
    (server("", "ext_auth_request /auth;"), True, None),
    (server("ext_auth_request /auth;"), True, None),
    (server("location / { ext_auth_request /auth; }"), True, None),
    (server("", "ext_auth_fail_allow off;"), True, None),
    (server("ext_auth_fail_allow off;"), True, None),
    (server("location / { ext_auth_fail_allow on; }"), True, None),
    (server("", "ext_auth_request_set $a $upstream_status;"), True, None),
    (server("ext_auth_request_set $a $upstream_status;"), True, None),
    (server("location / { ext_auth_request_set $a 1; }"), True, None),
    (server("location / { if ($arg_x) { ext_auth_request /auth; } }"),
     False, '"ext_auth_request" directive is not allowed here'),
    (server("location / { if ($arg_x) { ext_auth_fail_allow off; } }"),
     False, '"ext_auth_fail_allow" directive is not allowed here'),
    # duplicates within one block, none across blocks
    (server("ext_auth_request /auth; ext_auth_request /other;"),
     False, '"ext_auth_request" directive is duplicate'),
    (server("ext_auth_request off; ext_auth_request /auth;"),
     False, '"ext_auth_request" directive is duplicate'),
    (server("location / { ext_auth_fail_allow on; ext_auth_fail_allow on; }"),
     False, '"ext_auth_fail_allow" directive is duplicate'),
    (server("ext_auth_request /auth; ext_auth_fail_allow off;"
            "location / { ext_auth_request off; ext_auth_fail_allow on; }"),
     True, None),
    (server("location / { ext_auth_request /auth; ext_auth_fail_allow off;"
            " ext_auth_request_set $a 1; ext_auth_request_set $b 2; }"),
     True, None),
    # arguments
    (server("location / { ext_auth_request_set user $upstream_status; }"),
     False, 'invalid variable name "user"'),
    (server("location / { ext_auth_request_set $a $no_such_thing_here; }"),
     False, 'unknown "no_such_thing_here" variable'),
    (server("location / { ext_auth_request_set $host 1; }"),
     False, 'the duplicate "host" variable'),
    (server("location / { ext_auth_request; }"),
     False, 'invalid number of arguments in "ext_auth_request" directive'),
    (server("location / { ext_auth_request_set $a; }"),
     False, 'invalid number of arguments in "ext_auth_request_set"'),
    (server("location / { ext_auth_fail_allow on off; }"),
     False, 'invalid number of arguments in "ext_auth_fail_allow"'),
    # "on" or "off" in any letter case, nothing else
    (server("location / { ext_auth_fail_allow OFF; }"), True, None),
    (server("location / { ext_auth_fail_allow On; }"), True, None),
    (server("location / { ext_auth_fail_allow yes; }"), False,
     'invalid value "yes" in "ext_auth_fail_allow" directive, '
     'it must be "on" or "off"'),
    (server("location / { ext_auth_fail_allow no; }"), False,
     'invalid value "no" in "ext_auth_fail_allow" directive'),
    (server("location / { ext_auth_fail_allow offf; }"), False,
     'invalid value "offf" in "ext_auth_fail_allow" directive'),
    (server('location / { ext_auth_fail_allow ""; }'), False,
     'invalid value "" in "ext_auth_fail_allow" directive'),
    # the variable exists for any configuration that names it
    (server("location / { add_header X-Opc $opc_endpoint; return 200; }"),
     True, None),
])
def test_directives(nginx_check, http, ok, message):
    good, output = nginx_check(http=http)
    assert good == ok, output
    if message:
        assert message in output


def test_directive_outside_http_is_refused(nginx_check):
    good, output = nginx_check(main="ext_auth_request /auth;")
    assert not good
    assert '"ext_auth_request" directive is not allowed here' in output


# --- inheritance, observed on a running nginx ---------------------------

INHERIT = """
    upstream authz { server @@A@@; keepalive 2; }
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_auth_request /auth;
        ext_auth_fail_allow off;
        ext_auth_request_set $one "1:$upstream_status";
        ext_auth_request_set $two "2:$upstream_status";
        add_header X-Vars "[$one][$two][$three]" always;

        location = /auth {
            proxy_pass http://authz;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
        location /inherited { proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /off {
            ext_auth_request off;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /own-set {
            ext_auth_request_set $three "3:$upstream_status";
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /allow {
            ext_auth_fail_allow on;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
    server {
        listen 127.0.0.1:@@PORT3@@;
        location / { proxy_pass http://127.0.0.1:@@PORT2@@; }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""


@pytest.fixture
def inherit(nginx, authorizer):
    return nginx(http=INHERIT, A=authorizer.addr)


def test_server_uri_is_inherited(inherit, authorizer):
    r = inherit.request("GET", "/inherited")
    assert r.status == 200
    assert len(authorizer.auth_requests()) == 1
    # both server-level assignments apply in a location without its own
    assert r.header("X-Vars") == "[1:200][2:200][]"


def test_off_in_a_location(inherit, authorizer):
    r = inherit.request("GET", "/off")
    assert r.status == 200 and r.body == b"served\n"
    assert authorizer.auth_requests() == []
    assert r.header("X-Vars") == "[][][]"


def test_assignments_are_replaced_not_extended(inherit, authorizer):
    r = inherit.request("GET", "/own-set")
    assert r.status == 200
    assert r.header("X-Vars") == "[][][3:200]"


def test_fail_allow_is_inherited_and_overridden(inherit, authorizer):
    authorizer.push(404)
    assert inherit.request("GET", "/inherited").status == 500
    authorizer.push(404)
    assert inherit.request("GET", "/allow").status == 200


def test_server_without_directives_is_not_protected(inherit, authorizer):
    """Nothing at http level: another server is not protected."""
    r = inherit.request("GET", "/x", port=inherit.ports["PORT3"])
    assert r.status == 200
    assert authorizer.auth_requests() == []


def test_http_level_uri_reaches_every_server(nginx, authorizer):
    n = nginx(http="""
        ext_auth_request /auth;
        upstream authz { server @@A@@; }
        server {
            listen 127.0.0.1:@@PORT@@;
            location = /auth { proxy_pass http://authz;
                               proxy_http_version 1.1; }
            location / { proxy_pass http://127.0.0.1:@@PORT2@@; }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            ext_auth_request off;
            location / { return 200 "served\\n"; }
        }""", A=authorizer.addr)

    assert n.request("GET", "/").body == b"served\n"
    # the front server asked once; the back server (off) did not
    assert len(authorizer.auth_requests()) == 1


def test_fail_allow_defaults_on_and_off_in_any_case(nginx, authorizer):
    n = nginx(http="""
        upstream authz { server @@A@@; }
        server {
            listen 127.0.0.1:@@PORT@@;
            ext_auth_request /auth;
            location = /auth { proxy_pass http://authz;
                               proxy_http_version 1.1; }
            location /default { proxy_pass http://127.0.0.1:@@PORT2@@; }
            location /upper { ext_auth_fail_allow OFF;
                              proxy_pass http://127.0.0.1:@@PORT2@@; }
            location /mixed { ext_auth_fail_allow On;
                              proxy_pass http://127.0.0.1:@@PORT2@@; }
            location /off { ext_auth_fail_allow off;
                            proxy_pass http://127.0.0.1:@@PORT2@@; }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            location / { return 200; }
        }""", A=authorizer.addr)

    got = {}
    for path in ("/default", "/upper", "/mixed", "/off"):
        authorizer.push(502)
        got[path] = n.request("GET", path).status
    assert got == {"/default": 200, "/upper": 500, "/mixed": 200,
                   "/off": 500}


def test_opc_endpoint_empty_where_no_authorization_ran(nginx):
    n = nginx(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { add_header X-Opc "[$opc_endpoint]"; return 200; }
        }""")
    assert n.request("GET", "/").header("X-Opc") == "[]"
