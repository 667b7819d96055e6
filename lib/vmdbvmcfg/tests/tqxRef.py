#!/usr/bin/env python3
"""An independent reader of configuration text for the mapping's tests.

Written from the text format (name = "value" lines, "|xx" escapes) and the
storage tables, never from the code under test:

  tqxRef.py expect FILE     the storage nodes a read of FILE must give, one
                            "relative/path=value" a line, sorted
  tqxRef.py diff OLD NEW    the keys that differ ("changed k a -> b",
                            "added k v", "removed k"), then "other lines
                            identical" or "other lines differ: ..."
"""
import re
import sys

ENTRY = re.compile(r'^[ \t]*([^\x00\t #=]+)[ \t]*=[ \t]*(?:"([^"]*)"|([^\t #]*))[ \t]*(#.*)?$')


def unescape(text):
    return re.sub(r'\|([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), text)


def parse(path):
    """[(raw line, lower-case name or None, name, value)] in file order."""
    out = []
    with open(path, 'rb') as f:
        data = f.read().decode('utf-8')
    for line in data.split('\n'):
        m = ENTRY.match(line.rstrip('\r'))
        if not m:
            out.append((line, None, None, None))
            continue
        value = m.group(2) if m.group(2) is not None else m.group(3)
        out.append((line, m.group(1).lower(), m.group(1), unescape(value)))
    return out


def keys(path):
    d = {}
    for _, low, name, value in parse(path):
        if low is not None:
            d[low] = (name, value)
    return d


def truth(d, key, default):
    v = d.get(key.lower())
    if v is None:
        return default
    t = v[1].strip().lower()
    if t in ('true', 'yes', '1'):
        return True
    if t in ('false', 'no', '0'):
        return False
    return default


def text(d, key, default=None):
    v = d.get(key.lower())
    return v[1] if v is not None else default


def cap(d, key, shift):
    t = text(d, key, 'none')
    if t == '' or t.lower() == 'none':
        return -1
    if t.lower() == 'off':
        return -2
    m = re.match(r'^\s*(\d+)', t)
    if not m or int(m.group(1)) > 0xffffffff:
        return -1
    n = int(m.group(1))
    rest = t[m.end():].lstrip(' \t')
    if rest == '':
        return -2 if n == 0 else n
    letter = rest[0].lower()
    if letter == 'j':
        return n >> shift
    powers = {'k': 10, 'm': 20, 'g': 30, 't': 40, 'p': 50, 'e': 60}
    if letter not in powers:
        return n
    return min(n << (powers[letter] - shift), 2**63 - 1)


MODES = ['persistent', 'nonpersistent', 'undoable', 'append',
         'independent-persistent', 'independent-nonpersistent']

# Bus: (word, controllers, units, controller class, device class, base,
# controller name, adapter default)
BUSES = [
    ('scsi', 4, 16, 'scsiCtlr', 'scsiDev', 150000, 'SCSI Controller', 'buslogic'),
    ('nvme', 4, 64, 'nvmeCtlr', 'nvmeDev', 220000, 'NVMe Controller', 'nvme'),
    ('sata', 4, 30, 'sataCtlr', 'sataDev', 210000, 'SATA Controller', 'ahci'),
]


def kind(bus, dt):
    """('disk', hostif, flat, type) or ('cdrom', image?) or ('passthru',)."""
    t = dt.lower()
    if bus == 'ide':
        if t in ('disk', 'ata-harddisk', 'plaindisk'):
            return ('disk', 'file', t == 'plaindisk', None)
        if t == 'rawdisk':
            return ('disk', 'device', False, None)
    elif bus == 'scsi':
        if t in ('disk', 'scsi-harddisk', 'plaindisk'):
            return ('disk', 'file', t == 'plaindisk', None)
        if t in ('rawdisk', 'scsi-passthru-rdm', 'scsi-nonpassthru-rdm'):
            return ('disk', 'device', False, dt)
        if t == 'scsi-passthru':
            return ('passthru',)
    elif bus == 'sata':
        if t == 'rawdisk':
            return ('disk', 'device', False, None)
        if t in ('disk', 'scsi-harddisk', 'ata-harddisk', 'plaindisk',
                 'scsi-passthru-rdm', 'scsi-nonpassthru-rdm'):
            return ('disk', 'file', False, None)
    elif bus == 'nvme':
        if t in ('disk', 'nvme-harddisk', 'plaindisk'):
            return ('disk', 'file', t == 'plaindisk', None)
        return ('disk', 'device', False, dt)
    return ('cdrom', t == 'cdrom-image')


def expect(path):
    d = keys(path)
    out = {}
    disks = [0]
    cdroms = [0]

    for word, ctlrs, _, ccls, _, base, cname, adapter in BUSES:
        k = 0
        for n in range(ctlrs):
            if not truth(d, '%s%d.present' % (word, n), False):
                continue
            k += 1
            e = 'dev/#_%s%d/' % (ccls, n)
            out[e + 'ix'] = str(base + k)
            out[e + 'name'] = '%s %d' % (cname, n)
            out[e + 'key'] = '%s%d' % (word, n)
            out[e + 'class'] = ccls
            out[e + 'media'] = 'fixed'
            out[e + 'class/%s/virtualDev' % ccls] = text(d, '%s%d.virtualDev' % (word, n), adapter)
            out[e + 'class/%s/ix' % ccls] = str(n)

    def device(bus, dcls, n, u, generics):
        key = '%s%d:%d' % (bus, n, u)
        dt = text(d, key + '.deviceType', 'disk')
        fname = text(d, key + '.fileName')
        kd = kind(bus, dt)
        e = 'dev/#_%s%d:%d/' % (dcls, n, u)
        body = e + 'class/%s/' % dcls
        out[e + 'key'] = key
        out[e + 'class'] = dcls
        out[body + 'ctlrIx'] = str(n)
        out[body + 'ix'] = str(u)
        if kd[0] == 'disk':
            disks[0] += 1
            out[e + 'ix'] = str(20000 + disks[0])
            out[e + 'name'] = 'Hard Disk %d' % disks[0]
            out[e + 'media'] = 'fixed'
            out[body + 'subclass'] = 'disk'
            b = body + 'subclass/disk/'
            out[b + 'file'] = fname or ''
            out[b + 'hostif'] = kd[1]
            if kd[1] == 'file':
                out[b + 'hostif/file/flat'] = '1' if kd[2] else '0'
            mode = text(d, key + '.mode', 'persistent')
            out[b + 'mode'] = mode.lower() if mode.lower() in MODES else 'persistent'
            out[b + 'sched/limit'] = str(cap(d, 'sched.%s.throughputCap' % key, 0))
            out[b + 'sched/bandwidthCap'] = str(cap(d, 'sched.%s.bandwidthCap' % key, 10))
            out[b + 'writethru'] = '1' if truth(d, key + '.writeThrough', False) else '0'
        elif kd[0] == 'cdrom':
            cdroms[0] += 1
            out[e + 'ix'] = str(30000 + cdroms[0])
            out[e + 'name'] = 'CD-ROM %d' % cdroms[0]
            out[e + 'media'] = 'removable'
            out[body + 'subclass'] = 'cdrom'
            b = body + 'subclass/cdrom/'
            out[b + 'hostif'] = 'image' if kd[1] else 'device'
            if kd[1]:
                out[b + 'hostif/image/filePath'] = fname or ''
            else:
                out[b + 'hostif/device/hostdev'] = fname or ''
        else:
            generics[0] += 1
            out[e + 'ix'] = str(100000 + generics[0])
            out[e + 'name'] = 'Generic SCSI %d' % generics[0]
            out[e + 'media'] = 'removable'
            out[body + 'subclass'] = 'passthru'

    for n in range(2):
        for u in range(2):
            if truth(d, 'ide%d:%d.present' % (n, u), False):
                device('ide', 'ideDev', n, u, [0])
    for word in ('scsi', 'nvme', 'sata'):
        bus = [b for b in BUSES if b[0] == word][0]
        generics = [0]
        for n in range(bus[1]):
            if not truth(d, '%s%d.present' % (word, n), False):
                continue
            for u in range(bus[2]):
                if truth(d, '%s%d:%d.present' % (word, n, u), False):
                    device(word, bus[4], n, u, generics)
    for k in sorted(out):
        print('%s=%s' % (k, out[k]))


def diff(old, new):
    a = parse(old)
    b = parse(new)
    ka = {low: (name, value) for _, low, name, value in a if low}
    kb = {low: (name, value) for _, low, name, value in b if low}
    changed = set()
    for low in ka:
        if low not in kb:
            print('removed %s' % ka[low][0])
            changed.add(low)
        elif ka[low][1] != kb[low][1]:
            print('changed %s %s -> %s' % (ka[low][0], ka[low][1], kb[low][1]))
            changed.add(low)
    for low in kb:
        if low not in ka:
            print('added %s %s' % (kb[low][0], kb[low][1]))
            changed.add(low)
    keep_a = [line for line, low, _, _ in a if low not in changed]
    keep_b = [line for line, low, _, _ in b if low not in changed]
    if keep_a == keep_b:
        print('other lines identical')
    else:
        bad = [x for x in keep_b if x not in keep_a] + [x for x in keep_a if x not in keep_b]
        print('other lines differ: %r' % bad[:3])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == 'expect':
        expect(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == 'diff':
        diff(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
