#!/usr/bin/env python3
"""Generates the property-definition tables of the Tarn API.

Usage: genTarnProperties.py <properties.txt> <output directory>
       genTarnProperties.py --rows <properties.txt>

Writes tarnPropertyTables.cc (one array of CastwellPropertyDefinition
records per table, each ended by a record of id 0, and the NULL-ended list of
all tables) and tarnProperties.h (the TARN_PROPERTY_* ids, the table
declarations and counts).  Refuses a file whose tables or rows do not add up,
an id defined with two types, an id twice in one table (but for the two known
repeats), and a VMDB row without its readPath.
"""
import os
import re
import sys

TABLES = 49
ROWS = 679
# Repeats the tables are known to hold: (table symbol, id).
ALLOWED_REPEATS = {('vm', 209), ('device62', 1000)}

TYPES = {'int': 1, 'string': 2, 'bool': 3, 'handle': 4, 'int64': 5, 'blob': 6, 'pointer': 7}
STORAGES = {'xml': 1, 'vmdb': 2, 'hook': 4, 'none': 8, 'cache': 16}
VM_READ_PREFIX = 'tqx/cfgState/val/'
VM_WRITE_PREFIX = 'in/val/'


class Fault(Exception):
    pass


def parse_name(text, where):
    text = text.strip()
    if text == '(no name)':
        return ''
    if not re.fullmatch(r'[A-Z0-9_]+', text):
        raise Fault('%s: bad name "%s"' % (where, text))
    return text


def parse_path(text):
    text = text.strip()
    if text == '(one blank)':
        return ' '
    return text or None


def row(table, pid, name, ptype, storage, flags, read, write, where):
    if ptype not in TYPES:
        raise Fault('%s: unknown type "%s"' % (where, ptype))
    if storage not in STORAGES:
        raise Fault('%s: unknown storage "%s"' % (where, storage))
    table['rows'].append({'id': int(pid), 'name': name, 'type': TYPES[ptype],
                          'storage': STORAGES[storage], 'flags': int(flags),
                          'read': read, 'write': write, 'where': where})


def parse(path):
    tables = []
    constants = []
    table = None
    group = None
    for number, line in enumerate(open(path, encoding='utf-8'), 1):
        where = '%s:%d' % (os.path.basename(path), number)
        line = line.rstrip('\n')
        if not line.strip() or line.startswith('#'):
            continue
        m = re.fullmatch(r'table (\d+) (\w+): (.*), (\d+) rows', line)
        if m:
            table = {'number': int(m.group(1)), 'symbol': m.group(2), 'what': m.group(3),
                     'declared': int(m.group(4)), 'rows': [], 'where': where}
            if table['number'] != len(tables) + 1:
                raise Fault('%s: table %d out of order' % (where, table['number']))
            tables.append(table)
            group = None
            continue
        m = re.fullmatch(r'constant (\d+) ([A-Z0-9_]+)', line)
        if m:
            constants.append((m.group(2), int(m.group(1)), where))
            continue
        if table is None:
            raise Fault('%s: row before the first table' % where)
        if line.startswith('|'):
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            if len(cells) != 7:
                raise Fault('%s: %d cells, not 7' % (where, len(cells)))
            pid, name, ptype, storage, flags, read, write = cells
            read, write = parse_path(read), parse_path(write)
            if read is not None and read.startswith('S = '):
                suffix = read[4:]
                read = VM_READ_PREFIX + suffix
                if write != 'in/val/S':
                    raise Fault('%s: an "S =" row needs the writePath in/val/S' % where)
                write = VM_WRITE_PREFIX + suffix
            elif write == 'in/val/S':
                raise Fault('%s: in/val/S without an "S =" readPath' % where)
            row(table, pid, parse_name(name, where), ptype, storage, flags, read, write, where)
            continue
        m = re.fullmatch(r'grouped: (\w+), flags (\d+)', line)
        if m:
            group = (m.group(1), m.group(2))
            continue
        m = re.fullmatch(r'cpuid: (\w+), (\w+), flags (\d+); .*; levels ([\d ]+); '
                         r'registers ([a-z ]+); name (\S+); S = (\S+)', line)
        if m:
            ptype, storage, flags = m.group(1), m.group(2), m.group(3)
            levels = m.group(4).split()
            registers = m.group(5).split()
            for amd in (False, True):
                for r, register in enumerate(registers):
                    for lv, level in enumerate(levels):
                        pid = 153 + 5 * r + lv + (20 if amd else 0)
                        name = (m.group(6).replace('<level>', level)
                                .replace('<REGISTER>', register.upper())
                                .replace('<_AMD>', '_AMD' if amd else ''))
                        suffix = (m.group(7).replace('<level>', level)
                                  .replace('<register>', register)
                                  .replace('<_amd>', '_amd' if amd else ''))
                        row(table, pid, name, ptype, storage, flags, VM_READ_PREFIX + suffix,
                            VM_WRITE_PREFIX + suffix, where)
            continue
        m = re.fullmatch(r'- other rows: (.*)\.', line)
        if m:
            for item in m.group(1).split('; '):
                mi = re.fullmatch(r'(\d+) (\(no name\)|[A-Z0-9_]+) \((\w+), (\w+), flags (\d+)'
                                  r'(?:, readPath (?:"([^"]*)"|(\(one blank\))))?\)', item)
                if not mi:
                    raise Fault('%s: bad row "%s"' % (where, item))
                read = mi.group(6) if mi.group(6) is not None else parse_path(mi.group(7) or '')
                row(table, mi.group(1), parse_name(mi.group(2), where), mi.group(3), mi.group(4),
                    mi.group(5), read, None, where)
            continue
        m = re.fullmatch(r'- guest capabilities \((\w+), (\w+), flags (\d+)\): (.*)\.', line)
        m2 = re.fullmatch(r'- (\w+): (.*)\.', line)
        if m or m2:
            if m:
                ptype, storage, flags, items = m.groups()
            else:
                if group is None:
                    raise Fault('%s: a grouped list outside "grouped:"' % where)
                ptype, items = m2.groups()
                storage, flags = group
            for item in items.split('; '):
                mi = re.fullmatch(r'(\d+) (\(no name\)|[A-Z0-9_]+)(?: \[flags (\d+)\])?', item)
                if not mi:
                    raise Fault('%s: bad item "%s"' % (where, item))
                row(table, mi.group(1), parse_name(mi.group(2), where), ptype, storage,
                    mi.group(3) or flags, None, None, where)
            continue
        raise Fault('%s: cannot read "%s"' % (where, line))
    return tables, constants


def check(tables):
    if len(tables) != TABLES:
        raise Fault('%d tables, not %d' % (len(tables), TABLES))
    total = 0
    types = {}
    for table in tables:
        if len(table['rows']) != table['declared']:
            raise Fault('%s: table %d has %d rows, not %d' % (
                table['where'], table['number'], len(table['rows']), table['declared']))
        total += len(table['rows'])
        seen = set()
        for r in table['rows']:
            if r['id'] <= 0:
                raise Fault('%s: id %d' % (r['where'], r['id']))
            if r['id'] in seen and (table['symbol'], r['id']) not in ALLOWED_REPEATS:
                raise Fault('%s: id %d twice in table %d' % (r['where'], r['id'],
                                                             table['number']))
            seen.add(r['id'])
            if r['id'] in types and types[r['id']][0] != r['type']:
                raise Fault('%s: id %d has type %d here and %d at %s' % (
                    r['where'], r['id'], r['type'], types[r['id']][0], types[r['id']][1]))
            types.setdefault(r['id'], (r['type'], r['where']))
            if r['storage'] == STORAGES['vmdb'] and not r['read']:
                raise Fault('%s: VMDB row %d without a readPath' % (r['where'], r['id']))
    if total != ROWS:
        raise Fault('%d rows, not %d' % (total, ROWS))


def constants_of(tables, extra):
    ids = {}
    for table in tables:
        for r in table['rows']:
            name = r['name']
            if name.startswith('TARN_PROPERTY_'):
                name = name[len('TARN_PROPERTY_'):]
            if name:
                if name in ids and ids[name][0] != r['id']:
                    raise Fault('%s: %s is %d here and %d at %s' % (
                        r['where'], name, r['id'], ids[name][0], ids[name][1]))
                ids.setdefault(name, (r['id'], r['where']))
    for name, pid, where in extra:
        if name in ids and ids[name][0] != pid:
            raise Fault('%s: %s is %d here and %d at %s' % (where, name, pid, ids[name][0],
                                                            ids[name][1]))
        ids.setdefault(name, (pid, where))
    return sorted(ids.items(), key=lambda kv: (kv[1][0], kv[0]))


def c_string(text):
    if text is None:
        return 'NULL'
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def array_name(table):
    s = table['symbol']
    return 'castwell' + s[0].upper() + s[1:] + 'Properties'


def write_if_changed(path, text):
    if os.path.exists(path) and open(path, encoding='utf-8').read() == text:
        return
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def dump_rows(path):
    """Every row in list order, tab-separated, for the tests."""
    tables, _ = parse(path)
    check(tables)
    for table in tables:
        for r in table['rows']:
            print('\t'.join([str(table['number']), str(r['id']), str(r['type']),
                             str(r['storage']), str(r['flags']),
                             '-' if r['read'] is None else r['read'],
                             '-' if r['write'] is None else r['write'], r['name']]))
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--rows':
        try:
            return dump_rows(sys.argv[2])
        except Fault as fault:
            sys.stderr.write('genTarnProperties.py: %s\n' % fault)
            return 1
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        tables, extra = parse(sys.argv[1])
        check(tables)
        names = constants_of(tables, extra)
    except Fault as fault:
        sys.stderr.write('genTarnProperties.py: %s\n' % fault)
        return 1
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)

    h = ['/* Generated by genTarnProperties.py from tables/properties.txt. */',
         '#ifndef CASTWELL_TARNPROPERTIES_H', '#define CASTWELL_TARNPROPERTIES_H', '',
         '#define CASTWELL_PROPERTY_TABLE_COUNT %d' % TABLES,
         '#define CASTWELL_PROPERTY_ROW_COUNT %d' % ROWS, '',
         '/* Property ids. */']
    for name, (pid, _) in names:
        h.append('#define TARN_PROPERTY_%s %d' % (name, pid))
    h += ['', '#ifdef __cplusplus', 'extern "C" {', '#endif', '',
          'struct CastwellPropertyDefinition;', '']
    for table in tables:
        h.append('/* %d: %s. */' % (table['number'], table['what']))
        h.append('extern const struct CastwellPropertyDefinition %s[%d];' % (
            array_name(table), len(table['rows']) + 1))
    h += ['', '/* The %d tables in search order, then NULL. */' % TABLES,
          'extern const struct CastwellPropertyDefinition *const '
          'castwellAllPropertyTables[%d];' % (TABLES + 1),
          '', '#ifdef __cplusplus', '}', '#endif', '', '#endif', '']

    c = ['/* Generated by genTarnProperties.py from tables/properties.txt. */',
         '#include <stddef.h>', '', '#include "tarn/handles/tarnProperty.h"', '',
         'extern "C" {', '']
    for table in tables:
        c.append('/* %d: %s. */' % (table['number'], table['what']))
        c.append('const CastwellPropertyDefinition %s[%d] = {' % (array_name(table),
                                                                 len(table['rows']) + 1))
        for r in table['rows']:
            c.append('   {%d, %d, %d, %d, %s, %s, %s},' % (
                r['id'], r['type'], r['storage'], r['flags'], c_string(r['read']),
                c_string(r['write']), c_string(r['name'])))
        c.append('   {0, 0, 0, 0, NULL, NULL, NULL},')
        c.append('};')
        c.append('')
    c.append('const CastwellPropertyDefinition *const castwellAllPropertyTables[%d] = {' %
             (TABLES + 1))
    for table in tables:
        c.append('   %s,' % array_name(table))
    c += ['   NULL,', '};', '', '}', '']
    write_if_changed(os.path.join(out, 'tarnProperties.h'), '\n'.join(h))
    write_if_changed(os.path.join(out, 'tarnPropertyTables.cc'), '\n'.join(c))
    return 0


if __name__ == '__main__':
    sys.exit(main())
