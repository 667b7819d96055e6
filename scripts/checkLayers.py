#!/usr/bin/env python3
"""Checks the include edges between libraries against lib/layers.txt.

A row is a folder: lib/<row>/ for a library (a folder inside a library's
folder may be a row of its own, "disklib/sparse"), apps/<program>/ for the
programs (row "apps/<program>") and peers/<stand-in>/ for the stand-ins of
outside peers (row "peers/<stand-in>").  A source belongs to the row of the
deepest folder around it that has one.  Every #include "<dir>/.../<header>"
from a row's own sources (not its tests) into another row is an edge; each
edge must be named in the including row.  A row may only name rows of
earlier steps, unless the edge stands in the file's [upward] section.  Tests
may include testsupport/; nothing else may.  A library's own sources (not
its tests) include no other library's private header (a "*Int.h"): a
library is lib/<top folder> with every row inside it, apps/<program> or
peers/<stand-in>.  Angle includes of the system packages must match the
row's packages.  Every library folder with sources needs a row; a program
or stand-in is checked once it has one.  A header (not a test's) stands in
the row of its source: a header whose file stem names sources (.c, .cc,
.cpp, not tests) only in other rows is refused.  The disk library's own
sources spell a plain result as its code alone (DISKLIBERR_SUCCESS,
DISKLIBERR_INVAL), not Ok(), Inval() nor DiskLib_MakeError(DISKLIBERR_<X>,
0), unless that call converts the code.

Usage: checkLayers.py [ROOT]   (exit status 1 and one line per fault)
"""
import os
import re
import sys

ARGS = [a for a in sys.argv[1:] if not a.startswith('--')]
ROOT = os.path.abspath(ARGS[0] if ARGS else
                       os.path.join(os.path.dirname(__file__), '..'))
LAYERS = os.path.join(ROOT, 'lib', 'layers.txt')

# Angle includes that belong to a system package (package name as in the rows).
PACKAGE_HEADERS = [
    ('openssl/', 'OpenSSL'), ('zlib.h', 'ZLIB'), ('libxml/', 'LibXml2'),
    ('unicode/', 'ICU'), ('protobuf-c/', 'protobuf-c'), ('toml++/', 'toml++'),
    ('pthread.h', 'Threads'), ('dlfcn.h', 'dl'),
]
SOURCE = re.compile(r'\.(c|cc|cpp|h|inc)$')
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)


def parse_layers():
    rows, order, upward, faults = {}, [], set(), []
    section = 'libraries'
    for number, raw in enumerate(open(LAYERS), 1):
        line = raw.split('#', 1)[0].strip()
        where = 'lib/layers.txt:%d' % number
        if not line:
            continue
        if line.startswith('[') and line.endswith(']'):
            section = line[1:-1]
            continue
        if section == 'libraries':
            packages = []
            if '|' in line:
                line, pkg = line.split('|', 1)
                packages = pkg.split()
            deps = []
            if '->' in line:
                line, dep = line.split('->', 1)
                deps = dep.split()
            head = line.split()
            if len(head) != 2 or not head[0].isdigit():
                faults.append('%s: a row is "<step> <library> [-> libraries] [| packages]"' % where)
                continue
            name = head[1]
            if name in rows:
                faults.append('%s: %s has two rows' % (where, name))
            rows[name] = {'step': int(head[0]), 'deps': deps, 'packages': packages,
                          'index': len(order), 'where': where}
            order.append(name)
        elif section == 'upward':
            parts = line.split('->')
            if len(parts) != 2:
                faults.append('%s: an upward edge is "<library> -> <library>"' % where)
                continue
            upward.add((parts[0].strip(), parts[1].strip()))
        else:
            faults.append('%s: unknown section [%s]' % (where, section))
    return rows, order, upward, faults


def cycles(rows, order):
    """{row: (component id, step)}: the strongly connected components of the
    graph of the rows, and each row's step, one more than the highest step it
    stands on outside its own component (1 for a row that stands on none)."""
    graph = {n: [d for d in rows[n]['deps'] if d in rows] for n in order}
    index, low, stack, on_stack, component = {}, {}, [], set(), {}
    counter = 0
    for root in order:
        if root in index:
            continue
        work = [(root, 0)]
        while work:
            node, child = work.pop()
            if child == 0:
                index[node] = low[node] = counter
                counter += 1
                stack.append(node)
                on_stack.add(node)
            if child < len(graph[node]):
                work.append((node, child + 1))
                nxt = graph[node][child]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if low[node] == index[node]:
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component[member] = node
                    if member == node:
                        break
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    closed = list(dict.fromkeys(component[n] for n in order))
    members = {c: [n for n in order if component[n] == c] for c in closed}
    step = {}
    # Steps by longest path over the components (a component's deps close first).
    remaining = set(closed)
    while remaining:
        for c in list(remaining):
            below = {component[d] for n in members[c] for d in graph[n]} - {c}
            if below & remaining:
                continue
            step[c] = 1 + max((step[b] for b in below), default=0)
            remaining.discard(c)
    return {n: (component[n], step[component[n]]) for n in order}, members


def order_faults(rows, order, upward):
    """The rows stand at the step their dependencies give them and after every
    row they name; an edge to a later row is only allowed inside a cycle and
    then stands in [upward]."""
    faults = []
    for name in order:
        for dep in rows[name]['deps']:
            if dep not in rows:
                faults.append('%s: %s names %s, which has no row' % (rows[name]['where'], name, dep))
    if faults:
        return faults
    place, _ = cycles(rows, order)
    for name in order:
        row = rows[name]
        component, step = place[name]
        if row['step'] != step:
            faults.append('%s: %s is at step %d; what it names puts it at step %d '
                          '(python3 scripts/checkLayers.py --renumber)' %
                          (row['where'], name, row['step'], step))
        for dep in row['deps']:
            later = rows[dep]['index'] > row['index']
            inside = place[dep][0] == component
            if later and not inside:
                faults.append('%s: %s -> %s points to a later row outside any cycle: the row '
                              'of %s goes after the row of %s (--renumber)' %
                              (row['where'], name, dep, name, dep))
            elif later and (name, dep) not in upward:
                faults.append('%s: %s -> %s closes a cycle: it needs a hook, or a line in '
                              '[upward] with its reason' % (row['where'], name, dep))
    for name, dep in sorted(upward):
        if name not in rows or dep not in rows[name]['deps']:
            faults.append('lib/layers.txt: [upward] %s -> %s is not in %s\'s row' %
                          (name, dep, name))
        elif rows[dep]['index'] < rows[name]['index']:
            faults.append('lib/layers.txt: [upward] %s -> %s points down the order: '
                          'drop its line' % (name, dep))
    return faults


STEP_LINE = re.compile(r'^#\s*step \d+\s*$')


def front_comments(body):
    """The comment lines above each row of the [libraries] section's lines
    (blank lines and the "# step N" headings aside): [(row, its line's index,
    its comment lines)] in order, and the comment lines after the last row.
    They are a folder's front comment: --renumber keeps them with their row
    and scripts/readmeLayout.py writes them into README.md."""
    found, pending = [], []
    for index, line in enumerate(body):
        stripped = line.split('#', 1)[0].strip()
        if not stripped:
            if line.strip().startswith('#') and not STEP_LINE.match(line.strip()):
                pending.append(line)
            continue
        found.append((stripped.split()[1], index, pending))
        pending = []
    return found, pending


def renumber():
    """Rewrites the rows of lib/layers.txt at their steps, in step order (rows
    of one step and rows of one cycle keep their order), one blank line between
    steps; comments of the rows section are kept with the row below them."""
    rows, order, _, faults = parse_layers()
    if faults:
        return faults
    for name in order:
        for dep in rows[name]['deps']:
            if dep not in rows:
                return ['%s: %s names %s, which has no row' % (rows[name]['where'], name, dep)]
    place, members = cycles(rows, order)
    # A cycle keeps the order of its rows; the cycles and single rows go by
    # step, then by where their first row stood.
    first = {}
    for name in order:
        first.setdefault(place[name][0], rows[name]['index'])
    ranked = sorted(order, key=lambda n: (place[n][1], first[place[n][0]], rows[n]['index']))
    lines = open(LAYERS).read().split('\n')
    start = next(i for i, l in enumerate(lines) if l.strip() == '[libraries]')
    end = next((i for i in range(start + 1, len(lines)) if lines[i].strip().startswith('[')),
               len(lines))
    head, body, tail = lines[:start + 1], lines[start + 1:end], lines[end:]
    text = {}
    found, pending = front_comments(body)
    for name, index, above in found:
        line = body[index]
        comment = line[line.index('#'):] if '#' in line else ''
        packages = rows[name]['packages']
        cell = '%-3d%-22s' % (place[name][1], name)
        if rows[name]['deps']:
            cell += ' -> ' + ' '.join(rows[name]['deps'])
        if packages:
            cell += ' | ' + ' '.join(packages)
        if comment:
            cell += '   ' + comment
        text[name] = (above, cell.rstrip())
    out, last = [], None
    for name in ranked:
        step = place[name][1]
        if step != last:
            out += ['', '# step %d' % step]
            last = step
        out += text[name][0] + [text[name][1]]
    while tail and tail[0] == '':
        tail = tail[1:]
    open(LAYERS, 'w').write('\n'.join(head + out + [''] + pending + tail))
    return []


# Where sources live, with the prefix their rows carry: lib/<row>/,
# apps/<program>/ (row "apps/<program>") and peers/<stand-in>/ (row
# "peers/<stand-in>").  Include names are relative to the same roots.
ROOTS = [('lib', ''), ('apps', 'apps/'), ('peers', 'peers/')]


def row_of_folder(prefix, folder, rows):
    """The row of a file in folder (relative to its root): the deepest
    folder that has a row.  A library folder without one is named by its top
    folder (so that the check can ask for its row)."""
    parts = [p for p in folder.split('/') if p]
    if not parts:
        return None
    for depth in range(len(parts), 0, -1):
        name = prefix + '/'.join(parts[:depth])
        if name in rows:
            return name
    if not prefix:
        return '/'.join(parts[:1])
    return None


def row_of_source(relative, rows):
    """(row, is test) of a source file by its path relative to the repo;
    row None: not under a library or program root."""
    for root, prefix in ROOTS:
        if relative.startswith(root + '/'):
            break
    else:
        return None, False
    inner = relative[len(root) + 1:]
    folder, file = os.path.split(inner)
    parts = folder.split('/')
    is_test = any(p in ('tests', 'fuzz') for p in parts)
    if is_test:
        parts = parts[:next(i for i, p in enumerate(parts) if p in ('tests', 'fuzz'))]
    return row_of_folder(prefix, '/'.join(parts), rows), is_test


def library_of(row):
    """The library a row belongs to: its top folder, with every row inside it
    (disklib/sparse is of disklib), or the program or stand-in."""
    parts = row.split('/')
    return '/'.join(parts[:2]) if parts[0] in ('apps', 'peers') else parts[0]


def row_of_include(target, rows):
    """The row an include name "dir/.../file.h" points into, or None."""
    folder, file = os.path.split(target)
    if not folder:
        return None
    first = folder.split('/')[0]
    for root, prefix in ROOTS:
        if os.path.isdir(os.path.join(ROOT, root, first)):
            return row_of_folder(prefix, folder, rows)
    return None


def sources():
    """Every source file under the roots, relative to the repo."""
    for root, _ in ROOTS:
        top = os.path.join(ROOT, root)
        for dirpath, dirnames, files in os.walk(top):
            dirnames.sort()
            for file in sorted(files):
                if SOURCE.search(file):
                    yield os.path.relpath(os.path.join(dirpath, file), ROOT)


def header_faults(rows):
    """A header (not a test's) stands in the row of its source: a header whose
    file stem names sources (.c, .cc, .cpp, not tests) only in other rows is a
    fault, so that a reader who looks for the code beside its header finds it."""
    stems, headers = {}, []
    for source in sources():
        node, is_test = row_of_source(source, rows)
        if is_test:
            continue
        if node is None:
            # A program or stand-in without a row yet: the row it would be.
            node = '/'.join(source.split('/')[:2])
        stem, ext = os.path.splitext(os.path.basename(source))
        if ext in ('.c', '.cc', '.cpp'):
            stems.setdefault(stem, []).append((source, node))
        elif ext == '.h':
            headers.append((source, node, stem))
    faults = []
    for header, node, stem in headers:
        found = stems.get(stem, [])
        if found and all(row != node for _, row in found):
            faults.append('%s: its source %s is in row %s: put the header beside it' %
                          (header, ' and '.join(s for s, _ in found),
                           ' and '.join(dict.fromkeys(r for _, r in found))))
    return faults


def scan():
    """The rows and the faults of the sources against them, with every include
    edge between rows: {(library, library or package): first source}."""
    rows, order, upward, faults = parse_layers()
    edges = {}
    faults += order_faults(rows, order, upward)
    unrowed = {}

    for source in sources():
        node, is_test = row_of_source(source, rows)
        row = rows.get(node)
        if row is None:
            if source.startswith('lib/') and not is_test and node:
                unrowed.setdefault(node, source)
            continue
        text = open(os.path.join(ROOT, source), errors='replace').read()
        for kind, target in INCLUDE.findall(text):
            if kind == '<':
                for prefix, package in PACKAGE_HEADERS:
                    if not target.startswith(prefix) or is_test:
                        continue
                    edges.setdefault((node, package), source)
                    if package not in row['packages']:
                        faults.append('%s: <%s> needs package %s in the row of %s' %
                                      (source, target, package, node))
                continue
            if '/' not in target:
                continue
            if target.split('/')[0] == 'testsupport':
                if not is_test:
                    faults.append('%s: includes %s, which is for tests only' % (source, target))
                continue
            if '/tests/' in '/' + target:
                if not is_test:
                    faults.append('%s: includes test helper %s' % (source, target))
                continue
            dep = row_of_include(target, rows)
            if dep is None or is_test or dep == node:
                continue
            owner = library_of(dep)
            if os.path.basename(target).endswith('Int.h') and owner != library_of(node):
                faults.append('%s: includes %s, a private header of %s: reach %s '
                              'through its public headers' % (source, target, owner, owner))
            edges.setdefault((node, dep), source)
            if dep not in row['deps']:
                faults.append('%s: includes %s: %s -> %s is not in lib/layers.txt' %
                              (source, target, node, dep))
    faults += header_faults(rows)
    for node, source in sorted(unrowed.items()):
        faults.append('%s: no row in lib/layers.txt (declare it: "<step> %s -> ...")' %
                      (os.path.dirname(source), node))
    return rows, order, upward, faults, edges


# Comments and string or character literals, blanked before the sources are
# read as code (a quote after a digit is a digit separator).
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|(?<![0-9A-Za-z_])\'(?:\\.|[^\'\\\n])*\'',
                      re.S)
PLAIN_RESULT = re.compile(r'\b(?P<fn>Ok|Inval)\s*\(\s*\)|'
                          r'\bDiskLib_MakeError\s*\(\s*(DISKLIBERR_\w+)\s*,\s*0[uUlL]*\s*\)')


def result_faults():
    """A plain result of the disk library spelled other than as its code:
    Ok(), Inval(), or DiskLib_MakeError(DISKLIBERR_<X>, 0) for a code the call
    packs as it is (the codes its switch converts stay calls)."""
    error_source = os.path.join(ROOT, 'lib', 'disklib', 'diskLibError.cc')
    if not os.path.exists(error_source):
        return []
    text = open(error_source).read()
    body = text[text.find('DiskLibError DiskLib_MakeError(uint32_t'):]
    body = body[:body.find('\n}')]
    converted = set(re.findall(r'\bcase\s+(DISKLIBERR_\w+)\s*:', body))
    faults = []
    for source in sources():
        if not source.startswith('lib/disklib/') or row_of_source(source, {})[1]:
            continue
        text = open(os.path.join(ROOT, source), errors='replace').read()
        code = NOT_CODE.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)
        for m in PLAIN_RESULT.finditer(code):
            if m.group(1) in converted:
                continue
            line = code.count('\n', 0, m.start()) + 1
            plain = m.group(1) or {'Ok': 'DISKLIBERR_SUCCESS'}.get(m.group('fn'), 'DISKLIBERR_INVAL')
            faults.append('%s:%d: a plain result is spelled %s, not %s' %
                          (source, line, plain, re.sub(r'\s+', ' ', m.group(0))))
    return faults


def main():
    if '--renumber' in sys.argv:
        faults = renumber()
        for fault in faults:
            print('layers: ' + fault)
        return 1 if faults else 0
    rows, _, _, faults, _ = scan()
    faults += result_faults()

    for fault in faults:
        print('layers: ' + fault)
    if faults:
        print('layers: %d fault(s); the allowed edges are in lib/layers.txt' % len(faults))
        return 1
    print('layers: %d libraries, every include edge declared' % len(rows))
    return 0


if __name__ == '__main__':
    sys.exit(main())
