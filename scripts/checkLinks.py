#!/usr/bin/env python3
"""Checks the calls between libraries against lib/layers.txt, on a built tree.

The include check (checkLayers.py) reads the sources; a declaration written
by hand passes it.  This check reads the object files instead: every symbol a
row's objects leave undefined must be defined by that row, by a row it names,
or by a system package it names (OpenSSL ZLIB LibXml2 ICU protobuf-c toml++
Threads dl; what the C and C++ runtimes and the sanitizers define is free).
A row's edge or package that no include and no call of the row uses is
reported too: the rows say what a library stands on, nothing more.

The objects are found through the build's compile_commands.json, each one
given to the row its source belongs to (by directory and tier, as the include
check does; sources generated into the build tree count for the directory of
the same name).  Tests, benchmarks, fuzz targets and programs without a row
are not checked.

Usage: checkLinks.py ROOT BUILD   (exit status 1 and one line per fault)
"""
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..'))
BUILD = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, 'build', 'test'))
sys.argv[1:] = [ROOT]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkLayers  # noqa: E402

# Shared objects of the system packages, by soname prefix.
PACKAGE_LIBRARIES = [
    ('libssl.', 'OpenSSL'), ('libcrypto.', 'OpenSSL'), ('libz.', 'ZLIB'),
    ('libxml2.', 'LibXml2'), ('libicu', 'ICU'), ('libprotobuf-c.', 'protobuf-c'),
    ('libtomlplusplus.', 'toml++'),
]
# The C library holds the thread and loader calls; they belong to these packages.
LIBC_PACKAGES = [(re.compile(r'^pthread_'), 'Threads'),
                 (re.compile(r'^(dlopen|dlsym|dlvsym|dlclose|dlerror|dladdr|dlinfo)$'), 'dl')]
STRONG = set('TDBRGSCiu')
SKIP_PARTS = ('tests', 'fuzz', 'bench', 'testsupport')


def row_of(source, rows):
    """The row a source file belongs to, or None.  Sources generated into the
    build tree count for the folder of the same name in the repo."""
    for base, lead in ((os.path.join(BUILD, 'lib'), 'lib'), (BUILD, ''), (ROOT, '')):
        relative = os.path.relpath(source, base)
        if not relative.startswith('..'):
            relative = os.path.join(lead, relative) if lead else relative
            break
    else:
        return None
    if any(p in SKIP_PARTS for p in relative.split(os.sep)[:-1]):
        return None
    row, is_test = checkLayers.row_of_source(relative, rows)
    return row if row in rows and not is_test else None


def objects(rows):
    """{object path: (row, source path)} from the build's compile commands."""
    found = {}
    commands = os.path.join(BUILD, 'compile_commands.json')
    for entry in json.load(open(commands)):
        source = os.path.normpath(os.path.join(entry['directory'], entry['file']))
        row = row_of(source, rows)
        if row is None:
            continue
        words = shlex.split(entry['command']) if 'command' in entry else entry['arguments']
        if '-o' not in words:
            continue
        output = os.path.normpath(os.path.join(entry['directory'], words[words.index('-o') + 1]))
        found[output] = (row, os.path.relpath(source, ROOT) if source.startswith(ROOT)
                         else os.path.relpath(source, BUILD))
    return found


def nm(paths, dynamic=False):
    """(path, symbol, type) of every external symbol of the given files."""
    result = []
    paths = list(paths)
    for start in range(0, len(paths), 400):
        args = ['nm', '-A', '-P', '-g'] + (['-D', '--defined-only'] if dynamic else [])
        out = subprocess.run(args + paths[start:start + 400], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, check=False).stdout
        for line in out.splitlines():
            head, _, rest = line.rpartition(': ')
            fields = rest.split()
            if len(fields) >= 2:
                result.append((head, fields[0].split('@')[0], fields[1]))
    return result


def package_symbols():
    """{symbol: package} of the packages' shared objects the build links."""
    library = None
    for candidate in (os.path.join(BUILD, 'lib', 'libnorvane.so'),):
        if os.path.exists(candidate):
            library = candidate
    if library is None:
        return {}
    out = subprocess.run(['ldd', library], stdout=subprocess.PIPE, text=True,
                         check=False).stdout
    found = []
    for line in out.splitlines():
        match = re.match(r'\s*(\S+) => (\S+)', line)
        if match:
            found.append((match.group(1), match.group(2)))
    # The libraries libnorvane loads on their first call, which the loader
    # does not list (CMakeLists.txt, scripts/lazyStubs.py).
    lazy = os.path.join(BUILD, 'lazyLoad', 'libraries.txt')
    if os.path.exists(lazy):
        for line in open(lazy):
            path = line.strip()
            if path:
                found.append((os.path.basename(path), os.path.realpath(path)))
    paths = {}
    for name, path in found:
        for prefix, package in PACKAGE_LIBRARIES:
            if name.startswith(prefix):
                paths[path] = package
    symbols = {}
    for path, symbol, kind in nm(paths, dynamic=True):
        if kind != 'U':
            symbols.setdefault(symbol, paths.get(path))
    return symbols


def demangle(symbol):
    if not symbol.startswith('_Z'):
        return symbol
    return subprocess.run(['c++filt', symbol], stdout=subprocess.PIPE, text=True,
                          check=False).stdout.strip() or symbol


def main():
    # The include check's own faults are its to report (scripts/test.sh runs
    # it first); the edges it found are what this check adds the calls to.
    rows, _, _, _, include_edges = checkLayers.scan()
    found = objects(rows)
    missing = [o for o in found if not os.path.exists(o)]
    if not found or missing:
        print('links: %s is not built (%d object(s) missing, e.g. %s)' %
              (BUILD, len(missing), missing[0] if missing else 'none'))
        return 1

    defined, undefined = {}, []
    for path, symbol, kind in nm(found):
        if path not in found:
            continue
        row, source = found[path]
        if kind in STRONG:
            defined.setdefault(symbol, row)
        elif kind == 'U':
            undefined.append((row, source, symbol))
    packages = package_symbols()

    faults, used = [], set(include_edges)
    reported = set()
    for row, source, symbol in undefined:
        provider = defined.get(symbol)
        if provider == row:
            continue
        if provider is not None:
            used.add((row, provider))
            if provider not in rows[row]['deps'] and (row, provider) not in reported:
                reported.add((row, provider))
                faults.append('%s calls %s, defined in %s: %s -> %s is not in lib/layers.txt' %
                              (source, demangle(symbol), provider, row, provider))
            continue
        package = packages.get(symbol)
        if package is None:
            package = next((p for pattern, p in LIBC_PACKAGES if pattern.match(symbol)), None)
        if package is None:
            continue
        used.add((row, package))
        if package not in rows[row]['packages'] and (row, package) not in reported:
            reported.add((row, package))
            faults.append('%s calls %s, from package %s: %s needs %s in its row' %
                          (source, symbol, package, row, package))

    for name, row in rows.items():
        for dep in row['deps']:
            if (name, dep) not in used:
                faults.append('%s: %s -> %s is stale: nothing of %s includes or calls %s' %
                              (row['where'], name, dep, name, dep))
        for package in row['packages']:
            if (name, package) not in used:
                faults.append('%s: %s | %s is stale: nothing of %s includes or calls %s' %
                              (row['where'], name, package, name, package))

    for fault in faults:
        print('links: ' + fault)
    if faults:
        print('links: %d fault(s); the allowed edges are in lib/layers.txt' % len(faults))
        return 1
    print('links: %d objects of %d libraries, every call between them declared' %
          (len(found), len(rows)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
