#!/usr/bin/env python3
"""Reads a VM configuration file on its own terms and prints the asked keys.

Usage: readConfig.py FILE KEY...  One line per key: KEY=VALUE, or KEY unset.
Lines are 'name = "value"'; '#' starts a comment; '|' and two hex digits
stand for one byte of the value.
"""
import re
import sys

LINE = re.compile(r'^\s*([^\s=#]+)\s*=\s*"(.*)"\s*$')


def unescape(text):
    return re.sub(r'\|([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), text)


def read(path):
    entries = {}
    with open(path, encoding='utf-8') as f:
        for raw in f:
            line = raw.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            m = LINE.match(line)
            if not m:
                raise SystemExit('bad line: %r' % line)
            entries[m.group(1).lower()] = unescape(m.group(2))
    return entries


def main():
    entries = read(sys.argv[1])
    for key in sys.argv[2:]:
        value = entries.get(key.lower())
        print('%s unset' % key if value is None else '%s=%s' % (key, value))


if __name__ == '__main__':
    main()
