"""Small real peers for nginx: strict HTTP/1.1 servers on 127.0.0.1."""

from .http11 import ProtocolError, Request, RequestParser
from .roles import (AUTH_LOCATION, HEARTBEAT_TARGET, TICK_WAIT, Authorizer,
                    Controller, is_record, merged, strict_json)
from .server import OK, HttpPeer, Reply, reply

__all__ = ["ProtocolError", "Request", "RequestParser", "AUTH_LOCATION",
           "HEARTBEAT_TARGET", "TICK_WAIT",
           "Authorizer", "Controller", "is_record", "merged", "strict_json",
           "OK", "HttpPeer", "Reply", "reply"]
