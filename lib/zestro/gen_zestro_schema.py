#!/usr/bin/env python3
"""Turns the Zestro schema data into the message code, the field records and
the method registry.

usage: gen_zestro_schema.py SCHEMA_DIR OFFLINE_API_DEF PROTOC_C OUTPUT_DIR

SCHEMA_DIR holds one <Unit>.txt per unit (the bullet lines of the unit as
listed, one message or enumeration a line) and side.toml.  The generator
writes proto/<Unit>.proto, runs protoc-c over them, then writes
zestroFields.h, zestroFields.c (records, destroy and member freeing, layout
checks) and zestroRegistry.c (interface, method and type tables).  The
offline entry points' data (offlineApi.def) gives the offline methods and
their enumerated inputs; the generator checks it against the schema and
refuses anything that disagrees, is out of order, repeated, unknown, or
counts other than expected.  gen_device_glue.py reads the methods and their
VM states through device_methods().
"""

import os
import re
import subprocess
import sys
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'zestroOffline'))
import gen_offline_api as api  # noqa: E402

TRANSPORT = 'ZestroTransportStatus'
HANDOFF = 'ZestroTransportHandoff'
SCALARS = ('bool', 'int32', 'int64', 'double', 'string', 'bytes',
           'uint64', 'uint32', 'sint32', 'sint64')
LABELS = ('required', 'optional', 'repeated')
EITHER, POWERED_OFF, RUNNING = 'either', 'poweredoff', 'running'

# What the data must add up to.
EXPECT = {
    'units': 71, 'messages': 561, 'top': 483, 'enums': 97, 'objects': 70,
    'nested': 75, 'requests': 411, 'fieldlessRequests': 41, 'fieldlessObjects': 4,
    'methods': 582, 'both': 290, 'onlineOnly': 121, 'offlineOnly': 171, 'types': 496,
    'keys': 30,
}
SHAPES = {
    'field': {('required', 'bool'): 160, ('required', 'int32'): 107,
              ('optional', 'string'): 85, ('repeated', 'message'): 44,
              ('required', 'message'): 28, ('required', 'int64'): 19,
              ('repeated', 'string'): 9, ('required', 'bytes'): 7,
              ('repeated', 'int64'): 3, ('repeated', 'int32'): 1, ('required', 'double'): 1},
    'nested': {('required', 'int32'): 142, ('optional', 'string'): 134,
               ('required', 'bool'): 108, ('required', 'int64'): 31,
               ('required', 'double'): 20, ('required', 'message'): 9,
               ('required', 'bytes'): 7, ('repeated', 'string'): 6,
               ('repeated', 'message'): 5, ('repeated', 'int32'): 1},
    'request': {('optional', 'string'): 340, ('required', 'int32'): 192,
                ('required', 'bool'): 130, ('required', 'bytes'): 54,
                ('required', 'int64'): 30, ('required', 'double'): 21},
}

KIND = {'int32': 0, 'int64': 1, 'bool': 2, 'double': 3, 'string': 4, 'bytes': 5,
        'msglist': 6, 'enum': 7, 'record': 8, 'array': 9}
CTYPE = {'bool': 'bool', 'int32': 'int32_t', 'int64': 'int64_t', 'double': 'double'}


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, number, name, label, type_):
        self.number, self.name, self.label, self.type = number, name, label, type_

    @property
    def shape(self):
        return (self.label, self.type if self.type in SCALARS else 'message')


class Message:
    def __init__(self, name, fields):
        self.name, self.fields = name, fields

    @property
    def cname(self):
        return self.name.replace('.', '_')


class Enum:
    def __init__(self, name, values):
        self.name, self.values = name, values


class Unit:
    def __init__(self, name):
        self.name = name
        self.enums, self.messages = [], []


LINE = re.compile(r'- `([A-Za-z0-9_.]+)`: (.*)\.$')
VALUE = re.compile(r'(\d+) `([A-Z0-9_]+)`$')
FIELD = re.compile(r'(\d+) `([A-Za-z0-9_]+)` (required|optional|repeated) (\w+|`[A-Za-z0-9_.]+`)$')


def parse_unit(path, name):
    unit = Unit(name)
    last = None
    for number, raw in enumerate(open(path, encoding='utf-8'), 1):
        where = '%s:%d' % (path, number)
        line = raw.rstrip('\n')
        m = LINE.fullmatch(line)
        if not m:
            raise SchemaError('%s: cannot read "%s"' % (where, line))
        full, body = m.groups()
        if full != name and not full.startswith(name + '.') and \
           not full.startswith(name + '_') and not (name == TRANSPORT and full == HANDOFF):
            raise SchemaError('%s: %s is not of unit %s' % (where, full, name))
        is_enum = re.match(r'\d+ `[A-Z0-9_]+`(, |$)', body) is not None
        parts = body.split(', ') if is_enum else body.split('; ')
        if is_enum:
            values = []
            for i, p in enumerate(parts):
                v = VALUE.fullmatch(p)
                if not v or int(v.group(1)) != i:
                    raise SchemaError('%s: values run from 0 in steps of 1' % where)
                values.append(v.group(2))
            if unit.messages:
                raise SchemaError('%s: enumerations come first' % where)
            unit.enums.append(Enum(full, values))
            continue
        fields = []
        if body != 'no fields':
            for p in parts:
                f = FIELD.fullmatch(p)
                if not f:
                    raise SchemaError('%s: bad field "%s"' % (where, p))
                number_, fname, label, type_ = f.groups()
                fields.append(Field(int(number_), fname, label, type_.strip('`')))
        numbers = [f.number for f in fields]
        if numbers != sorted(set(numbers)) or len({f.name for f in fields}) != len(fields):
            raise SchemaError('%s: fields out of number order or repeated' % where)
        unit.messages.append(Message(full, fields))
        last = full
    names = [e.name for e in unit.enums]
    if names != sorted(names) or len(set(names)) != len(names):
        raise SchemaError('%s: enumerations out of order or repeated' % path)
    if not unit.messages or unit.messages[0].name != name:
        raise SchemaError('%s: the field message comes first' % path)
    nested = [m.name for m in unit.messages if '.' in m.name]
    requests = [m.name for m in unit.messages if '_' in m.name or m.name == HANDOFF]
    if nested != sorted(nested) or requests != sorted(requests, key=str.encode) or \
       [m.name for m in unit.messages] != [name] + nested + requests or \
       len(set(nested + requests)) != len(nested + requests):
        raise SchemaError('%s: messages out of order or repeated (last %s)' % (path, last))
    return unit


def load(schema_dir):
    units = {}
    for fname in sorted(os.listdir(schema_dir)):
        if fname.endswith('.txt'):
            name = fname[:-4]
            units[name] = parse_unit(os.path.join(schema_dir, fname), name)
    side = tomllib.load(open(os.path.join(schema_dir, 'side.toml'), 'rb'))
    return units, side


def check_types(units):
    messages = {m.name: m for u in units.values() for m in u.messages}
    enums = {e.name: e for u in units.values() for e in u.enums}
    for u in units.values():
        for m in u.messages:
            for f in m.fields:
                if f.type in SCALARS:
                    continue
                if f.type not in messages and f.type not in enums:
                    raise SchemaError('%s.%s: unknown type %s' % (m.name, f.name, f.type))
                if f.type in enums and u.name != TRANSPORT:
                    raise SchemaError('%s.%s: only the transport has enum fields' %
                                      (m.name, f.name))
    return messages, enums


def count(units):
    objects = [u for u in units.values() if u.name != TRANSPORT]
    kinds = {'field': [], 'nested': [], 'request': []}
    for u in objects:
        for m in u.messages:
            kinds['field' if m.name == u.name else 'nested' if '.' in m.name
                  else 'request'].append(m)
    allm = [m for u in units.values() for m in u.messages]
    got = {
        'units': len(units), 'messages': len(allm),
        'top': sum('.' not in m.name for m in allm),
        'enums': sum(len(u.enums) for u in units.values()),
        'objects': len(objects), 'nested': len(kinds['nested']),
        'requests': len(kinds['request']),
        'fieldlessRequests': sum(not m.fields for m in kinds['request']),
        'fieldlessObjects': sum(not m.fields for m in kinds['field']),
    }
    for key, value in got.items():
        if value != EXPECT[key]:
            raise SchemaError('%s: %d, expected %d' % (key, value, EXPECT[key]))
    for kind, expected in SHAPES.items():
        shapes = {}
        for m in kinds[kind]:
            for f in m.fields:
                shapes[f.shape] = shapes.get(f.shape, 0) + 1
        if shapes != expected:
            raise SchemaError('%s fields: %s, expected %s' % (kind, shapes, expected))
    return objects


# ---- .proto units ----

def proto_unit(unit, units):
    out = ['// Generated by gen_zestro_schema.py from %s.txt.' % unit.name,
           'syntax = "proto2";', '']
    imports = sorted({f.type.split('.')[0] for m in unit.messages for f in m.fields
                      if f.type not in SCALARS and f.type.split('.')[0] != unit.name})
    for i in imports:
        out.append('import "%s.proto";' % i)
    if imports:
        out.append('')

    def field_line(f, indent):
        type_ = f.type if f.type in SCALARS else '.' + f.type
        return '%s%s %s %s = %d;' % (indent, f.label, type_, f.name, f.number)

    def emit(name, indent):
        short = name.rsplit('.', 1)[-1]
        out.append('%smessage %s {' % (indent, short))
        for e in unit.enums:
            if e.name.rsplit('.', 1)[0] == name:
                out.append('%s  enum %s {' % (indent, e.name.rsplit('.', 1)[1]))
                for i, v in enumerate(e.values):
                    out.append('%s    %s = %d;' % (indent, v, i))
                out.append('%s  }' % indent)
        for m in unit.messages:
            if m.name.rsplit('.', 1)[0] == name and '.' in m.name:
                emit(m.name, indent + '  ')
        msg = next(m for m in unit.messages if m.name == name)
        for f in msg.fields:
            out.append(field_line(f, indent + '  '))
        out.append('%s}' % indent)

    emit(unit.name, '')
    for m in unit.messages:
        if '.' not in m.name and m.name != unit.name:
            out.append('message %s {' % m.name)
            for f in m.fields:
                out.append(field_line(f, '  '))
            out.append('}')
    return '\n'.join(out) + '\n'


# ---- methods ----

def method_table(objects, side, off_objects):
    offline = {(o.name, m.name): m for o in off_objects for m in o.methods}
    names = {u.name for u in objects}
    for o in off_objects:
        if o.name not in names:
            raise SchemaError('offlineApi.def: object %s is not in the schema' % o.name)
    special = {}
    for flags, methods in side['flags'].items():
        for full in methods:
            if full in special:
                raise SchemaError('side.toml: %s has two flag rows' % full)
            special[full] = int(flags, 16)
    online_enums = {full: dict(inputs) for full, inputs in side.get('onlineEnums', {}).items()}
    table = {}
    for u in objects:
        methods = {}
        for msg in u.messages:
            if '_' not in msg.name:
                continue
            mname = msg.name.split('_', 1)[1]
            params = []
            enums = {}
            if (u.name, mname) in offline:
                enums = {p.name: p for p in offline[(u.name, mname)].params}
            named = online_enums.pop('%s.%s' % (u.name, mname), {})
            if named and (u.name, mname) in offline:
                raise SchemaError('side.toml: %s.%s takes its enumerations from offlineApi.def'
                                  % (u.name, mname))
            for pname, ename in named.items():
                e = next((e for e in u.enums if e.name == '%s.%s' % (u.name, ename)), None)
                f = next((f for f in msg.fields if f.name == pname), None)
                if e is None or f is None or f.type != 'int32':
                    raise SchemaError('side.toml: %s.%s %s = %s names no int32 input and '
                                      'enumeration' % (u.name, mname, pname, ename))
                enums[pname] = api.Param(pname, 'enum', ename, len(e.values))
            for f in msg.fields:
                p = enums.get(f.name)
                if p is not None and p.kind == 'enum' and f.type == 'int32':
                    params.append((f.name, 'enum', '%s.%s' % (u.name, p.enum), p.count))
                else:
                    params.append((f.name, f.type, None, 0))
            methods[mname] = [0x02, params, msg]
        for (obj, mname), m in offline.items():
            if obj != u.name:
                continue
            params = [(p.name, {'blob': 'bytes'}.get(p.kind, p.kind),
                       '%s.%s' % (obj, p.enum) if p.kind == 'enum' else None, p.count)
                      for p in m.params]
            if mname in methods:
                req = methods[mname][1]
                if [(n, 'int32' if k == 'enum' else k) for n, k, _, _ in params] != \
                   [(n, 'int32' if k == 'enum' else k) for n, k, _, _ in req]:
                    raise SchemaError('%s.%s: offline parameters %s differ from request %s' %
                                      (obj, mname, params, req))
                methods[mname][0] |= 0x01
                methods[mname][1] = params
            else:
                methods[mname] = [0x01, params, None]
        for mname, m in methods.items():
            full = '%s.%s' % (u.name, mname)
            if full in special:
                if special[full] & 0x03 != m[0]:
                    raise SchemaError('side.toml: %s flags 0x%02x, entry points 0x%02x' %
                                      (full, special[full], m[0]))
                m[0] = special.pop(full)
        table[u.name] = sorted(methods.items(), key=lambda kv: kv[0].encode())
    if special or online_enums:
        raise SchemaError('side.toml: unknown methods %s' % sorted(list(special) +
                                                                   list(online_enums)))
    allm = [m for ms in table.values() for _, m in ms]
    got = {'methods': len(allm), 'both': sum(m[0] & 3 == 3 for m in allm),
           'onlineOnly': sum(m[0] & 3 == 2 for m in allm),
           'offlineOnly': sum(m[0] & 3 == 1 for m in allm)}
    for key, value in got.items():
        if value != EXPECT[key]:
            raise SchemaError('%s methods: %d, expected %d' % (key, value, EXPECT[key]))
    return table


def vm_states(table, side):
    """The VM state of every method the device commands reach: (object, method)
    to (state, inputs as api.Params).  One with an offline entry point works
    either way where it has a request and only powered off where it has none;
    the remote-only ones are side.toml's vmState.running."""
    states = {}
    for obj, methods in table.items():
        for mname, (flags, params, _) in methods:
            if flags & 0x01:
                states[(obj, mname)] = (POWERED_OFF if flags & 0x03 == 0x01 else EITHER, None)
    running = side.get('vmState', {}).get('running', [])
    if running != sorted(running, key=str.encode) or len(set(running)) != len(running):
        raise SchemaError('side.toml: vmState.running out of byte order or repeated')
    for full in running:
        obj, _, mname = full.partition('.')
        entry = next((m for n, m in table.get(obj, []) if n == mname), None)
        if entry is None:
            raise SchemaError('side.toml: vmState.running names %s, which is no method' % full)
        if entry[0] & 0x01:
            raise SchemaError('side.toml: vmState.running names %s, which has an offline '
                              'entry point' % full)
        states[(obj, mname)] = (RUNNING, [
            api.Param(n, 'blob' if kind == 'bytes' else kind,
                      enum.split('.', 1)[1] if enum else None, count_)
            for n, kind, enum, count_ in entry[1]])
    return states


def check_fieldless(off_objects, plans):
    """offlineApi.def's nofields marks the objects whose shared record is empty."""
    shared = {p.obj.name: p.shared for p in plans}
    for o in off_objects:
        if o.fieldless != (not shared[o.name]):
            raise SchemaError('offlineApi.def: %s %s nofields, but its shared record has %s' %
                              (o.name, 'is marked' if o.fieldless else 'is not marked',
                               'members' if shared[o.name] else 'none'))


def device_methods(schema_dir, offline_def):
    """The offline objects of offlineApi.def and the VM states of vm_states(),
    both checked against the schema."""
    units, side = load(schema_dir)
    check_types(units)
    objects = count(units)
    off_objects = api.parse(offline_def)
    table = method_table(objects, side, off_objects)
    check_fieldless(off_objects, record_plans(objects, side))
    return off_objects, vm_states(table, side)


# ---- records ----

class RecordPlan:
    def __init__(self, obj, shared, client):
        self.obj, self.shared, self.client = obj, shared, client


def record_plans(objects, side):
    plans = []
    online = side['records']['onlineOnly']
    no_shared = set(side['records']['noShared'])
    for u in objects:
        fields = u.messages[0].fields
        names = [f.name for f in fields]
        if u.name in no_shared:
            shared = []
        else:
            only = online.get(u.name, {'members': [], 'reordered': False})
            for n in only['members']:
                if n not in names:
                    raise SchemaError('side.toml: %s has no field %s' % (u.name, n))
            if [n for n in names if n in only['members']] != only['members']:
                raise SchemaError('side.toml: %s online-only members out of order' % u.name)
            shared = [f for f in fields if f.name not in only['members']]
        rest = [f for f in fields if f not in shared]
        client = shared + rest
        reordered = client != fields
        if u.name in online and online[u.name]['reordered'] != reordered:
            raise SchemaError('side.toml: %s reordered is %s' % (u.name, reordered))
        plans.append(RecordPlan(u, shared, client))
    return plans


def member_decls(fields, messages):
    out = []
    for f in fields:
        if f.type == TRANSPORT + '.MsgList':
            out.append('   MsgList *%s;' % f.name)
        elif f.label == 'repeated':
            if f.type == 'string':
                out.append('   char **%s;' % f.name)
            elif f.type in CTYPE:
                out.append('   %s *%s;' % (CTYPE[f.type], f.name))
            else:
                out.append('   %s *%s;' % (messages[f.type].cname, f.name))
            out.append('   uint64_t %sCount;' % f.name)
        elif f.type == 'string':
            out.append('   char *%s;' % f.name)
        elif f.type == 'bytes':
            out.append('   uint8_t *%s;' % f.name)
            out.append('   uint64_t %sLength;' % f.name)
        elif f.type in CTYPE:
            out.append('   %s %s;' % (CTYPE[f.type], f.name))
        else:
            out.append('   %s %s;' % (messages[f.type].cname, f.name))
    return out


def owns(fields, messages):
    for f in fields:
        if f.label == 'repeated' or f.type in ('string', 'bytes'):
            return True
        if f.type in messages and owns(messages[f.type].fields, messages):
            return True
    return False


def free_body(fields, messages, ref):
    out = []
    for f in fields:
        member = '%s%s' % (ref, f.name)
        if f.type == TRANSPORT + '.MsgList':
            out.append('   MsgList_Free(%s);' % member)
        elif f.label == 'repeated':
            if f.type == 'string':
                out.append('   for (uint64_t i = 0; i < %sCount; i++) {' % member)
                out.append('      free(%s[i]);' % member)
                out.append('   }')
            elif f.type in messages and owns(messages[f.type].fields, messages):
                out.append('   for (uint64_t i = 0; i < %sCount; i++) {' % member)
                out.append('      ZestroFieldsFreeMembers_%s(&%s[i]);' %
                           (messages[f.type].cname, member))
                out.append('   }')
            out.append('   free(%s);' % member)
        elif f.type in ('string', 'bytes'):
            out.append('   free(%s);' % member)
        elif f.type in messages and owns(messages[f.type].fields, messages):
            out.append('   ZestroFieldsFreeMembers_%s(&%s);' % (messages[f.type].cname, member))
    return out


def nested_order(objects, messages):
    """Nested records, each after the records it embeds."""
    done, order = set(), []

    def visit(name):
        if name in done:
            return
        done.add(name)
        for f in messages[name].fields:
            if f.type in messages and f.type.split('.')[0] != TRANSPORT:
                visit(f.type)
        order.append(messages[name])

    for u in objects:
        for m in u.messages:
            if '.' in m.name:
                visit(m.name)
    return order


def gen_fields_header(plans, objects, messages):
    out = ['/* Generated by gen_zestro_schema.py from the Zestro schema data. */',
           '#ifndef ZESTRO_ZESTROFIELDS_H', '#define ZESTRO_ZESTROFIELDS_H', '',
           '#include <stdbool.h>', '#include <stdint.h>', '',
           '#include "text/msgList.h"', '',
           '#ifdef __cplusplus', 'extern "C" {', '#endif', '',
           '/* The first member of every record: frees the record it is in. */',
           'typedef void (*ZestroFieldsDestroyFn)(void *record);', '']
    for m in nested_order(objects, messages):
        out.append('typedef struct %s {' % m.cname)
        out.extend(member_decls(m.fields, messages) or ['   char unused_;'])
        out.append('} %s;' % m.cname)
        out.append('')
    for p in plans:
        for cname, fields in (('%sFieldsShared' % p.obj.name, p.shared),
                              ('ZestroClientFields%s' % p.obj.name, p.client)):
            out.append('typedef struct %s {' % cname)
            out.append('   ZestroFieldsDestroyFn destroy;')
            out.extend(member_decls(fields, messages))
            out.append('} %s;' % cname)
            out.append('')
    for m in nested_order(objects, messages):
        out.append('void ZestroFieldsFreeMembers_%s(%s *record);' % (m.cname, m.cname))
    for p in plans:
        for cname in ('%sFieldsShared' % p.obj.name, 'ZestroClientFields%s' % p.obj.name):
            out.append('void ZestroFieldsFreeMembers_%s(%s *record);' % (cname, cname))
        out.append('void ZestroClientFields%s_Destroy(void *record);' % p.obj.name)
    out += ['', '#ifdef __cplusplus', '}', '#endif', '', '#endif', '']
    return '\n'.join(out)


def gen_fields_source(plans, objects, messages):
    out = ['/* Generated by gen_zestro_schema.py from the Zestro schema data. */',
           '#include <stddef.h>', '#include <stdlib.h>', '',
           '#include "zestro/zestroFields.h"', '']
    for m in nested_order(objects, messages):
        out.append('void\nZestroFieldsFreeMembers_%s(%s *record)\n{' % (m.cname, m.cname))
        out.extend(free_body(m.fields, messages, 'record->') or ['   (void)record;'])
        out.append('}\n')
    for p in plans:
        for cname, fields in (('%sFieldsShared' % p.obj.name, p.shared),
                              ('ZestroClientFields%s' % p.obj.name, p.client)):
            out.append('void\nZestroFieldsFreeMembers_%s(%s *record)\n{' % (cname, cname))
            out.extend(free_body(fields, messages, 'record->') or ['   (void)record;'])
            out.append('}\n')
        out.append('void\nZestroClientFields%s_Destroy(void *record)\n{' % p.obj.name)
        out.append('   if (record == NULL) {\n      return;\n   }')
        out.append('   ZestroFieldsFreeMembers_ZestroClientFields%s((ZestroClientFields%s *)record);'
                   % (p.obj.name, p.obj.name))
        out.append('   free(record);\n}\n')
    # The client record starts with the shared one, member for member.
    for p in plans:
        shared, client = '%sFieldsShared' % p.obj.name, 'ZestroClientFields%s' % p.obj.name
        members = ['destroy']
        for f in p.shared:
            members.append(f.name)
            if f.label == 'repeated' and f.type != TRANSPORT + '.MsgList':
                members.append(f.name + 'Count')
            elif f.type == 'bytes':
                members.append(f.name + 'Length')
        for name in members:
            out.append('_Static_assert(offsetof(%s, %s) == offsetof(%s, %s), "%s.%s");' %
                       (shared, name, client, name, p.obj.name, name))
            out.append('_Static_assert(__builtin_types_compatible_p(__typeof__(((%s *)0)->%s), '
                       '__typeof__(((%s *)0)->%s)), "%s.%s");' %
                       (shared, name, client, name, p.obj.name, name))
        if not p.shared:
            out.append('_Static_assert(sizeof(%s) == sizeof(ZestroFieldsDestroyFn), "%s");' %
                       (shared, p.obj.name))
        if not p.client:
            out.append('_Static_assert(sizeof(%s) == sizeof(ZestroFieldsDestroyFn), "%s");' %
                       (client, p.obj.name))
    return '\n'.join(out) + '\n'


# ---- registry ----

def c_str(s):
    return '"%s"' % s if s is not None else 'NULL'


def gen_registry(objects, messages, enums, table, plans, side):
    keys = dict(side['keys'])
    types = []          # (symbol, kind, details symbol or None)
    index = {}

    where = {}

    def add(key, kind, details):
        # By value where a type is embedded, by address where one is pointed at.
        index[key] = '{%d, %s}' % (kind, details or 'NULL')
        where[key] = '&zestroTypes[%d]' % len(types)
        types.append((kind, details))

    out = ['/* Generated by gen_zestro_schema.py from the Zestro schema data. */',
           '#include <stddef.h>', '', '#include "zestro/zestroRegistry.h"', '']
    # Enumerations.
    obj_enums = [e for u in objects for e in u.enums]
    for i, e in enumerate(obj_enums):
        obj, name = e.name.split('.', 1)
        out.append('static const char *const zestroEnumNames%d[] = {%s};' %
                   (i, ', '.join(c_str(v) for v in e.values)))
        out.append('static const ZestroEnumDesc zestroEnum%d = {"%s", "%s", %d, zestroEnumNames%d};'
                   % (i, obj, name, len(e.values), i))
    nested = [m for u in objects for m in u.messages if '.' in m.name]
    records = [(m.name, m.fields) for m in nested]
    for p in plans:
        records.append(('%s.%sFieldsShared' % (p.obj.name, p.obj.name), p.shared))
        records.append(('%s.ZestroClientFields%s' % (p.obj.name, p.obj.name), p.client))

    # The type table: basic kinds, arrays of them, enumerations, nested records,
    # the other arrays, the field records.
    for k in ('int32', 'int64', 'bool', 'double', 'string', 'bytes', 'msglist'):
        add(k, KIND[k], None)
    for k in ('int32', 'int64', 'bool', 'double', 'string', 'bytes', 'msglist'):
        add('array ' + k, 9, where[k])
    for i, e in enumerate(obj_enums):
        add('enum ' + e.name, 7, '&zestroEnum%d' % i)
    for i, (name, _) in enumerate(records[:len(nested)]):
        add(name, 8, '&zestroRecord%d' % i)
    for e in obj_enums:
        add('array enum ' + e.name, 9, where['enum ' + e.name])
    for m in nested:
        add('array ' + m.name, 9, where[m.name])
    for i, (name, _) in enumerate(records[len(nested):]):
        add(name, 8, '&zestroRecord%d' % (i + len(nested)))
    if len(types) != EXPECT['types']:
        raise SchemaError('types: %d, expected %d' % (len(types), EXPECT['types']))

    def type_of(f):
        if f.type == TRANSPORT + '.MsgList':
            return index['msglist']
        if f.label == 'repeated':
            return index['array ' + f.type]
        return index[f.type]

    out.append('extern const ZestroTypeDesc zestroTypes[%d];' % len(types))
    for i in range(len(records)):
        out.append('static const ZestroRecordDesc zestroRecord%d;' % i)
    for i, (name, fields) in enumerate(records):
        obj, rec = name.split('.', 1)
        key = keys.pop(name, None)
        if key is not None and key not in [f.name for f in fields]:
            raise SchemaError('side.toml: %s has no key field %s' % (name, key))
        out.append('static const ZestroParamDesc zestroRecordFields%d[] = {%s};' %
                   (i, ', '.join('{"%s", %s}' % (f.name, type_of(f)) for f in fields)
                    or '{NULL, {0, NULL}}'))
        out.append('static const ZestroRecordDesc zestroRecord%d = {"%s", "%s", %s, %d, '
                   'zestroRecordFields%d};' % (i, obj, rec, c_str(key), len(fields), i))
    if keys:
        raise SchemaError('side.toml: unknown key records %s' % sorted(keys))
    out.append('const ZestroTypeDesc zestroTypes[%d] = {' % len(types))
    for kind, details in types:
        out.append('   {%d, %s},' % (kind, details or 'NULL'))
    out.append('};')
    out.append('')

    # Methods.
    for u in objects:
        for mname, (flags, params, _) in table[u.name]:
            sym = '%s_%s' % (u.name, mname)
            plist = []
            for pname, kind, enum, count_ in params:
                if kind == 'enum':
                    e = enums.get(enum)
                    if e is None:
                        raise SchemaError('%s: unknown enumeration %s' % (sym, enum))
                    if len(e.values) != count_:
                        raise SchemaError('%s: %s has %d values, not %d' %
                                          (sym, enum, len(e.values), count_))
                    plist.append('{"%s", %s}' % (pname, index['enum ' + enum]))
                else:
                    plist.append('{"%s", %s}' % (pname, index[kind]))
            if plist:
                out.append('static const ZestroParamDesc zestroParams_%s[] = {%s};' %
                           (sym, ', '.join(plist)))
            out.append('static const ZestroMethodDesc zestroMethod_%s = {"%s", 0x%02x, %d, %s};' %
                       (sym, mname, flags, len(params),
                        'zestroParams_%s' % sym if plist else 'NULL'))
        out.append('static const char *const zestroMethodNames_%s[] = {%s};' %
                   (u.name, ', '.join('"%s"' % n for n, _ in table[u.name]) or 'NULL'))
        out.append('static const ZestroMethodDesc *const zestroMethods_%s[] = {%s};' %
                   (u.name, ', '.join('&zestroMethod_%s_%s' % (u.name, n)
                                      for n, _ in table[u.name]) or 'NULL'))
    out.append('')
    ifaces = sorted(objects, key=lambda u: u.name.encode())
    out.append('const ZestroInterfaceDesc zestroInterfaces[%d] = {' % len(ifaces))
    for u in ifaces:
        out.append('   {"%s", %s, %s, %d, zestroMethods_%s},' %
                   (u.name, where['%s.%sFieldsShared' % (u.name, u.name)],
                    where['%s.ZestroClientFields%s' % (u.name, u.name)],
                    len(table[u.name]), u.name))
    out.append('};')
    out.append('const uint32_t zestroInterfaceCount = %d;' % len(ifaces))
    # The method names again, one array per interface, for the look-up to
    # search without going through each descriptor.
    out.append('const char *const *const zestroMethodNames[%d] = {%s};' %
               (len(ifaces), ', '.join('zestroMethodNames_%s' % u.name for u in ifaces)))
    out.append('const uint32_t zestroTypeCount = %d;' % len(types))
    return filled_on_first_use(out)


def split_top(init):
    """The elements of a brace initializer's outer level."""
    assert init[0] == '{' and init[-1] == '}', init
    parts, depth, start, quoted = [], 0, 1, False
    for i, ch in enumerate(init[1:-1], 1):
        if quoted:
            if ch == '"' and init[i - 1] != '\\':
                quoted = False
        elif ch == '"':
            quoted = True
        elif ch == '{':
            depth += 1
        elif ch == '}':
            depth -= 1
        elif ch == ',' and depth == 0:
            parts.append(init[start:i].strip())
            start = i + 1
    parts.append(init[start:-1].strip())
    return [p for p in parts if p]


DECLARATION = re.compile(r'^(static )?(const char \*const \*const|const char \*const|'
                         r'const ZestroMethodDesc \*const|const Zestro\w+) (\w+)(\[\d*\])? = '
                         r'(\{.*\});$', re.S)


def filled_on_first_use(lines):
    """
    The registry's tables as zero storage and a function that fills them.
    Tables of pointers as constant data would be relocated, page by page,
    when the library loads, in every program whether it reads them or not;
    stores in code cost nothing until the first look-up runs them.
    """
    statements, current = [], ''
    for line in lines:
        current = current + ' ' + line.strip() if current else line
        if current.startswith(('/*', '#')) or not current or current.endswith(';'):
            statements.append(current)
            current = ''
    assert not current, current
    out, fills = [], []
    for st in statements:
        if st.startswith('extern ') or re.match(r'^static const ZestroRecordDesc \w+;$', st):
            continue    # the storage below is declared before every use
        m = DECLARATION.match(st)
        if m is None:
            out.append(st)
            continue
        static, ctype, name, array, init = m.groups()
        storage = ctype[:-len('const')] if ctype.endswith(' *const') else ctype
        if not storage.endswith('*'):
            storage = storage[len('const '):]
        element = ctype.replace(' *const', ' *')
        if array:
            items = split_top(init)
            out.append('%s%s%s%s[%d];' % (static or '', storage, '' if storage.endswith('*') else ' ',
                                         name, len(items)))
            for i, item in enumerate(items):
                value = '(%s)%s' % (element, item) if item.startswith('{') else item
                fills.append('   %s[%d] = %s;' % (name, i, value))
        else:
            out.append('%s%s %s;' % (static or '', storage, name))
            fills.append('   %s = (%s)%s;' % (name, element, init))
    # Functions of a few hundred stores each keep the compiler's time linear.
    chunk = 400
    parts = [fills[i:i + chunk] for i in range(0, len(fills), chunk)]
    out.append('')
    for i, part in enumerate(parts):
        out.append('static void FillPart%d(void)\n{' % i)
        out.extend(part)
        out.append('}')
        out.append('')
    out.append('/* Once, before the first look-up (zestroRegistry.cc). */')
    out.append('void ZestroRegistry_FillTables(void)\n{')
    out.extend('   FillPart%d();' % i for i in range(len(parts)))
    out.append('}')
    return '\n'.join(out) + '\n'


def gen_schema_header(units):
    return ('/* Generated by gen_zestro_schema.py: the message code of every unit. */\n'
            '#ifndef ZESTRO_ZESTROSCHEMA_H\n#define ZESTRO_ZESTROSCHEMA_H\n\n' +
            ''.join('#include "zestro/proto/%s.pb-c.h"\n' % u for u in units) +
            '\n#ifdef __cplusplus\nextern "C" {\n#endif\n\n'
            '/* Every message and enumeration descriptor of the units, unit by unit. */\n'
            'extern const ProtobufCMessageDescriptor *const ZestroSchemaMessages[];\n'
            'extern const uint32_t ZestroSchemaMessageCount;\n'
            'extern const ProtobufCEnumDescriptor *const ZestroSchemaEnums[];\n'
            'extern const uint32_t ZestroSchemaEnumCount;\n'
            '\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n')


def gen_descriptor_tables(units, proto_dir):
    """The descriptors protoc-c declared, read back from its headers."""
    messages, enums = [], []
    for u in units:
        text = open(os.path.join(proto_dir, u + '.pb-c.h'), encoding='utf-8').read()
        messages += re.findall(r'extern const ProtobufCMessageDescriptor\s+(\w+);', text)
        enums += re.findall(r'extern const ProtobufCEnumDescriptor\s+(\w+);', text)
    if len(messages) != EXPECT['messages'] or len(enums) != EXPECT['enums']:
        raise SchemaError('protoc-c declared %d messages and %d enumerations' %
                          (len(messages), len(enums)))
    return ('/* Generated by gen_zestro_schema.py. */\n#include "zestro/zestroSchema.h"\n\n'
            'const ProtobufCMessageDescriptor *const ZestroSchemaMessages[] = {\n' +
            ''.join('   &%s,\n' % m for m in messages) + '};\n'
            'const uint32_t ZestroSchemaMessageCount = %d;\n' % len(messages) +
            'const ProtobufCEnumDescriptor *const ZestroSchemaEnums[] = {\n' +
            ''.join('   &%s,\n' % e for e in enums) + '};\n'
            'const uint32_t ZestroSchemaEnumCount = %d;\n' % len(enums))


def write(path, text):
    try:
        if open(path, encoding='utf-8').read() == text:
            return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    schema_dir, offline_def, protoc_c, out_dir = argv[1:]
    try:
        units, side = load(schema_dir)
        messages, enums = check_types(units)
        objects = count(units)
        off_objects = api.parse(offline_def)
        table = method_table(objects, side, off_objects)
        vm_states(table, side)
        plans = record_plans(objects, side)
        check_fieldless(off_objects, plans)
        proto_dir = os.path.join(out_dir, 'proto')
        os.makedirs(proto_dir, exist_ok=True)
        for u in units.values():
            write(os.path.join(proto_dir, u.name + '.proto'), proto_unit(u, units))
        registry = gen_registry(objects, messages, enums, table, plans, side)
        subprocess.run([protoc_c, '--proto_path=' + proto_dir, '--c_out=' + proto_dir] +
                       [u + '.proto' for u in units], check=True, cwd=proto_dir)
        write(os.path.join(out_dir, 'zestroFields.h'), gen_fields_header(plans, objects, messages))
        write(os.path.join(out_dir, 'zestroFields.c'), gen_fields_source(plans, objects, messages))
        write(os.path.join(out_dir, 'zestroRegistryTables.c'), registry)
        write(os.path.join(out_dir, 'zestroSchema.h'), gen_schema_header(units))
        write(os.path.join(out_dir, 'zestroSchemaTables.c'),
              gen_descriptor_tables(units, proto_dir))
    except (SchemaError, api.DefError) as e:
        sys.stderr.write('gen_zestro_schema.py: %s\n' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
