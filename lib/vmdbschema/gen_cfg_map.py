#!/usr/bin/env python3
"""The configuration mapping's tables from vmCfgMap.txt (its format is
described at the top of that file).

  gen_cfg_map.py <vmCfgMap.txt> <out.h>        the C++ tables
  gen_cfg_map.py --keys <vmCfgMap.txt>         one line a key: <prefix> <key> <sources>

The header holds, in namespace vmdbvmcfg::cfgmap, one constant row array a
group (k<Group>), a reference to each row (<Group>_<row>), each group's key
prefix where it has one format (k<Group>Prefix, "" for whole keys and for a
unit's own prefix), the choice sets and the word
lists.  The rows are VmdbVmCfgField records (vmdbvmcfgInt.h)."""
import re
import sys

TYPES = {'bool': 'VMDBVMCFG_BOOL', 'boolPlain': 'VMDBVMCFG_BOOL_PLAIN',
         'int': 'VMDBVMCFG_INT', 'int64': 'VMDBVMCFG_INT64', 'str': 'VMDBVMCFG_STR',
         'strPlain': 'VMDBVMCFG_STR_PLAIN', 'strEncrypted': 'VMDBVMCFG_STR_ENCRYPTED',
         'choice': 'VMDBVMCFG_CHOICE',
         'word': 'VMDBVMCFG_WORD'}
FLAGS = {'fromText': 'VMDBVMCFG_FROM_TEXT', 'readonly': 'VMDBVMCFG_READONLY',
         'readSpecial': 'VMDBVMCFG_READ_SPECIAL', 'writeSpecial': 'VMDBVMCFG_WRITE_SPECIAL',
         'special': 'VMDBVMCFG_READ_SPECIAL | VMDBVMCFG_WRITE_SPECIAL'}
IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')


class MapError(Exception):
    pass


def word(text):
    """A value of the file: "-" is none, "" the empty text."""
    if text == '-':
        return None
    return '' if text == '""' else text


def parse(path):
    choices, words, groups, sources = {}, {}, [], []
    with open(path, encoding='utf-8') as f:
        for num, line in enumerate(f, 1):
            fields = line.split()
            if not fields or fields[0].startswith('#'):
                continue
            where = '%s:%d' % (path, num)
            head = fields[0]
            if head == 'choice':
                if len(fields) < 3 or not fields[-1].startswith('-='):
                    raise MapError(where + ': a choice set ends with -=<tree word>')
                pairs = [tuple(p.split('=', 1)) for p in fields[2:]]
                if any(len(p) != 2 for p in pairs):
                    raise MapError(where + ': a choice is <cfg>=<tree>')
                pairs = [(word(c), word(t)) for c, t in pairs]
                choices[fields[1]] = pairs
            elif head == 'words':
                words[fields[1]] = fields[2:]
            elif head == 'source':
                if len(fields) < 2:
                    raise MapError(where + ': source <file> ...')
                sources = fields[1:]
            elif head == 'group':
                if len(fields) != 3 or not IDENT.match(fields[1]):
                    raise MapError(where + ': group <Name> <prefix>')
                if any(g['name'] == fields[1] for g in groups):
                    raise MapError(where + ': group %s stated twice' % fields[1])
                groups.append({'name': fields[1], 'prefix': fields[2],
                               'sources': sources, 'rows': []})
            else:
                if not groups:
                    raise MapError(where + ': a row before any group')
                if len(fields) < 5:
                    raise MapError(where + ': <row> <node> <key> <type> <default> [flags]')
                name, node, key, typ, dflt = fields[:5]
                flags = fields[5:]
                kind, _, arg = typ.partition(':')
                if kind not in TYPES:
                    raise MapError(where + ': unknown type ' + typ)
                if kind in ('choice', 'word') and arg not in (choices if kind == 'choice'
                                                              else words):
                    raise MapError(where + ': unknown set ' + arg)
                order = None
                for flag in flags:
                    if flag.startswith('order=') and flag[6:].isdigit():
                        order = int(flag[6:])
                    elif flag not in FLAGS:
                        raise MapError(where + ': unknown flag ' + flag)
                flags = [f for f in flags if not f.startswith('order=')]
                group = groups[-1]
                if not IDENT.match(name) or any(r['name'] == name for r in group['rows']):
                    raise MapError(where + ': row name %s not unique' % name)
                group['rows'].append({'name': name, 'node': None if node == '-' else node,
                                      'key': key, 'kind': kind, 'set': arg,
                                      'dflt': word(dflt), 'flags': flags,
                                      'order': order})
    names = list(choices) + list(words) + [g['name'] for g in groups]
    if len(set(names)) != len(names):
        raise MapError('%s: a set and a group share a name' % path)
    return choices, words, groups


def cstr(text):
    if text is None:
        return 'nullptr'
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def row_init(row):
    kind = row['kind']
    num, text = '0', 'nullptr'
    if kind == 'bool' or kind == 'boolPlain':
        if row['dflt'] not in ('true', 'false'):
            raise MapError('%s: a bool defaults to true or false' % row['key'])
        num = '1' if row['dflt'] == 'true' else '0'
    elif kind in ('int', 'int64'):
        if row['dflt'] is None or not re.match(r'^-?[0-9]+$', row['dflt']):
            raise MapError('%s: an integer default is a number' % row['key'])
        num = row['dflt']
    else:
        text = cstr(row['dflt'])
    flags = ' | '.join(FLAGS[f] for f in row['flags']) or '0'
    choice = 'k%s' % row['set'] if kind == 'choice' else 'nullptr'
    wordlist = 'k%s' % row['set'] if kind == 'word' else 'nullptr'
    return '{%s, %s, %s, %s, %s, %s, %s, %s}' % (
        cstr(row['node']), cstr(row['key']), TYPES[kind], flags, num, text, choice, wordlist)


def header(choices, words, groups):
    out = ['/* Generated by gen_cfg_map.py from vmCfgMap.txt: do not edit. */',
           '#ifndef VMDBVMCFG_VMCFGMAP_H',
           '#define VMDBVMCFG_VMCFGMAP_H',
           '',
           '#include "vmdbvmcfg/vmdbvmcfgInt.h"',
           '',
           'namespace vmdbvmcfg::cfgmap {',
           '']
    for name, pairs in choices.items():
        rows = ', '.join('{%s, %s}' % (cstr(c), cstr(t)) for c, t in pairs)
        out.append('inline constexpr VmdbVmCfgChoice k%s[] = {%s};' % (name, rows))
    for name, ws in words.items():
        out.append('inline constexpr const char *k%s[] = {%s};' % (
            name, ', '.join([cstr(w) for w in ws] + ['nullptr'])))
    for group in groups:
        name = group['name']
        out.append('')
        if '|' not in group['prefix']:
            prefix = '' if group['prefix'] in ('-', '*') else group['prefix']
            out.append('inline constexpr char k%sPrefix[] = %s;' % (name, cstr(prefix)))
        out.append('inline constexpr VmdbVmCfgField k%s[] = {' % name)
        for row in group['rows']:
            out.append('   %s,' % row_init(row))
        out.append('};')
        for i, row in enumerate(group['rows']):
            out.append('inline constexpr const VmdbVmCfgField &%s_%s = k%s[%d];' % (
                name, row['name'], name, i))
        ordered = [(r['order'], i) for i, r in enumerate(group['rows']) if r['order'] is not None]
        if ordered:
            if len({o for o, _ in ordered}) != len(ordered):
                raise MapError('group %s: a writer place stated twice' % name)
            out.append('/* The rows the writer takes, in its order. */')
            out.append('inline constexpr const VmdbVmCfgField *k%sWriteOrder[] = {' % name)
            for _, i in sorted(ordered):
                out.append('   &k%s[%d],' % (name, i))
            out.append('};')
    out += ['', '}  // namespace vmdbvmcfg::cfgmap', '', '#endif', '']
    return '\n'.join(out)


def main(argv):
    if len(argv) == 3 and argv[1] == '--keys':
        _, _, groups = parse(argv[2])
        for group in groups:
            for row in group['rows']:
                print(group['prefix'], row['key'], ','.join(group['sources']) or '-')
        return 0
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        text = header(*parse(argv[1]))
    except MapError as e:
        sys.stderr.write('gen_cfg_map.py: %s\n' % e)
        return 1
    try:
        with open(argv[2], encoding='utf-8') as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(argv[2], 'w', encoding='utf-8') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
