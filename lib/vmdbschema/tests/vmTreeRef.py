#!/usr/bin/env python3
"""An independent reader of the VM tree's node lists: expands the whole tree
the way its notation and the builders' flag rules say it is declared, and
compares it with a dump of a database the code under test declared.

    vmTreeRef.py <vmTree.txt> <deviceLists.txt> <dump>   compare; exit status 0
                                                         when equal
    vmTreeRef.py <vmTree.txt> <deviceLists.txt>          print the expected tree

deviceLists.txt gives the devices' commands and fields, in declaration order.

The dump holds one JSON object a line: path, kind, flags, default (null for
none), target (null for none), values.  Written without the generator's code
on purpose: a fault shared by both would hide itself.
"""
import json
import re
import sys

# Declared beyond the device lists: MiscOpts's policy fields, which the
# Zestro object model has and the readers of the tree need.
SETTLED = {'MiscOpts': ['policyInstanceid', 'policyManagedVM', 'policyZuvavi']}

KIND = {'node': 0, 'string': 1, 'int': 2, 'bool': 3, 'enum': 4, 'xref': 5, 'oneof': 6,
        'base64': 7}


def lists(path):
    """{section: [(indent, text)]}"""
    out, cur = {}, None
    for raw in open(path).read().splitlines():
        if not raw.strip() or raw.startswith('#'):
            continue
        if raw.startswith('['):
            cur = raw.strip('[]').split()[0]
            out[cur] = []
            continue
        stripped = raw.lstrip(' ')
        assert stripped.startswith('- '), raw
        out[cur].append(((len(raw) - len(stripped)) // 2, stripped[2:]))
    return out


def tree(lines):
    """Nested (text, [children]) from indented lines."""
    root = []
    stack = [(-1, root)]
    for depth, text in lines:
        while stack[-1][0] >= depth:
            stack.pop()
        assert stack[-1][0] == depth - 1, 'bad nesting at ' + text
        entry = (text, [])
        stack[-1][1].append(entry)
        stack.append((depth, entry[1]))
    return root


def leaf(text):
    """(name, kind, default, values, target, mark) of a node line."""
    m = re.match(r'^`([^`]+)`: (node|string|int|bool|oneof|base64|enum|xref)(.*)$', text)
    assert m, 'not a node line: ' + text
    name, kind, rest = m.groups()
    values, target, dflt, mark = [], None, None, None
    if kind == 'enum':
        values = re.findall(r'"([^"]*)"', rest.split(', default')[0])
    if kind == 'xref':
        target = re.match(r'^ "([^"]*)"', rest).group(1)
    d = re.search(r', default "([^"]*)"', rest)
    if d:
        dflt = d.group(1)
    f = re.search(r', flags (\d)', rest)
    if f:
        mark = int(f.group(1))
    return name, kind, dflt, values, target, mark


def parent(path):
    return path[:path.rstrip('/').rfind('/') + 1]


def resolve(base, rel):
    for part in rel.split('/'):
        if part == '..':
            base = parent(base)
        elif part:
            base += part + '/'
    return base


class Expander:
    def __init__(self, sections):
        self.sections = {k: tree(v) for k, v in sections.items()}
        self.nodes = {}

    def add(self, path, kind, flags, dflt, values, target):
        if path in self.nodes:
            return
        self.nodes[path] = {'path': path, 'kind': kind, 'flags': flags, 'default': dflt,
                            'target': target, 'values': values}

    def call(self, name, path, level):
        if name == 'VmdbSchema_DeclDevices':
            self.devices(path, level)
            return
        if name == 'VmdbSchema_DeclReqVal':
            self.reqval(path, level)
            return
        self.run(self.sections[name], path, level)

    def devices(self, path, level):
        names = [k[len('VmdbSchema_Decl'):-len('Commands')] for k in self.sections
                 if k.startswith('VmdbSchema_Decl') and k.endswith('Commands')]
        self.add(path + 'cmd/', 0, level[0], None, [], None)
        elem = path + 'cmd/##/'
        self.add(elem, 0, 7, None, [], None)
        self.add(elem + 'op/', 6, 7, None, [], None)
        for d in names:
            self.run(self.sections['VmdbSchema_Decl%sCommands' % d], elem + 'op/', [7])
        self.add(elem + 'cookie/', 2, 7, '-1', [], None)
        self.call('VmdbSchema_DeclOpStatus', elem, [7])
        self.add(path + 'fields/', 0, level[0], None, [], None)
        for d in names:
            node = path + 'fields/' + d + '/'
            self.add(node, 0, level[0], None, [], None)
            self.run(self.sections['VmdbSchema_Decl%sFields' % d], node, [level[0]])
            for extra in SETTLED.get(d, []):
                self.add(node + extra + '/', 1, level[0], None, [], None)

    def reqval(self, path, level):
        level[0] = 7
        self.add(path + 'req/', 0, 7, None, [], None)
        elem = path + 'req/#/'
        self.add(elem, 0, 7, None, [], None)
        src = path + 'val/'
        for p in sorted(k for k in list(self.nodes) if k.startswith(src)):
            n = self.nodes[p]
            flags = 7 if n['flags'] & 1 else 6
            self.add(elem + 'val/' + p[len(src):], n['kind'], flags, n['default'],
                     n['values'], n['target'])
        self.run(self.sections['VmdbSchema_DeclProgress'], elem, [7])
        self.add(path + 'new/', 5, 7, None, [], '../req/#')

    def run(self, entries, path, level):
        """level: a one-element list, the flags of the level (shared with
        the builders called at it)."""
        for text, children in entries:
            # Declared at once or when first seen, the nodes are the same.
            m = re.match(r'^nodes of `(\w+)`(, when first seen)?$', text)
            if m:
                self.call(m.group(1), path, level)
                continue
            m = re.match(r'^level flags (\d)$', text)
            if m:
                level[0] = int(m.group(1))
                continue
            m = re.match(r'^move "([^"]+)"$', text)
            if m:
                path = resolve(path, m.group(1))
                continue
            m = re.match(r'^(bools|strings|ints)(?:, default "([^"]*)")?: (.*)$', text)
            if m:
                kind = {'bools': 3, 'strings': 1, 'ints': 2}[m.group(1)]
                for name in re.findall(r'`([^`]+)`', m.group(3)):
                    self.add(path + name + '/', kind, level[0], m.group(2), [], None)
                continue
            name, kind, dflt, values, target, mark = leaf(text)
            flags = level[0] if mark is None else mark
            node = path + name + '/'
            if target is not None and target.startswith('/'):
                target = relative(target, node)
            self.add(node, KIND[kind], flags, dflt, values, target)
            if children:
                self.run(children, node, [flags])

    def vm(self):
        level = [1]
        self.run(self.sections['VmdbSchemaDeclAccess'], '/', level)
        self.add('/vm/', 0, 1, None, [], None)
        self.add('/vm/#/', 0, 1, None, [], None)
        self.run(self.sections['VmdbSchemaDeclVMElement'], '/vm/#/', [1])
        return self.nodes


def relative(target, node):
    """An absolute target as seen from the node, without a final "/"."""
    t = [p for p in target.split('/') if p]
    n = [p for p in node.split('/') if p]
    common = 0
    while common < len(t) and common < len(n) and t[common] == n[common]:
        common += 1
    return '/'.join(['..'] * (len(n) - common) + t[common:])


def main():
    sections = lists(sys.argv[1])
    sections.update(lists(sys.argv[2]))
    expected = Expander(sections).vm()
    if len(sys.argv) == 3:
        for p in expected:
            print(json.dumps(expected[p]))
        return 0
    actual = {}
    for line in open(sys.argv[3]):
        n = json.loads(line)
        actual[n['path']] = n
    faults = []
    for p in expected:
        if p not in actual:
            faults.append('missing: ' + p)
            continue
        for key in ('kind', 'flags', 'default', 'target', 'values'):
            if expected[p][key] != actual[p][key]:
                faults.append('%s: %s %r, expected %r' %
                              (p, key, actual[p][key], expected[p][key]))
    for p in actual:
        if p not in expected:
            faults.append('not expected: ' + p)
    for f in faults[:50]:
        print(f)
    print('%d nodes expected, %d declared, %d faults' % (len(expected), len(actual), len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
