"""Strict HTTP/1.1 request parsing for the test peers: the parser the
workbench uses too (tools/workbench/wire.py), so that a record both accept
is one both read alike."""

import sys
from pathlib import Path

_TOOLS = str(Path(__file__).resolve().parents[3] / "tools")
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)

from workbench.wire import (Members, ProtocolError, Request,  # noqa: E402
                            RequestParser, strict_json)

__all__ = ["Members", "ProtocolError", "Request", "RequestParser",
           "strict_json"]
