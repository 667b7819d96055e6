#!/usr/bin/python3
"""Turns the guest-OS data files into C++ tables.

   genGuestOSTables.py FAMILIES SETTINGS OUT_CC

FAMILIES and SETTINGS are guestOSFamilies.tbl and guestOSSettings.tbl (each
file explains its own format); OUT_CC receives the family, variant and
settings tables.  The order and count checks
here are the ones the look-ups depend on: a data mistake fails the build
rather than a search.
"""

import re
import shlex
import sys

COMPARE = {'P': 'GuestOSComparePrefix', 'E': 'GuestOSCompareExact',
           'W': 'GuestOSCompareWindows', 'S': 'GuestOSCompareWindowsSrv',
           'N': 'GuestOSCompareWindowsSrvNext'}
BUILD = {'v': 'GuestOSBuildVersioned', 'u': 'GuestOSBuildUnversioned',
         'k': 'GuestOSBuildKernel', 'W': 'GuestOSBuildWindows',
         'S': 'GuestOSBuildWindowsSrv', 'N': 'GuestOSBuildWindowsSrvNext'}
FAMILY_COUNT = 102
VARIANT_COUNT = 264
SETTINGS_COUNTS = {8: [('windows', 41), ('linux', 128), ('darwin', 19),
                       ('brakk', 10), ('other', 34)],
                   7: [('windows', 15), ('linux', 11), ('netware', 3),
                       ('solaris', 5), ('other', 4)]}


def fail(path, lineno, message):
    sys.exit('%s:%d: %s' % (path, lineno, message))


def data_lines(path):
    with open(path, encoding='ascii') as f:
        for lineno, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if line:
                yield lineno, line


def c_string(text):
    if text is None:
        return 'nullptr'
    return '"%s"' % text.replace('\\', '\\\\').replace('"', '\\"')


def casefold_key(name):
    # The search compares bytes after tolower(), as strcasecmp does.
    return name.lower().encode('ascii')


# ---- Families and variants ----

VARIANT_RE = re.compile(r'^(?:(\d+)(?:-(\d+)|(?:\.(-?\d+))?(?:\.(-?\d+))?)/)?'
                        r'(32|64)=([0-9a-fA-F]+)(?:-([0-9a-fA-F]+))?(?:@(\S+))?$')


def parse_families(path):
    families = []
    for lineno, line in data_lines(path):
        words = line.split()
        if len(words) < 4:
            fail(path, lineno, 'a family needs a name, two kinds and a variant')
        name, cmp_kind, build_kind = words[:3]
        if cmp_kind not in COMPARE or build_kind not in BUILD:
            fail(path, lineno, 'unknown kind')
        family = {'name': name, 'compare': cmp_kind, 'build': build_kind,
                  'suffix64': 1, 'suffix32': 0, 'rows': []}
        tools = None
        for word in words[3:]:
            if word == 'no64':
                family['suffix64'] = 0
            elif word == 'sfx32':
                family['suffix32'] = 1
            elif word.startswith('tools='):
                tools = word[len('tools='):]
            else:
                m = VARIANT_RE.match(word)
                if not m:
                    fail(path, lineno, 'bad variant %r' % word)
                first, last, minor, build, bits, id0, id1, image = m.groups()
                first = int(first or 0)
                last = int(last) if last else first
                minor = int(minor or 0)
                build = int(build or 0)
                id0 = int(id0, 16)
                id1 = int(id1, 16) if id1 else None
                if id1 is not None and id1 - id0 != last - first:
                    fail(path, lineno, 'id range does not match version range')
                if image == '-':
                    row_tools = None
                elif image:
                    row_tools = image
                else:
                    row_tools = 'FAMILY'
                for major in range(first, last + 1):
                    gid = id0 + (major - first) if id1 is not None else id0
                    family['rows'].append([major, minor, build, int(bits), gid,
                                           row_tools])
        arm = name.lower().startswith('arm-')
        for row in family['rows']:
            if row[5] == 'FAMILY':
                row[5] = tools
            row.append((0x20 if arm else 0x10) | (2 if row[3] == 64 else 1))
        family['rows'].sort(key=lambda r: (r[0], r[1], r[2], r[3]))
        families.append(family)
    if len(families) != FAMILY_COUNT:
        sys.exit('%s: %d families, expected %d' % (path, len(families), FAMILY_COUNT))
    for a, b in zip(families, families[1:]):
        if casefold_key(a['name']) >= casefold_key(b['name']):
            sys.exit('%s: %s must sort after %s' % (path, b['name'], a['name']))
    count = sum(len(f['rows']) for f in families)
    if count != VARIANT_COUNT:
        sys.exit('%s: %d variants, expected %d' % (path, count, VARIANT_COUNT))
    return families


# ---- Recommended settings ----

TIER_RE = re.compile(r'^(\d+):(\d+)/(-?\d+)/(\d+)(!?)$')


def parse_settings(path):
    mems, flags, tables = {}, {}, []
    family = None
    for lineno, line in data_lines(path):
        words = shlex.split(line)
        kind = words[0]
        if kind == 'mem':
            tiers = []
            for word in words[2:]:
                m = TIER_RE.match(word)
                if not m:
                    fail(path, lineno, 'bad tier %r' % word)
                tiers.append((int(m.group(1)), int(m.group(2)), int(m.group(3)),
                              int(m.group(4)), 1 if m.group(5) else 0))
            if any(t[0] == 0 for t in tiers[1:]):
                fail(path, lineno, 'only the first tier may have threshold 0')
            mems[words[1]] = tiers
        elif kind == 'flags':
            flags[words[1]] = int(words[2], 0)
        elif kind == 'table':
            tables.append({'version': int(words[1]), 'families': []})
        elif kind == 'family':
            opts = dict(w.split('=', 1) for w in words[3:-1])
            if set(opts) - {'number', 'maxcpus', 'sockets', 'gfxmem'}:
                fail(path, lineno, 'unknown family option')
            family = {'name': words[1], 'default': words[2], 'text': words[-1],
                      'number': int(opts['number']), 'maxcpus': int(opts['maxcpus']),
                      'sockets': int(opts['sockets']) if 'sockets' in opts else None,
                      'gfxmem': int(opts.get('gfxmem', 8)),
                      'cpus': [], 'cpusdefault': None, 'rows': []}
            tables[-1]['families'].append(family)
        elif kind == 'cpus':
            family['cpus'] += [(key, int(words[1])) for key in words[2:]]
        elif kind == 'cpusdefault':
            family['cpusdefault'] = int(words[1])
        else:
            key, mem, disk, flag = words[:4]
            if mem not in mems or flag not in flags:
                fail(path, lineno, 'unknown memory or flags name')
            row = {'key': key, 'mem': mem, 'disk': int(disk), 'flags': flags[flag],
                   'maxcpus': family['maxcpus'], 'number': family['number'],
                   'sockets': family['sockets'], 'gfxmem': family['gfxmem'],
                   'prealloc': 0, 'text': key}
            for word in words[4:]:
                name, eq, value = word.partition('=')
                if eq and name in ('maxcpus', 'number', 'sockets', 'gfxmem', 'prealloc'):
                    row[name] = int(value)
                else:
                    row['text'] = word
            if row['sockets'] is None or row['sockets'] > row['maxcpus']:
                row['sockets'] = row['maxcpus']
            family['rows'].append(row)
    got = {t['version']: [(f['name'], len(f['rows'])) for f in t['families']]
           for t in tables}
    if got != SETTINGS_COUNTS or [t['version'] for t in tables] != [8, 7]:
        sys.exit('%s: families and row counts %r, expected %r' % (path, got,
                                                                  SETTINGS_COUNTS))
    for t in tables:
        for f in t['families']:
            if f['cpus'] and f['cpusdefault'] is None:
                sys.exit('%s: family %s needs cpusdefault' % (path, f['name']))
            if not any(r['key'] == f['default'] for r in f['rows']):
                sys.exit('%s: default %s is not a row' % (path, f['default']))
    return mems, tables


def ident(text):
    return re.sub(r'[^A-Za-z0-9]', '_', text)


def emit_cc(families, mems, tables):
    out = ['// Generated by genGuestOSTables.py from guestOSFamilies.tbl and guestOSSettings.tbl;'
           ' do not edit.',
           '#include "guestOS/guestOSInt.h"',
           '',
           'namespace {',
           '']
    for i, f in enumerate(families):
        out.append('const GuestOSVariant kVariants%d[] = {  // %s' % (i, f['name']))
        for major, minor, build, _bits, gid, tools, vflags in f['rows']:
            out.append('   {%d, %d, %d, 0x%02x, 0x%04x, %s},'
                       % (major, minor, build, vflags, gid, c_string(tools)))
        out.append('   {-1, 0, 0, 0, 0, nullptr},')
        out.append('};')
    out.append('')
    for name, tiers in mems.items():
        out.append('const GuestOSMemTier kTiers%s[] = {' % ident(name))
        for t in tiers:
            out.append('   {%du, %du, %d, %du, %d},' % t)
        out.append('   {0u, 0u, 0, 0u, 0},')
        out.append('};')
    out.append('')
    prefix = {8: 'msg.gostable8.guest', 7: 'msg.gostable7.guest'}
    for t in tables:
        v = t['version']
        for f in t['families']:
            tag = '%d_%s' % (v, ident(f['name']))
            out.append('const GuestOSSettingsRow kRows%s[] = {' % tag)
            for r in f['rows']:
                text = '@&!*@*@(%s.%s)%s' % (prefix[v], r['key'], r['text'])
                out.append('   {%s, %s, kTiers%s, %du, %du, %du, 0x%xull, %du, %du, %dull},'
                           % (c_string(r['key']), c_string(text), ident(r['mem']),
                              r['disk'], r['number'], r['maxcpus'], r['flags'],
                              r['sockets'], r['gfxmem'], r['prealloc']))
            out.append('   {nullptr, nullptr, nullptr, 0u, 0u, 0u, 0ull, 0u, 0u, 0ull},')
            out.append('};')
            if f['cpus']:
                out.append('const GuestOSVcpuRow kVcpus%s[] = {' % tag)
                for key, count in f['cpus']:
                    out.append('   {%s, 0u, %du},' % (c_string(key), count))
                out.append('   {nullptr, 0u, %du},' % f['cpusdefault'])
                out.append('};')
        out.append('const GuestOSSettingsFamily kFamilies%d[] = {' % v)
        for f in t['families']:
            tag = '%d_%s' % (v, ident(f['name']))
            text = '@&!*@*@(msg.gostable.family.%s)%s' % (f['name'], f['text'])
            out.append('   {%s, %s, %s, kRows%s, %s},'
                       % (c_string(f['name']), c_string(text), c_string(f['default']),
                          tag, ('kVcpus' + tag) if f['cpus'] else 'nullptr'))
        out.append('   {nullptr, nullptr, nullptr, nullptr, nullptr},')
        out.append('};')
    out.append('')
    out += ['', '} // namespace', '', 'extern "C" {', '',
            'const GuestOSFamily guestOSFamilies[] = {']
    for i, f in enumerate(families):
        out.append('   {%s, kVariants%d, %d, %d, %s, %s, %s},'
                   % (c_string(f['name']), i, f['suffix64'], f['suffix32'],
                      COMPARE[f['compare']], BUILD[f['build']],
                      'GuestOSParseKernel' if f['build'] == 'k' else
                      'GuestOSParseWindowsSrv' if f['compare'] in 'SN' else
                      'GuestOSParseGeneric'))
    out.append('   {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr},')
    out.append('};')
    out.append('const size_t guestOSFamilyCount = %d;' % len(families))
    out.append('')
    out.append('const GuestOSSettingsTable guestOSSettingsTables[] = {')
    for t in tables:
        out.append('   {%du, %s, kFamilies%d},'
                   % (t['version'], c_string(t['families'][0]['name']), t['version']))
    out.append('   {0u, nullptr, nullptr},')
    out.append('};')
    out.append('')
    out += ['', '} // extern "C"', '']
    return '\n'.join(filled_on_first_use(out))


TABLE_RE = re.compile(r'^(const \w+) (\w+)\[\] = \{(.*)$')
FILL_CHUNK = 400


def filled_on_first_use(lines):
    """Each `const T name[] = {` table of lines becomes zero storage and the
    stores of its rows; the stores run once, from GuestOSTablesFilled, so a
    program that never looks at a guest OS relocates none of them at load."""
    out, fills, table = [], [], None
    for line in lines:
        if table is None:
            m = TABLE_RE.match(line)
            if m is None:
                if line not in ('namespace {', '} // namespace'):
                    out.append(line)
                continue
            ctype, name = m.group(1), m.group(2)
            table = [ctype[len('const '):], name, 0]
            continue
        if line == '};':
            # The two tables guestOS.cc reads keep their names.
            static = '' if table[1].startswith('guestOS') else 'static '
            out.append('%s%s %s[%d];' % (static, table[0], table[1], table[2]))
            table = None
            continue
        row = line.strip()
        assert row.startswith('{') and row.endswith('},'), line
        row = row[:-1]
        fills.append('   %s[%d] = %s%s;' % (table[1], table[2], table[0], row))
        table[2] += 1
    parts = [fills[i:i + FILL_CHUNK] for i in range(0, len(fills), FILL_CHUNK)]
    tail = []
    for i, part in enumerate(parts):
        tail += ['static void FillPart%d(void)' % i, '{'] + part + ['}', '']
    tail += ['void GuestOSTablesFilled(void)', '{',
             '   static const bool filled = (%s, true);' %
             ', '.join('FillPart%d()' % i for i in range(len(parts))),
             '   (void)filled;', '}', '']
    end = out.index('} // extern "C"')
    return out[:end] + tail + out[end:]


def write_if_changed(path, text):
    try:
        with open(path, encoding='ascii') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, 'w', encoding='ascii') as f:
        f.write(text)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    families = parse_families(sys.argv[1])
    mems, tables = parse_settings(sys.argv[2])
    write_if_changed(sys.argv[3], emit_cc(families, mems, tables))


if __name__ == '__main__':
    main()
