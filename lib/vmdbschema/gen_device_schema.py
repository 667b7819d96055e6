#!/usr/bin/env python3
"""Turns the Zestro object model (lib/zestro/schema, read by
gen_zestro_schema.py's parser) into the device schemas of the VM tree: one
source file per device with its commands function and its fields function,
straight-line declaration steps that pass the literal file
"build/build/zestro/release/zestro-vmdb-source/<Device>_schema" and, as
their line, the line of the unit file that holds the node's message.

    gen_device_schema.py <schema directory> <source directory> <header>

writes <source directory>/<Device>_schema.cc for every device and <header>
(the 140 functions and the device list in declaration order).

Rules: a string is a string node; an integer an int, default "-1"; a double
an int, default "0"; a bool a bool, default "0"; bytes a base64 node; a
structure a plain node holding its members; a repeated field "<name>/#/val";
a repeated `ZestroTransportStatus.MsgList` named `msgList` the nodes of
VmdbSchema_DeclMsgList.  Each request `<Device>_<Method>` is a command node
holding `in` with its parameters; a device without requests declares the
placeholder `_empty`.  The fields start with `_attached`.

The table [vmdb] of side.toml adds what the data cannot say (tree-only
commands, orders, the device list with its counts).  Refused (exit status
1, one line per fault): a device, a count or an order other than that
table's, an unknown type, a repeated parameter or sibling, a field named
`_attached` (it comes first, from the generator).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'zestro'))
import gen_zestro_schema as zs  # noqa: E402

FILE = 'build/build/zestro/release/zestro-vmdb-source/%s_schema'
MSGLIST = 'ZestroTransportStatus.MsgList'
INTS = ('int32', 'int64', 'uint32', 'uint64', 'sint32', 'sint64')


class Fault(Exception):
    pass


def message_lines(schema_dir, unit):
    """The line of every message of a unit file."""
    lines = {}
    path = os.path.join(schema_dir, unit + '.txt')
    with open(path, encoding='utf-8') as f:
        for no, raw in enumerate(f, 1):
            m = zs.LINE.fullmatch(raw.rstrip('\n'))
            if m:
                lines[m.group(1)] = no
    return lines


class Device:
    def __init__(self, name):
        self.name = name
        self.out = []
        self.names = [[]]     # the siblings declared at each open level

    def step(self, text):
        self.out.append('   ' + text)

    def node(self, name, kind, dflt, line):
        if name in self.names[-1]:
            raise Fault('%s: "%s" twice below one parent' % (self.name, name))
        self.names[-1].append(name)
        d = 'nullptr' if dflt is None else '"%s"' % dflt
        self.step('VmdbDecl_Node(ctx, "%s", %s, %s, kFile, %d);' % (name, kind, d, line))

    def push(self, line):
        self.names.append([])
        self.step('VmdbDecl_Push(ctx, kFile, %d);' % line)

    def pop(self, line):
        self.names.pop()
        self.step('VmdbDecl_Pop(ctx, kFile, %d);' % line)


def scalar(type_):
    if type_ == 'string':
        return 'VMDB_KIND_STRING', None
    if type_ in INTS:
        return 'VMDB_KIND_INT', '-1'
    if type_ == 'double':
        return 'VMDB_KIND_INT', '0'
    if type_ == 'bool':
        return 'VMDB_KIND_BOOL', '0'
    if type_ == 'bytes':
        return 'VMDB_KIND_BASE64', None
    return None


def members(dev, msg, messages, lines, depth=0):
    if depth > 32:
        raise Fault('%s: structures nest too deep at %s' % (dev.name, msg.name))
    line = lines[msg.name]
    for f in msg.fields:
        if f.type == MSGLIST:
            if f.label != 'repeated' or f.name != 'msgList':
                raise Fault('%s.%s: a message list is the repeated field msgList' %
                            (msg.name, f.name))
            if 'msgList' in dev.names[-1]:
                raise Fault('%s: "msgList" twice below one parent' % dev.name)
            dev.names[-1].append('msgList')
            dev.step('VmdbSchema_DeclMsgList(ctx);')
            continue
        s = scalar(f.type)
        if s is None and f.type not in messages:
            raise Fault('%s.%s: unknown type %s' % (msg.name, f.name, f.type))
        if f.label == 'repeated':
            dev.node(f.name, 'VMDB_KIND_NODE', None, line)
            dev.push(line)
            dev.node('#', 'VMDB_KIND_NODE', None, line)
            dev.push(line)
            value(dev, 'val', f.type, s, messages, lines, line, depth)
            dev.pop(line)
            dev.pop(line)
        else:
            value(dev, f.name, f.type, s, messages, lines, line, depth)


def value(dev, name, type_, s, messages, lines, line, depth):
    if s is not None:
        dev.node(name, s[0], s[1], line)
        return
    dev.node(name, 'VMDB_KIND_NODE', None, line)
    dev.push(line)
    members(dev, messages[type_], messages, lines, depth + 1)
    dev.pop(line)


def commands(dev, unit, side, lines):
    """The commands of a device: [(name, message or None)] in tree order."""
    out = [(m.name, m) for m in unit.messages if m.name.startswith(unit.name + '_')]
    for full in side.get('treeOnly', []):
        if full.split('_', 1)[0] == unit.name:
            out.append((full, None))
    for moved, after in side.get('after', []):
        if moved.split('_', 1)[0] != unit.name:
            continue
        names = [n for n, _ in out]
        if moved not in names or after not in names:
            raise Fault('side.toml: [vmdb] after: %s or %s is no command of %s' %
                        (moved, after, unit.name))
        item = out.pop(names.index(moved))
        names.remove(moved)
        out.insert(names.index(after) + 1, item)
    return out


def device(unit, side, messages, lines, expect):
    dev = Device(unit.name)
    field_line = lines[unit.name]
    cmds = commands(dev, unit, side, lines)
    if not cmds:
        dev.node('_empty', 'VMDB_KIND_NODE', None, field_line)
    for name, msg in cmds:
        line = lines[name] if msg is not None else field_line
        dev.node(name, 'VMDB_KIND_NODE', None, line)
        dev.push(line)
        dev.node('in', 'VMDB_KIND_NODE', None, line)
        dev.push(line)
        if msg is not None:
            members(dev, msg, messages, lines)
        dev.pop(line)
        dev.pop(line)
    if len(cmds) != expect[0]:
        raise Fault('%s: %d commands, the device list says %d' %
                    (unit.name, len(cmds), expect[0]))
    cmd_steps = dev.out
    dev.out, dev.names = [], [[]]
    top = unit.messages[0]
    if any(f.name == '_attached' for f in top.fields):
        raise Fault('%s: a field named _attached; _attached comes first' % unit.name)
    dev.node('_attached', 'VMDB_KIND_BOOL', '0', field_line)
    members(dev, top, messages, lines)
    if len(dev.names[0]) != expect[1]:
        raise Fault('%s: %d top-level field nodes, the device list says %d' %
                    (unit.name, len(dev.names[0]), expect[1]))
    return cmd_steps, dev.out


def source(name, cmd_steps, field_steps):
    out = ['/* Generated by gen_device_schema.py from lib/zestro/schema/%s.txt: '
           'do not edit. */' % name,
           '#include "vmdbschema/vmdbSchema.h"', '#include "vmdbschema/deviceSchemas.h"', '',
           'namespace {', '', 'const char kFile[] = "%s";' % (FILE % name), '',
           '}  // namespace', '', 'extern "C" {', '',
           'int VmdbSchema_Decl%sCommands(VmdbDeclCtx *ctx)' % name, '{']
    out += cmd_steps
    out += ['   return ctx->status;', '}', '',
            'int VmdbSchema_Decl%sFields(VmdbDeclCtx *ctx)' % name, '{']
    out += field_steps
    out += ['   return ctx->status;', '}', '', '}  // extern "C"', '']
    return '\n'.join(out)


def header(names):
    out = ['/* Generated by gen_device_schema.py from lib/zestro/schema: do not edit. */',
           '#ifndef VMDBSCHEMA_DEVICESCHEMAS_H', '#define VMDBSCHEMA_DEVICESCHEMAS_H', '',
           '#include "vmdb/vmdb.h"', '', '#ifdef __cplusplus', 'extern "C" {', '#endif', '']
    for n in names:
        out.append('int VmdbSchema_Decl%sCommands(VmdbDeclCtx *ctx);' % n)
        out.append('int VmdbSchema_Decl%sFields(VmdbDeclCtx *ctx);' % n)
    out += ['', '#ifdef __cplusplus', '}', '#endif', '',
            '/* The devices in declaration order: X(name). */',
            '#define VMDBSCHEMA_DEVICES(X) \\']
    out += ['   X(%s) \\' % n for n in names]
    out += ['', '#endif', '']
    return '\n'.join(out)


def write(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path + '.tmp', 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


def main(argv):
    if len(argv) != 4:
        raise SystemExit('usage: gen_device_schema.py <schema directory> <source directory> '
                         '<header>')
    schema_dir, outdir, hdr = argv[1:]
    try:
        units, side = zs.load(schema_dir)
        messages, _ = zs.check_types(units)
    except zs.SchemaError as e:
        raise SystemExit(str(e))
    vmdb = side.get('vmdb', {})
    table = vmdb.get('devices', [])
    faults = []
    objects = {n: u for n, u in units.items() if n != zs.TRANSPORT}
    names = [row[0] for row in table]
    if len(set(names)) != len(names):
        faults.append('side.toml: [vmdb] devices: a device twice')
    if sorted(names) != sorted(objects):
        faults.append('side.toml: [vmdb] devices %s differ from the schema\'s objects' %
                      sorted(set(names) ^ set(objects)))
    for full in vmdb.get('treeOnly', []):
        if full.split('_', 1)[0] not in objects or full in messages:
            faults.append('side.toml: [vmdb] treeOnly: %s names no new command of a device' %
                          full)
    if faults:
        raise SystemExit('\n'.join(faults))
    sources = {}
    lines = {}
    for u in units:
        lines.update(message_lines(schema_dir, u))
    for row in table:
        name = row[0]
        try:
            unit = objects[name]
            cmd_steps, field_steps = device(unit, vmdb, messages, lines, (row[1], row[2]))
            sources[name] = source(name, cmd_steps, field_steps)
        except Fault as e:
            faults.append(str(e))
    if faults:
        raise SystemExit('\n'.join(faults))
    os.makedirs(outdir, exist_ok=True)
    os.makedirs(os.path.dirname(hdr), exist_ok=True)
    for name, text in sources.items():
        write(os.path.join(outdir, name + '_schema.cc'), text)
    write(hdr, header(names))


if __name__ == '__main__':
    main(sys.argv)
