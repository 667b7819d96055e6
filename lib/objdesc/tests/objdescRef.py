#!/usr/bin/env python3
"""An independent reader and writer of object descriptor texts, for the tests.

    objdescRef.py read FILE...     print {"id", "class", "keys"} as JSON, or
                                   "invalid", one line per file
    objdescRef.py compose JSON     print the text a descriptor must hold

Written from the format's rules, not from the library: a header comment,
version "1", an empty line, objectID and object.class, an empty line, then
one `key = "value"` line per key in the order given (the key in double
quotes when it holds a blank).  Reading skips "#"
lines and lines of blanks and tabs anywhere; a line is at most 8192 bytes
with its newline; a NUL byte, a version other than 1, an unknown line or a
missing objectID makes the text invalid.  "keys" is null when the text has no key line.
"""
import json
import re
import sys

MAX_LINE = 8192
WS = r"[ \t\n\r\v\f]*"
VERSION = [re.compile(rb"version" + WS.encode() + rb"=" + WS.encode() + rb'"' + WS.encode() +
                      rb"([+-]?[0-9]+)\""),
           re.compile(rb"version" + WS.encode() + rb"=" + WS.encode() + rb"([+-]?[0-9]+)")]
OBJECT_ID = re.compile(rb"objectID" + WS.encode() + rb"=" + WS.encode() + rb'"([^"]+)')
CLASS = re.compile(rb"object\.class" + WS.encode() + rb"=" + WS.encode() + rb'"([^"]+)')
KEY = re.compile(rb"([^ ]+)(?![^ ])" + WS.encode() + rb"=" + WS.encode() + rb'"([^"]*)')
QUOTED_KEY = re.compile(rb'"([^"]+)"' + WS.encode() + rb"=" + WS.encode() + rb'"([^"]*)')


class Invalid(Exception):
    pass


def invalid():
    raise Invalid()


def read(data):
    ident = None
    cls = None
    keys = None
    pos = 0
    while pos < len(data):
        nl = data.find(b"\n", pos)
        end = len(data) if nl < 0 else nl + 1
        line = data[pos:end]
        pos = end
        if len(line) > MAX_LINE or b"\0" in line:
            invalid()
        line = line.rstrip(b"\n")
        if line.endswith(b"\r"):
            line = line[:-1]
        if line.startswith(b"#") or line.strip(b" \t") == b"":
            continue
        m = VERSION[0].match(line) or VERSION[1].match(line)
        if m:
            if int(m.group(1)) != 1:
                invalid()
            continue
        m = OBJECT_ID.match(line)
        if m:
            if ident is None:
                ident = m.group(1).decode()
            continue
        m = CLASS.match(line)
        if m:
            if cls is None:
                cls = m.group(1).decode()
            continue
        m = KEY.match(line) or QUOTED_KEY.match(line)
        if m:
            keys = keys if keys is not None else {}
            keys[m.group(1).decode()] = m.group(2).decode()
            continue
        invalid()
    if not ident:
        invalid()
    if keys is not None:
        keys = sorted(keys.items())   # the key store keeps its keys in byte order
    return {"id": ident, "class": cls, "keys": keys}


def compose(layout):
    out = '# Object DescriptorFile\nversion = "1"\n\nobjectID = "%s"\nobject.class = "%s"\n\n' % (
        layout["id"], layout["class"])
    for key, value in layout.get("keys") or []:
        # A key with a blank is written in quotes, the one form that carries it.
        out += ('"%s" = "%s"\n' if " " in key else '%s = "%s"\n') % (key, value)
    return out


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    if sys.argv[1] == "read":
        for name in sys.argv[2:]:
            with open(name, "rb") as f:
                try:
                    print(json.dumps(read(f.read()), sort_keys=True))
                except Invalid:
                    print("invalid")
    elif sys.argv[1] == "compose":
        sys.stdout.write(compose(json.loads(sys.argv[2])))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
