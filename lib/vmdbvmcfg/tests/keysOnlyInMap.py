#!/usr/bin/env python3
"""The configuration map (lib/vmdbschema/vmCfgMap.txt) is the one place the
mapping's sources name a key it lists.

  keysOnlyInMap.py <gen_cfg_map.py> <vmCfgMap.txt> <lib/vmdbvmcfg>

Every string literal of the mapping's sources (tests aside) is checked:
- a whole key of the map stands in none;
- a key under a unit's prefix stands in none as "<prefix>.<key>" (with the
  prefix's numbers as %d, %u or digits), nor as ".<key>" or "%s.<key>" to
  go after a prefix the code builds;
- in the sources the map names for a group, no literal is one of the
  group's keys on its own, as code reaches keys and the nodes named like
  them through the map's rows.
Prints each finding as <file>:<line>: "<literal>" and fails on any."""
import os
import re
import subprocess
import sys

TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def Stem(prefix):
    """A prefix format as a pattern: its numbers as %d, %u or digits."""
    return re.escape(prefix).replace('%d', r'(?:%[du]|[0-9]+)')


def literals(path):
    with open(path, encoding='utf-8') as f:
        text = f.read()
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if tok.startswith('"'):
            yield text.count('\n', 0, m.start()) + 1, tok[1:-1]


def main(argv):
    gen, cfg_map, src = argv[1:4]
    out = subprocess.run([sys.executable, gen, '--keys', cfg_map], check=True,
                         capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines()]
    whole = {key for prefix, key, _ in rows if prefix == '-'}
    stems = sorted({Stem(one) for prefix, _, _ in rows if prefix not in ('-', '*')
                    for one in prefix.split('|')})
    under = [(prefix, key) for prefix, key, _ in rows if prefix != '-']
    if not whole or not under or not stems:
        print('the map lists no keys')
        return 1
    suffixes = {key for _, key in under}
    built = {'.' + key for key in suffixes} | {'%s.' + key for key in suffixes}
    # A row under "*" goes under any unit's prefix.
    every = '(?:%s)' % '|'.join(stems)
    prefixed = re.compile('|'.join(
        '^%s\\.%s$' % (every if prefix == '*' else
                       '(?:%s)' % '|'.join(Stem(one) for one in prefix.split('|')),
                       re.escape(key))
        for prefix, key in under))
    owned = {}
    for _, key, sources in rows:
        for name in sources.split(','):
            if name != '-':
                owned.setdefault(name, set()).add(key)
    found = 0
    names = sorted(n for n in os.listdir(src) if n.endswith(('.cc', '.h')))
    for name in names:
        own = owned.get(name, set())
        for line, lit in literals(os.path.join(src, name)):
            if lit in whole or lit in built or lit in own or prefixed.match(lit):
                print('%s:%d: "%s"' % (name, line, lit))
                found += 1
    for name in sorted(owned):
        if name not in names:
            print('%s: named by the map, not found' % name)
            found += 1
    if found:
        print('%d key(s) named outside the map' % found)
        return 1
    print('%d whole keys and %d keys under a prefix: named only in the map'
          % (len(whole), len(under)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
