#!/usr/bin/env python3
"""Turns the VM tree's node lists (vmTree.txt) into straight-line declaration
steps: one C++ function per section, one VmdbDecl_Node call per node line,
with the data file's line numbers as the steps' lines.

    gen_vm_schema.py <vmTree.txt> <output directory> [<stem> <known>...]

writes <output directory>/vmTreeSteps.cc and vmTreeSteps.h, or <stem>.cc and
<stem>.h for another data file; each <known> is a data file whose sections,
or the name of a function written by hand, that "nodes of" may call.  The notation is
described at the top of vmTree.txt.  Refused (exit status 1, one line per
fault): an unknown kind, a default its kind refuses, a list whose
indentation does not nest (or that nests below a line that is not a node), a
repeated sibling, a "nodes of" name that is neither a section nor one of the
hand-written builders, a "nodes of" declared when first seen that has a
sibling, bad flags.
"""
import os
import re
import sys

# Builders written by hand (vmdbSchema.cc, vmSchema.cc).
HAND_WRITTEN = {'VmdbSchema_DeclReqVal', 'VmdbSchema_DeclDevices'}

KINDS = {'node': 'VMDB_KIND_NODE', 'string': 'VMDB_KIND_STRING', 'int': 'VMDB_KIND_INT',
         'bool': 'VMDB_KIND_BOOL', 'enum': 'VMDB_KIND_ENUM', 'xref': 'VMDB_KIND_XREF',
         'oneof': 'VMDB_KIND_ONEOF', 'base64': 'VMDB_KIND_BASE64'}
RUN_KINDS = {'bools': 'bool', 'strings': 'string', 'ints': 'int'}
INT_RE = re.compile(r'^\s*[+-]?[0-9]+')
BASE64_RE = re.compile(r'^[A-Za-z0-9+/=]*$')
NAME_RE = re.compile(r'^[A-Za-z0-9_#]+$')


class Fault(Exception):
    pass


class Item:
    """One list line: a node, a call, a flags change of the level or a move."""

    def __init__(self, line, what):
        self.line = line
        self.what = what          # 'node', 'call', 'level', 'move'
        self.name = None
        self.kind = None
        self.values = None
        self.target = None
        self.dflt = None
        self.flags = None         # a mark: the node (and its subtree) carries it
        self.arg = None
        self.lazy = False         # a call: its nodes declared when first seen
        self.children = []


def split_fields(text):
    """Splits at commas outside double quotes."""
    fields, cur, quoted = [], '', False
    for c in text:
        if c == '"':
            quoted = not quoted
        if c == ',' and not quoted:
            fields.append(cur.strip())
            cur = ''
        else:
            cur += c
    if quoted:
        raise Fault('unbalanced quotes')
    fields.append(cur.strip())
    return fields


def parse_kind(text):
    if text.startswith('enum '):
        values = [v.strip() for v in text[5:].split('|')]
        out = []
        for v in values:
            if len(v) < 2 or v[0] != '"' or v[-1] != '"':
                raise Fault('bad enum value %s' % v)
            out.append(v[1:-1])
        if len(set(out)) != len(out):
            raise Fault('repeated enum value')
        return 'enum', out, None
    if text.startswith('xref '):
        t = text[5:].strip()
        if len(t) < 2 or t[0] != '"' or t[-1] != '"':
            raise Fault('bad xref target %s' % t)
        return 'xref', None, t[1:-1]
    if text not in KINDS or text in ('enum', 'xref'):
        raise Fault('unknown kind "%s"' % text)
    return text, None, None


def parse_attrs(item, fields):
    for f in fields:
        m = re.match(r'^default "(.*)"$', f)
        if m:
            if item.dflt is not None:
                raise Fault('two defaults')
            item.dflt = m.group(1)
            continue
        m = re.match(r'^flags ([0-7])( from here down)?$', f)
        if m:
            if item.flags is not None:
                raise Fault('two flag marks')
            item.flags = int(m.group(1))
            continue
        raise Fault('unknown attribute "%s"' % f)


def check_default(item):
    k, d = item.kind, item.dflt
    if k in ('node', 'xref'):
        if d is not None:
            raise Fault('a %s takes no default' % k)
    elif k == 'int':
        if d is None or not INT_RE.match(d):
            raise Fault('int default %r is not a number' % d)
    elif k == 'bool':
        if d not in ('0', '1'):
            raise Fault('bool default %r is not "0" or "1"' % d)
    elif k == 'enum':
        if d is None or d not in item.values:
            raise Fault('enum default %r is not one of its values' % d)
    elif k == 'base64':
        if d is not None and not BASE64_RE.match(d):
            raise Fault('base64 default %r is not base64 text' % d)


def parse_line(line, body):
    """The items of one list line (a run line gives several)."""
    m = re.match(r'^`([^`]+)`: (.*)$', body)
    if m:
        item = Item(line, 'node')
        item.name = m.group(1)
        fields = split_fields(m.group(2))
        item.kind, item.values, item.target = parse_kind(fields[0])
        parse_attrs(item, fields[1:])
        if not NAME_RE.match(item.name):
            raise Fault('bad name "%s"' % item.name)
        check_default(item)
        return [item]
    m = re.match(r'^nodes of `([A-Za-z0-9_]+)`(, when first seen)?$', body)
    if m:
        item = Item(line, 'call')
        item.arg = m.group(1)
        item.lazy = m.group(2) is not None
        return [item]
    m = re.match(r'^level flags ([0-7])$', body)
    if m:
        item = Item(line, 'level')
        item.arg = int(m.group(1))
        return [item]
    m = re.match(r'^move "([^"]+)"$', body)
    if m:
        item = Item(line, 'move')
        item.arg = m.group(1)
        return [item]
    m = re.match(r'^(bools|strings|ints)(, [^:]*)?: (.*)$', body)
    if m:
        names = [n.strip() for n in m.group(3).split(',')]
        items = []
        for n in names:
            if len(n) < 3 or n[0] != '`' or n[-1] != '`':
                raise Fault('bad name in run: %s' % n)
            item = Item(line, 'node')
            item.name = n[1:-1]
            item.kind = RUN_KINDS[m.group(1)]
            parse_attrs(item, split_fields(m.group(2)[2:]) if m.group(2) else [])
            if not NAME_RE.match(item.name):
                raise Fault('bad name "%s"' % item.name)
            check_default(item)
            items.append(item)
        return items
    raise Fault('cannot read "%s"' % body)


def section_names(path):
    """The section names of a data file, without checking its lists."""
    names = set()
    with open(path) as f:
        for text in f.read().split('\n'):
            m = re.match(r'^\[([A-Za-z0-9_]+) ([A-Za-z0-9_]+)\]$', text)
            if m:
                names.add(m.group(1))
    return names


def read(path, known=frozenset()):
    """[(name, source, [Item])] in file order."""
    sections = []
    cur = None
    stack = []   # (indent level, item) of the open nodes
    faults = []
    with open(path) as f:
        lines = f.read().split('\n')
    for no, text in enumerate(lines, 1):
        try:
            if text.strip() == '' or text.startswith('#'):
                continue
            m = re.match(r'^\[([A-Za-z0-9_]+) ([A-Za-z0-9_]+)\]$', text)
            if m:
                cur = (m.group(1), m.group(2), [])
                if any(s[0] == cur[0] for s in sections):
                    raise Fault('section %s twice' % cur[0])
                sections.append(cur)
                stack = []
                continue
            if cur is None:
                raise Fault('a list line before the first section')
            m = re.match(r'^( *)- (.*)$', text)
            if not m or len(m.group(1)) % 2:
                raise Fault('not a list line: %r' % text)
            level = len(m.group(1)) // 2
            if level > len(stack):
                raise Fault('unbalanced list: indented below no node')
            del stack[level:]
            parent = stack[-1].children if stack else cur[2]
            if level > 0 and stack[-1].what != 'node':
                raise Fault('unbalanced list: nested below a line that is not a node')
            items = parse_line(no, m.group(2))
            for it in items:
                if it.what == 'node' and any(c.what == 'node' and c.name == it.name
                                             for c in parent):
                    raise Fault('"%s" twice below one parent' % it.name)
                parent.append(it)
            if len(items) == 1 and items[0].what == 'node' and m.group(2).startswith('`'):
                stack.append(items[0])
            else:
                stack.append(Item(no, 'leafrun'))   # nothing may nest below
        except Fault as e:
            faults.append('%s:%d: %s' % (path, no, e))
    names = {s[0] for s in sections} | HAND_WRITTEN | set(known)

    def check(items):
        for it in items:
            if it.what == 'call' and it.arg not in names:
                faults.append('%s:%d: nodes of unknown "%s"' % (path, it.line, it.arg))
            if it.what == 'call' and it.lazy and len(items) != 1:
                # What the builder does to its level (its flags, the last
                # name) would reach a sibling only when declared at once.
                faults.append('%s:%d: nodes of "%s" when first seen, beside other lines' %
                              (path, it.line, it.arg))
            if it.what == 'node':
                if it.kind == 'oneof' and it.dflt is not None and \
                   it.dflt not in [c.name for c in it.children if c.what == 'node']:
                    faults.append('%s:%d: oneof default "%s" names no child' %
                                  (path, it.line, it.dflt))
                check(it.children)
    for s in sections:
        check(s[2])
    if faults:
        raise SystemExit('\n'.join(faults))
    return sections


def c_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def xref_name(it):
    """The step that declares the cross reference of line it.line."""
    return 'XrefAtLine%d' % it.line


def lazy_name(builder):
    """The step that hands builder to VmdbDecl_Lazy, for a list's entry."""
    return 'WhenFirstSeen_' + builder


class Emitter:
    def __init__(self):
        self.enums = {}
        self.lazy = set()         # builders a list declares when first seen
        self.xrefs = []           # (source, item): cross references in lists
        self.out = []

    def enum_name(self, values):
        key = tuple(values)
        if key not in self.enums:
            self.enums[key] = 'kEnum%d' % len(self.enums)
        return self.enums[key]

    def items(self, items, ind):
        for it in items:
            self.item(it, ind)

    def item(self, it, ind):
        p = ' ' * ind
        ln = it.line
        if it.what == 'call':
            if it.lazy:
                self.out.append('%sVmdbDecl_Lazy(ctx, %s);' % (p, it.arg))
            else:
                self.out.append('%s%s(ctx);' % (p, it.arg))
            return
        if it.what == 'level':
            self.out.append('%sctx->flags[ctx->depth] = %d;' % (p, it.arg))
            return
        if it.what == 'move':
            self.out.append('%sVmdbSchemaMove(ctx, %s, kFile, %d);' % (p, c_string(it.arg), ln))
            return
        if it.flags is not None:
            self.out.append('%s{' % p)
            self.out.append('%s   const uint32_t saved = ctx->flags[ctx->depth];' % p)
            self.out.append('%s   ctx->flags[ctx->depth] = %d;' % (p, it.flags))
            self.node(it, ind + 3)
            self.out.append('%s   ctx->flags[ctx->depth] = saved;' % p)
            self.out.append('%s}' % p)
        else:
            self.node(it, ind)

    def node(self, it, ind):
        p = ' ' * ind
        ln = it.line
        if it.kind == 'xref':
            self.out.append('%sVmdbSchemaXref(ctx, %s, %s, kFile, %d);' %
                            (p, c_string(it.name), c_string(it.target), ln))
        else:
            if it.kind == 'enum':
                kind = 'reinterpret_cast<uintptr_t>(%s)' % self.enum_name(it.values)
            else:
                kind = KINDS[it.kind]
            dflt = 'nullptr' if it.dflt is None else c_string(it.dflt)
            self.out.append('%sVmdbDecl_Node(ctx, %s, %s, %s, kFile, %d);' %
                            (p, c_string(it.name), kind, dflt, ln))
        if it.children:
            self.out.append('%sVmdbDecl_Push(ctx, kFile, %d);' % (p, ln))
            self.items(it.children, ind)
            self.out.append('%sVmdbDecl_Pop(ctx, kFile, %d);' % (p, ln))


def table_entries(items, depth, out):
    """The section's steps as declaration-list entries; False when one of
    them needs a step of its own (a move: it changes the path of the steps
    after it)."""
    for it in items:
        if it.what == 'move':
            return False
        if it.what == 'node' and it.kind == 'xref':
            if it.children:
                return False
            out.append((depth, 'xref', it))
        elif it.what == 'call':
            out.append((depth, 'call', it))
        elif it.what == 'level':
            out.append((depth, 'level', it))
        else:
            out.append((depth, 'node', it))
            if not table_entries(it.children, depth + 1, out):
                return False
    return True


def emit_table(em, items, source):
    """The body of a section that declares through one VmdbDecl_Nodes call,
    or None when it cannot."""
    entries = []
    if not table_entries(items, 0, entries) or not entries:
        return None
    # The list is written into zeroed storage by its first use, one store a
    # field, rather than initialised: a table of pointers would be relocated
    # (and its pages copied) at every start of every program, for the few
    # runs that declare it.
    rows = []
    for depth, what, it in entries:
        if what == 'xref':
            # A step of its own, called from its place in the list.
            em.xrefs.append((source, it))
            rows.append(('nullptr', '0', 'nullptr', 'nullptr', xref_name(it), it.line, depth, -1))
        elif what == 'call':
            call = it.arg
            if it.lazy:
                em.lazy.add(it.arg)
                call = lazy_name(it.arg)
            rows.append(('nullptr', '0', 'nullptr', 'nullptr', call, it.line, depth, -1))
        elif what == 'level':
            rows.append(('nullptr', '0', 'nullptr', 'nullptr', 'nullptr', it.line, depth,
                         it.arg))
        else:
            if it.kind == 'enum':
                kind, values = 'VMDB_KIND_ENUM', em.enum_name(it.values)
            else:
                kind, values = KINDS[it.kind], 'nullptr'
            dflt = 'nullptr' if it.dflt is None else c_string(it.dflt)
            flags = -1 if it.flags is None else it.flags
            rows.append((c_string(it.name), kind, values, dflt, 'nullptr', it.line, depth,
                         flags))
    out = ['   static const VmdbDeclEntry *const kList = [] {',
           '      static VmdbDeclEntry list[%d];' % len(rows)]
    fields = ('name', 'kind', 'values', 'dflt', 'call')
    for index, row in enumerate(rows):
        stores = ['list[%d].%s = %s;' % (index, field, value)
                  for field, value in zip(fields, row[:5]) if value not in ('nullptr', '0')]
        stores.append('list[%d].file = kFile;' % index)
        stores += ['list[%d].%s = %d;' % (index, field, value)
                   for field, value in zip(('line', 'depth', 'flags'), row[5:]) if value != 0]
        out.append('      ' + ' '.join(stores))
    out.append('      return list;')
    out.append('   }();')
    out.append('   return VmdbDecl_Nodes(ctx, kList, %d);' % len(rows))
    return out


def main():
    if len(sys.argv) < 3 or len(sys.argv) == 4:
        raise SystemExit('usage: gen_vm_schema.py <vmTree.txt> <output directory> '
                         '[<stem> <known>...]')
    data, outdir = sys.argv[1], sys.argv[2]
    stem = sys.argv[3] if len(sys.argv) > 3 else 'vmTreeSteps'
    known = set()
    hand = []
    for k in sys.argv[4:]:
        if k.endswith('.txt'):
            known |= section_names(k)
        else:
            known.add(k)
            hand.append(k)
    sections = read(data, known)
    guard = 'VMDBSCHEMA_%s_H' % stem.upper()
    origin = os.path.basename(data)
    em = Emitter()
    bodies = []
    # A section is one list of steps for VmdbDecl_Nodes, which declares its
    # nodes in one hold of the database; one with a move or a cross
    # reference keeps its steps as calls.
    for name, source, items in sections:
        table = emit_table(em, items, source)
        if table is not None:
            bodies.append((name, source, table, True))
            continue
        em.out = []
        em.items(items, 3)
        bodies.append((name, source, em.out, False))
    os.makedirs(outdir, exist_ok=True)
    header = ['/* Generated by gen_vm_schema.py from %s: do not edit. */' % origin,
              '#ifndef %s' % guard, '#define %s' % guard, '',
              '#include "vmdb/vmdb.h"', '', '#ifdef __cplusplus', 'extern "C" {', '#endif', '']
    for name, _, _ in sections:
        header.append('int %s(VmdbDeclCtx *ctx);' % name)
    header += ['', '#ifdef __cplusplus', '}', '#endif', '', '#endif', '']
    includes = ['#include "vmdbschema/vmTreeSteps.h"']
    if stem != 'vmTreeSteps':
        includes.append('#include "vmdbschema/%s.h"' % stem)
    src = ['/* Generated by gen_vm_schema.py from %s: do not edit. */' % origin,
           '#include <stdint.h>', '', '#include "vmdbschema/vmdbSchema.h"',
           '#include "vmdbschema/vmdbSchemaInt.h"'] + includes + ['',
           'namespace {', '']
    for values, name in em.enums.items():
        src.append('const char *const %s[] = {%s, nullptr};' %
                   (name, ', '.join(c_string(v) for v in values)))
    src += ['', '}  // namespace', '', 'extern "C" {', '']
    # Builders written by hand in the library that owns this data file.
    for name in hand:
        src.append('int %s(VmdbDeclCtx *ctx);' % name)
    if hand:
        src.append('')
    for source, it in em.xrefs:
        src += ['static int %s(VmdbDeclCtx *ctx)' % xref_name(it), '{']
        call = 'VmdbSchemaXref(ctx, %s, %s, "lib/vmdbschema/%s", %d)' % (
            c_string(it.name), c_string(it.target), source, it.line)
        if it.flags is None:
            src.append('   return %s;' % call)
        else:
            src += ['   const uint32_t saved = ctx->flags[ctx->depth];',
                    '   ctx->flags[ctx->depth] = %d;' % it.flags,
                    '   int ret = %s;' % call,
                    '   ctx->flags[ctx->depth] = saved;',
                    '   return ret;']
        src += ['}', '']
    for name in sorted(em.lazy):
        src += ['static int %s(VmdbDeclCtx *ctx)' % lazy_name(name), '{',
                '   return VmdbDecl_Lazy(ctx, %s);' % name, '}', '']
    for name, source, body, table in bodies:
        src.append('int %s(VmdbDeclCtx *ctx)' % name)
        src.append('{')
        src.append('   static const char kFile[] = "lib/vmdbschema/%s";' % source)
        src += body
        if not table:
            src.append('   return ctx->status;')
        src.append('}')
        src.append('')
    src += ['}  // extern "C"', '']
    for fname, lines in ((stem + '.h', header), (stem + '.cc', src)):
        path = os.path.join(outdir, fname)
        text = '\n'.join(lines)
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path + '.tmp', 'w') as f:
            f.write(text)
        os.replace(path + '.tmp', path)


if __name__ == '__main__':
    main()
