"""The workbench: collector, authorizer and controller for nginx with gatekin
and tapwell, and a live page of what they saw, all on 127.0.0.1.

  collector   takes merged records (POST /mergedlog) and response records
              (POST /nginxlog), checks each strictly and shows it
  authorizer  decides authorization subrequests by a rule file; also takes
              the response records nginx sends to the authorizer's address
  controller  answers heartbeats with the settings and the policy document
              of two files; keeps each worker's statistics reports
  page        http://127.0.0.1:PAGE/ and its JSON API (see page.py)

The rule, settings and policy files are read again when they change; a
broken one leaves the last good content in force and says so.
"""

import argparse
import signal
import sys
import threading

from . import files, peers, records
from .page import Page
from .store import Console, Store

DEFAULT_RULES = [files.Rule(1, {"action": "allow"})]


class App:
    def __init__(self, args, console=None):
        self.args = args
        self.console = console or Console(color=args.color)
        self.store = Store(args.keep)
        say = self.console.say

        def note(name, text, bad=False):
            say(name, text, bad=bad)

        self.rules = files.Watched("rules", args.rules, files.check_rules,
                                   DEFAULT_RULES, note)
        self.settings = files.Watched("settings", args.settings,
                                      files.check_settings, [], note)
        self.policy = files.Watched("policy", args.policy,
                                    files.check_policy, b"", note)
        kw = {"response_path": args.response_path,
              "verbose": args.verbose}
        self.servers = {
            "collector": peers.Server(args.collector_port, peers.Collector(
                self.store, self.console, **kw)),
            "authorizer": peers.Server(args.authorizer_port,
                                       peers.Authorizer(
                                           self.store, self.console,
                                           self.rules, **kw)),
            "controller": peers.Server(args.controller_port,
                                       peers.Controller(
                                           self.store, self.console,
                                           self.settings, self.policy, **kw)),
        }
        self.page = Page(args.page_port, self)
        self._stop = threading.Event()

    def ports(self):
        out = {name: s.server_address[1] for name, s in self.servers.items()}
        out["page"] = self.page.server_address[1]
        return out

    def state(self):
        with self.store.lock:
            counts = dict(self.store.counts)
            last = {}
            for hb in self.store.heartbeats:
                last[hb["host"], hb["instance"]] = hb
        return {"ports": self.ports(), "keep": self.store.keep,
                "counts": counts, "last_heartbeats": list(last.values()),
                "files": {w.name: w.state() for w in
                          (self.rules, self.settings, self.policy)}}

    def run(self):
        for server in self.servers.values():
            server.start()
        self.page.start()
        p = self.ports()
        self.console.say("workbench", "collector 127.0.0.1:%d, authorizer "
                         "127.0.0.1:%d, controller 127.0.0.1:%d" % (
                             p["collector"], p["authorizer"],
                             p["controller"]), good=True)
        self.console.say("workbench", "page http://127.0.0.1:%d/"
                         % p["page"], good=True)
        # files are also looked at between requests, so that a broken one
        # is reported when it is saved
        while not self._stop.wait(0.5):
            for w in (self.rules, self.settings, self.policy):
                w.poll()
        for server in self.servers.values():
            server.stop()
        self.page.stop()

    def stop(self, *_):
        self._stop.set()


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="workbench", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--collector-port", type=int, default=9001)
    ap.add_argument("--authorizer-port", type=int, default=9002)
    ap.add_argument("--controller-port", type=int, default=9003)
    ap.add_argument("--page-port", type=int, default=9000)
    ap.add_argument("--rules", help="authorization rules (JSON array); "
                    "without it every request is allowed")
    ap.add_argument("--settings", help="heartbeat reply settings (JSON "
                    "object: logging_mode, backoff_ms, sampling_rate)")
    ap.add_argument("--policy", help='bypass policy document (JSON '
                    '{"Policies": [...]}) sent with each heartbeat reply')
    ap.add_argument("--response-path", default=records.RESPONSE_PATH,
                    help="target of response records (ext_access_log_api); "
                    "default %(default)s")
    ap.add_argument("--keep", type=int, default=1000,
                    help="records, decisions and reports per worker kept "
                    "for the page (default %(default)s)")
    ap.add_argument("-v", "--verbose", action="store_true",
                    help="print each record's headers and bodies too")
    ap.add_argument("--color", action="store_true", default=None,
                    help="colour even when the output is not a terminal")
    args = ap.parse_args(argv)
    if args.keep < 1:
        ap.error("--keep must be at least 1")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        app = App(args)
    except OSError as e:
        print("workbench: cannot listen: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    signal.signal(signal.SIGINT, app.stop)
    signal.signal(signal.SIGTERM, app.stop)
    app.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
