#!/usr/bin/python3
"""Generates the offline object model's code from offlineApi.def.

usage: gen_offline_api.py offlineApi.def OUTPUT_DIR

Writes, into OUTPUT_DIR:
  zestroOfflineApi.h           back-end table types, entry points (the field
                               records are the schema's, zestro/zestroFields.h)
  zestroOfflineEntries.cc      the method and query entry points
  zestroOfflineRecords.cc      destroy functions of the shared records
  zestroOfflineTables.cc       empty back-end tables and the sorted name table
  zestroOfflineApiTestTable.h  for the tests: every entry point with a caller

Every entry point is a one-line forward to the shared call sequence of
zestroOfflineCallInt.h; nothing here decides behaviour.  The input must be in
byte order (objects, and methods within an object) and free of duplicates, so
the tables come out sorted without the generator reordering anything.
"""

import os
import re
import sys

FLAG_OFFLINE = 0x01
FLAG_LONG = 0x04
FLAG_NO_MUTABLE = 0x20
FLAG_NO_WRITE = 0x40
FLAG_SELF_COMPLETE = 0x80

METHOD_FLAGS = {
    'long': FLAG_LONG,
    'nomutable': FLAG_NO_MUTABLE,
    'nowrite': FLAG_NO_WRITE,
    'selfcomplete': FLAG_SELF_COMPLETE,
}

# Parameter kinds of the registry and their C types.
PARAM_KINDS = {'int32': 0, 'int64': 1, 'bool': 2, 'double': 3, 'string': 4,
               'blob': 5, 'enum': 7}
PARAM_CTYPES = {'int32': 'int32_t', 'int64': 'int64_t', 'bool': 'bool',
                'double': 'double', 'string': 'const char *', 'blob': 'ZestroBlob',
                'enum': 'int32_t'}
# A value of each parameter type, for the test callers.
PARAM_SAMPLES = {'int32': '0', 'int64': '0', 'bool': 'false', 'double': '0.0',
                 'string': 'nullptr', 'blob': 'ZestroBlob{nullptr, 0}', 'enum': '0'}

IDENT = r'[A-Za-z_][A-Za-z0-9_]*'


class DefError(Exception):
    pass


class Param:
    def __init__(self, name, kind, enum=None, count=0):
        self.name, self.kind, self.enum, self.count = name, kind, enum, count


class Method:
    def __init__(self, obj, name, params, flags, empty):
        self.obj, self.name, self.params = obj, name, params
        self.flags, self.empty = flags, empty

    @property
    def long(self):
        return bool(self.flags & FLAG_LONG)

    @property
    def entry(self):
        return 'ZestroOffline_%s%s' % (self.obj.name, self.name)


class Record:
    """A field record by its C name; its members are the schema's."""

    def __init__(self, cname):
        self.cname = cname


class Object:
    def __init__(self, name, backend, fieldless):
        self.name, self.backend, self.fieldless = name, backend, fieldless
        self.methods = []
        self.record = Record('%sFieldsShared' % name)

    @property
    def query(self):
        return 'ZestroOffline_Query%s' % self.name


def parse_params(text, where):
    params = []
    if not text.strip():
        return params
    for part in text.split(','):
        words = part.split()
        if len(words) == 2 and words[1] in PARAM_KINDS and words[1] != 'enum':
            params.append(Param(words[0], words[1]))
        elif len(words) == 4 and words[1] == 'enum' and words[3].isdigit():
            count = int(words[3])
            if count < 1:
                raise DefError('%s: enumeration %s without values' % (where, words[2]))
            params.append(Param(words[0], 'enum', words[2], count))
        else:
            raise DefError('%s: bad parameter "%s"' % (where, part.strip()))
        if not re.fullmatch(IDENT, words[0]):
            raise DefError('%s: bad parameter name "%s"' % (where, words[0]))
    names = [p.name for p in params]
    if len(set(names)) != len(names):
        raise DefError('%s: repeated parameter name' % where)
    return params


def parse(path):
    objects = []
    current_obj = None      # the Object that method lines go to
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    for number, raw in enumerate(lines, 1):
        where = '%s:%d' % (path, number)
        line = raw.split('#', 1)[0].rstrip()
        if not line:
            continue
        words = line.split()
        if words[0] == 'object' and not raw[0].isspace():
            name = words[1] if len(words) > 1 else ''
            attrs = words[2:]
            if not re.fullmatch(IDENT, name) or set(attrs) - {'nobackend', 'nofields'}:
                raise DefError('%s: bad object line' % where)
            if objects and name.encode() <= objects[-1].name.encode():
                raise DefError('%s: object %s out of byte order' % (where, name))
            current_obj = Object(name, 'nobackend' not in attrs, 'nofields' in attrs)
            objects.append(current_obj)
        elif words[0] == 'method' and raw[0].isspace():
            if current_obj is None:
                raise DefError('%s: method outside an object' % where)
            m = re.fullmatch(r'\s+method (%s) \(([^)]*)\)((?: [a-z]+)*)' % IDENT, line)
            if not m:
                raise DefError('%s: bad method line' % where)
            flags, empty = FLAG_OFFLINE, False
            for word in m.group(3).split():
                if word == 'empty':
                    empty = True
                elif word in METHOD_FLAGS:
                    flags |= METHOD_FLAGS[word]
                else:
                    raise DefError('%s: unknown flag %s' % (where, word))
            if flags & FLAG_SELF_COMPLETE and not flags & FLAG_LONG:
                raise DefError('%s: only a long method completes itself' % where)
            methods = current_obj.methods
            name = m.group(1)
            if name == 'Query':
                raise DefError('%s: Query is the name of the query slot' % where)
            if methods and name.encode() <= methods[-1].name.encode():
                raise DefError('%s: method %s out of byte order' % (where, name))
            method = Method(current_obj, name, parse_params(m.group(2), where), flags,
                            empty or not current_obj.backend)
            methods.append(method)
        else:
            raise DefError('%s: cannot read "%s"' % (where, line.strip()))
    check_enums(objects)
    return objects


def check_enums(objects):
    """One enumeration name of one object has one value count."""
    for obj in objects:
        seen = {}
        for method in obj.methods:
            for p in method.params:
                if p.kind == 'enum' and seen.setdefault(p.enum, p.count) != p.count:
                    raise DefError('%s.%s: %d and %d values' % (obj.name, p.enum,
                                                               seen[p.enum], p.count))


# ---- C text helpers ----

def freer_name(record):
    return 'ZestroFieldsFreeMembers_%s' % record.cname


def impl_table_type(obj):
    return 'ZestroOfflineImpl%sTable' % obj.name


def impl_table(obj):
    return 'ZestroOfflineImpl%s' % obj.name


def destroy_name(obj):
    return 'ZestroOfflineDestroy%s' % obj.record.cname


def param_list(params):
    return ''.join(', %s%s%s' % (PARAM_CTYPES[p.kind],
                                 '' if PARAM_CTYPES[p.kind].endswith('*') else ' ', p.name)
                   for p in params)


def impl_signature(method, name):
    lead = 'ZestroOffline *handle'
    if method.long:
        lead += ', ZestroCompletionCb callback, void *clientData'
    return 'void (*%s)(%s, MsgList **messages%s)' % (name, lead, param_list(method.params))


def entry_prototype(method):
    return ('bool %s(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData%s)'
            % (method.entry, param_list(method.params)))


def query_prototype(obj):
    return ('void %s(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData, '
            '%s **out)' % (obj.query, obj.record.cname))


# ---- the files ----

BANNER = '/* Generated by gen_offline_api.py from offlineApi.def; do not edit. */\n'


def gen_header(objects):
    out = [BANNER, '''/*
 * The offline object model's entry points: per object its field record, its
 * query ZestroOffline_Query<Object> and one ZestroOffline_<Object><Method> per
 * offline method, and its back-end table ZestroOfflineImpl<Object>, which the
 * object's ZestroOfflineRegister<Object> fills once per process.  An empty
 * slot makes its entry point answer "Command not implemented.".
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEAPI_H
#define ZESTROOFFLINE_ZESTROOFFLINEAPI_H

#include <stdbool.h>
#include <stdint.h>

#include "text/msgList.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineCall.h"
#include "zestro/zestroFields.h"

#ifdef __cplusplus
extern "C" {
#endif
''']
    methods = [m for o in objects for m in o.methods]
    out.append('#define ZESTRO_OFFLINE_NUM_OBJECTS %d' % len(objects))
    out.append('#define ZESTRO_OFFLINE_NUM_METHODS %d' % len(methods))
    out.append('#define ZESTRO_OFFLINE_NUM_ENTRY_POINTS %d\n' % (len(methods) + len(objects)))
    for obj in objects:
        out.append('/* ---- %s ---- */\n' % obj.name)
        rec = obj.record
        out.append('void %s(void *record);\n' % destroy_name(obj))
        out.append('typedef struct %s {' % impl_table_type(obj))
        out.append('   void (*Query)(ZestroOffline *handle, MsgList **messages, %s *fields);'
                   % rec.cname)
        for m in obj.methods:
            out.append('   %s;' % impl_signature(m, m.name))
        out.append('} %s;\n' % impl_table_type(obj))
        out.append('extern %s %s;' % (impl_table_type(obj), impl_table(obj)))
        if obj.backend:
            out.append('void ZestroOfflineRegister%s(void);' % obj.name)
        out.append('')
        out.append('%s;' % query_prototype(obj))
        for m in obj.methods:
            out.append('%s;' % entry_prototype(m))
        out.append('')
    out.append('''/* Every entry point by name, in byte order, then a row of NULLs. */
extern const ZestroNameTableEntry ZestroOfflineApiTable[];
extern const uint32_t ZestroOfflineApiTableCount;

#ifdef __cplusplus
}
#endif

#endif''')
    return '\n'.join(out) + '\n'


def arg_names(method):
    return ''.join(', %s' % p.name for p in method.params)


def gen_entries(objects):
    out = [BANNER, '''/*
 * The entry points: each forwards its own names, its back-end slot and its
 * arguments to the one checked call sequence.
 */
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineCallInt.h"
''']
    for obj in objects:
        out.append('extern "C" %s\n{' % query_prototype(obj))
        out.append('   ZestroOfflineRunQuery(handle, callback, clientData, out, %s.Query, %s);'
                   % (impl_table(obj), destroy_name(obj)))
        out.append('}\n')
        for m in obj.methods:
            out.append('extern "C" %s\n{' % entry_prototype(m))
            out.append('   return ZestroOfflineRun<%s>("%s", "%s", handle, callback, clientData,'
                       % ('true' if m.long else 'false', obj.name, m.name))
            out.append('         %s.%s%s);'
                       % (impl_table(obj), m.name, arg_names(m)))
            out.append('}\n')
    return '\n'.join(out)


def gen_records(objects):
    out = [BANNER, '''/*
 * The offline model's destroy functions of the shared field records (whose
 * types and member freers come from the schema, zestro/zestroFields.h): each
 * frees the members and then the record, and is reached through
 * ZestroFields_Free.
 */
#include <stdlib.h>

#include "zestroOffline/zestroOfflineApi.h"
''']
    for obj in objects:
        out.append('extern "C" void\n%s(void *record)\n{' % destroy_name(obj))
        out.append('   %s(static_cast<%s *>(record));' % (freer_name(obj.record),
                                                         obj.record.cname))
        out.append('   free(record);')
        out.append('}\n')
    return '\n'.join(out)


def gen_tables(objects):
    out = [BANNER, '''/*
 * Constant and process-wide tables: the back-end tables (empty until the
 * registration functions fill them), the sorted name table of the entry
 * points.
 */
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineRegistry.h"
''']
    for obj in objects:
        out.append('%s %s = {};' % (impl_table_type(obj), impl_table(obj)))
    out.append('')

    rows = [(o.query, o.query) for o in objects]
    rows += [(m.entry, m.entry) for o in objects for m in o.methods]
    rows.sort(key=lambda r: r[0].encode())
    names = [r[0] for r in rows]
    if len(set(names)) != len(names):
        raise DefError('two entry points of one name')
    out.append('const ZestroNameTableEntry ZestroOfflineApiTable[] = {')
    for name, fn in rows:
        out.append('   {"%s", reinterpret_cast<ZestroFunction>(&%s)},' % (name, fn))
    out.append('   {nullptr, nullptr},')
    out.append('};')
    out.append('const uint32_t ZestroOfflineApiTableCount = %d;\n' % len(rows))

    return '\n'.join(out) + '\n'


def gen_test_table(objects):
    out = [BANNER, '''/*
 * For the tests: every entry point with its name, its address and a caller
 * that passes a sample value of each parameter type, so that a test can walk
 * the whole vocabulary.  Include once, in one test file.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEAPITESTTABLE_H
#define ZESTROOFFLINE_ZESTROOFFLINEAPITESTTABLE_H

#include "zestroOffline/zestroOfflineApi.h"

struct ZestroOfflineApiTestEntry {
   const char *name;
   const char *object;
   const char *method;          /* nullptr for a query */
   ZestroFunction function;
   bool implementable;          /* a back end may fill the slot */
   uint32_t flags;              /* registry flags of a method */
   /* Calls the entry point; a query reports TRUE when a record came back. */
   bool (*call)(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData);
   /* The slot in the object's back-end table is filled. */
   bool (*registered)();
};

static const ZestroOfflineApiTestEntry kZestroOfflineApiTestTable[] = {''']
    for obj in objects:
        out.append('   {"%s", "%s", nullptr, reinterpret_cast<ZestroFunction>(&%s), %s, 0,'
                   % (obj.query, obj.name, obj.query, 'true' if obj.backend else 'false'))
        out.append('    [](ZestroOffline *h, ZestroCompletionCb cb, void *cd) {')
        out.append('       %s *out = nullptr;' % obj.record.cname)
        out.append('       %s(h, cb, cd, &out);' % obj.query)
        out.append('       bool got = out != nullptr;')
        out.append('       ZestroFields_Free(out);')
        out.append('       return got;')
        out.append('    },')
        out.append('    [] { return %s.Query != nullptr; }},' % impl_table(obj))
        for m in obj.methods:
            samples = ''.join(', %s' % PARAM_SAMPLES[p.kind] for p in m.params)
            out.append('   {"%s", "%s", "%s", reinterpret_cast<ZestroFunction>(&%s), %s, 0x%02x,'
                       % (m.entry, obj.name, m.name, m.entry,
                          'false' if m.empty else 'true', m.flags))
            out.append('    [](ZestroOffline *h, ZestroCompletionCb cb, void *cd) {')
            out.append('       return %s(h, cb, cd%s);' % (m.entry, samples))
            out.append('    },')
            out.append('    [] { return %s.%s != nullptr; }},' % (impl_table(obj), m.name))
    out.append('};\n\n#endif')
    return '\n'.join(out) + '\n'


def write(path, text):
    # Rewrite only on change, so that an edit of the data file rebuilds only
    # what it touches.
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        objects = parse(argv[1])
        files = {
            'zestroOfflineApi.h': gen_header(objects),
            'zestroOfflineEntries.cc': gen_entries(objects),
            'zestroOfflineRecords.cc': gen_records(objects),
            'zestroOfflineTables.cc': gen_tables(objects),
            'zestroOfflineApiTestTable.h': gen_test_table(objects),
        }
    except DefError as e:
        sys.stderr.write('gen_offline_api.py: %s\n' % e)
        return 1
    os.makedirs(argv[2], exist_ok=True)
    for name, text in files.items():
        write(os.path.join(argv[2], name), text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
