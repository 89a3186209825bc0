#!/usr/bin/python3
"""Reads the output of `nginx -V` on stdin and writes, NUL-separated, the
nginx version and then the configure arguments to build modules with.

The text comes from a binary we did not build, and nginx's own configure
passes option values through `eval`, so it is only split, never evaluated
(shell-style quotes as nginx writes them, no expansion), and every argument
is checked against a small set of characters: anything that a shell would
read as more than text is refused, with the argument named.  Arguments
naming other modules' sources, nginx's own modules built as dynamic ones
(--with-stream=dynamic: Debian's nginx has seven, whose libraries the
build machine need not have; no dynamic module is part of the signature
that load_module compares) or the build directory are left out, as those
belong to the other build.

Exit status 0 with the fields on stdout; 1 with a message on stderr.
"""

import re
import shlex
import sys

VERSION = re.compile(r"nginx version: nginx/([0-9]+\.[0-9]+\.[0-9]+)(?: .*)?")
CONFIGURE = "configure arguments:"
OPTION = re.compile(r"--[a-z][a-z0-9_-]*(=.*)?", re.DOTALL)
# what compiler and linker options and paths are made of
SAFE = re.compile(r"[A-Za-z0-9 _./=,:+@%~^-]*")
DROPPED = ("--add-module=", "--add-dynamic-module=", "--builddir=")
DYNAMIC = re.compile(r"--with-[a-z0-9_]+=dynamic")
NEEDED = {"--with-threads": "thread pools",
          "--with-http_ssl_module": "TLS"}
MAX_TEXT = 64 * 1024


class Refused(Exception):
    pass


def parse(text):
    """(version, arguments, dropped arguments) of one `nginx -V` text."""
    if len(text) > MAX_TEXT:
        raise Refused("nginx -V printed more than %d bytes" % MAX_TEXT)
    lines = text.splitlines()
    versions = [m[1] for m in map(VERSION.fullmatch, lines) if m]
    if len(versions) != 1:
        raise Refused('no single "nginx version: nginx/X.Y.Z" line in the '
                      'output of nginx -V')
    configure = [line for line in lines if line.startswith(CONFIGURE)]
    if len(configure) > 1:
        raise Refused('more than one "%s" line' % CONFIGURE)
    line = configure[0][len(CONFIGURE):] if configure else ""
    try:
        words = shlex.split(line, comments=False, posix=True)
    except ValueError as e:
        raise Refused("cannot split the configure arguments (%s): %s"
                      % (e, line.strip()))
    kept, dropped = [], []
    for word in words:
        if not OPTION.fullmatch(word):
            raise Refused("configure argument %r is not an --option"
                          % word)
        if not SAFE.fullmatch(word):
            bad = sorted({c for c in word if not SAFE.fullmatch(c)})
            raise Refused("configure argument %r holds %s: nginx's "
                          "configure would evaluate it, so it is not "
                          "passed on" % (word, " ".join(map(repr, bad))))
        if word.startswith(DROPPED) or DYNAMIC.fullmatch(word):
            dropped.append(word)
        else:
            kept.append(word)
    missing = [name for name in NEEDED if name not in kept]
    if missing:
        raise Refused("this nginx was configured without %s (%s), which "
                      "the modules need"
                      % (" and ".join(missing),
                         ", ".join(NEEDED[m] for m in missing)))
    return versions[0], kept, dropped


def main():
    text = sys.stdin.buffer.read(MAX_TEXT + 1).decode("utf-8", "replace")
    try:
        version, args, dropped = parse(text)
    except Refused as e:
        print("refused: %s" % e, file=sys.stderr)
        return 1
    for word in dropped:
        print("note: leaving out %s" % word, file=sys.stderr)
    sys.stdout.write("\0".join([version] + args) + "\0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
