"""Test harness: nginx with both modules in a temporary directory, ports,
certificates and a small HTTP client.  The pytest fixtures are in
conftest.py; see its docstring for the API."""

from .certs import Certs, make_certs, signed_pair
from .net import Response, build_request, exchange, free_port
from .nginx import Config, NginxProcess, Refused, build_env, check
from .wait import until

__all__ = ["Certs", "make_certs", "signed_pair", "Response", "build_request", "exchange",
           "free_port", "Config", "NginxProcess", "Refused", "build_env",
           "check", "until"]
