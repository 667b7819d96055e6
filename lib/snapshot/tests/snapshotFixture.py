#!/usr/bin/env python3
"""An independent writer and reader of a VM's snapshot database.

  snapshotFixture.py write <root>    writes <root>/a/vm.tqx, <root>/a/vm.tqsd
                                     and the disk files they name
  snapshotFixture.py read <tqx> <tqsd>
                                     prints the tree, one node a line, in
                                     pre-order, then the current node, the
                                     MRU list and the rolling tiers

The reader rebuilds the tree from the flat keys the way the file defines it
(a parent before its children, screenshots after every snapshot) without
sharing code with the library, so a round trip through the library can be
compared with what this reader sees.
"""
import os
import sys


def quote(value):
    return '"' + str(value).replace('|', '|7C').replace('"', '|22') + '"'


def unquote(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
    return text.replace('|22', '"').replace('|7C', '|').replace('|7c', '|')


def write_dict(path, pairs):
    with open(path, 'w', encoding='utf-8') as f:
        f.write('.encoding = "UTF-8"\n')
        for key, value in pairs:
            f.write('%s = %s\n' % (key, quote(value)))


def read_dict(path):
    d = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#') or '=' not in line:
                continue
            key, value = line.split('=', 1)
            key = key.strip().lower()
            if key.startswith('.'):
                continue
            d[key] = unquote(value)
    return d


def write_flat_disk(path):
    """A one-extent flat disk of 32 sectors: a descriptor and its data file."""
    base = os.path.basename(path)
    flat = base[:-len('.tqdk')] + '-flat.tqdk'
    with open(os.path.join(os.path.dirname(path), flat), 'wb') as f:
        f.write(b'\0' * 32 * 512)
    with open(path, 'w') as f:
        f.write('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
                'createType="monolithicFlat"\n\n# Extent description\n'
                'RW 32 FLAT "%s" 0\n\n# The Disk Data Base \n#DDB\n\n'
                'ddb.encoding = "UTF-8"\n' % flat)


def write(root):
    vm = os.path.join(root, 'a')
    other = os.path.join(root, 'ab')
    os.makedirs(os.path.join(vm, 'sub'), exist_ok=True)
    os.makedirs(other, exist_ok=True)
    disks = {
        'base': os.path.join(vm, 'd0.tqdk'),
        'sub': os.path.join(vm, 'sub', 'd.tqdk'),
        'full': os.path.join(vm, 'full.tqdk'),
        'other': os.path.join(other, 'x.tqdk'),
    }
    for path in disks.values():
        write_flat_disk(path)

    config = [
        ('config.version', 8),
        ('virtualHW.version', 21),
        ('displayName', 'Fixture VM'),
        ('scsi0.present', 'TRUE'),
        ('scsi0:0.present', 'TRUE'),
        ('scsi0:0.fileName', 'd0.tqdk'),
        ('scsi0:1.present', 'TRUE'),
        ('scsi0:1.fileName', 'sub/d.tqdk'),
        ('scsi0:1.mode', 'independent-persistent'),
        ('snapshot.numRollingTiers', 2),
        ('rollingTier0.uid', 1),
        ('rollingTier0.interval', 60),
        ('rollingTier0.maximum', 3),
        ('rollingTier1.uid', 2),
        ('rollingTier1.interval', 600),
        ('rollingTier1.baseTier', 1),
        ('rollingTier1.baseTierInterval', 3),
        ('rollingTier1.displayName', 'Hourly'),
    ]
    write_dict(os.path.join(vm, 'vm.tqx'), config)

    # uids: A 1, A1 3, A2 5, B 7, B1 8, screenshots 10 (under A), 11 (under B).
    snapshots = [
        # uid, parent, name, type, disks
        (1, 0, 'A', 1, [('scsi0:0', 'd0.tqdk', 0)]),
        (3, 1, 'A1', 0, [('scsi0:0', 'd0.tqdk', 0), ('scsi0:1', 'sub/d.tqdk', 1),
                         ('scsi0:2', disks['full'], 0), ('scsi0:3', disks['other'], 0)]),
        (7, 0, 'B', 2, []),
        (5, 1, 'A2', 0, []),
        (8, 7, 'B1', 0, []),
    ]
    db = [
        ('snapshot.lastUID', 11),
        ('snapshot.current', 3),
        ('snapshot.numSnapshots', len(snapshots)),
        ('snapshot.mru.maxNum', 3),
        ('snapshot.mru0.uid', 5),
        ('snapshot.mru1.uid', 9),
        ('snapshot.mru2.uid', 7),
        ('numCloneOf', 1),
        ('cloneOf0', '/vms/base/base.tqx'),
        ('numSentinels', 2),
        ('sentinel0', 'first'),
        ('sentinel1', 'second'),
    ]
    for i, (uid, parent, name, kind, node_disks) in enumerate(snapshots):
        p = 'snapshot%d.' % i
        db += [(p + 'uid', uid), (p + 'parent', parent), (p + 'filename', 'vm-Snapshot%d.tqsn' % uid),
               (p + 'displayName', name), (p + 'description', 'about ' + name),
               (p + 'type', kind), (p + 'createTimeHigh', uid),
               (p + 'createTimeLow', -268435456), (p + 'clientFlags', uid * 2),
               (p + 'numDisks', len(node_disks))]
        if name == 'A':
            db += [(p + 'numClones', 2), (p + 'clone0', '/vms/c1/c1.tqx'),
                   (p + 'clone1', '/vms/c2/c2.tqx'),
                   (p + 'numTiers', 3), (p + 'tiers0', 42), (p + 'tiers1', 2), (p + 'tiers2', 1)]
        for k, (node, path, mode) in enumerate(node_disks):
            db += [(p + 'disk%d.fileName' % k, path), (p + 'disk%d.node' % k, node),
                   (p + 'disk%d.mode' % k, mode), (p + 'disk%d.epoch' % k, 100 + k)]
    # A stale group left behind by an older writer.
    db += [('snapshot5.uid', 99), ('snapshot5.displayName', 'stale')]
    db += [('screenshot.numScreenshots', 2),
           ('screenshot0.uid', 10), ('screenshot0.snapshot', 1),
           ('screenshot0.filename', 'vm-Snapshot1.png'), ('screenshot0.displayName', 'shotA'),
           ('screenshot1.uid', 11), ('screenshot1.snapshot', 7),
           ('screenshot1.filename', 'vm-Snapshot7.png'), ('screenshot1.displayName', 'shotB'),
           ('screenshot1.createTimeLow', 5)]
    write_dict(os.path.join(vm, 'vm.tqsd'), db)


def geti(d, key, default=0):
    try:
        return int(d.get(key.lower(), default))
    except ValueError:
        return default


def read(tqx, tqsd):
    c = read_dict(tqx)
    d = read_dict(tqsd)
    tier_uids = [geti(c, 'rollingTier%d.uid' % t) for t in range(geti(c, 'snapshot.numRollingTiers'))]
    nodes = {0: {'uid': 0, 'children': []}}
    order = []
    for i in range(geti(d, 'snapshot.numSnapshots')):
        p = 'snapshot%d.' % i
        parent = geti(d, p + 'parent')
        if parent not in nodes:
            raise SystemExit('child before parent')
        uid = geti(d, p + 'uid')
        ntiers = [d.get(p + 'tiers%d' % k, '') for k in range(geti(d, p + 'numTiers'))]
        node = {
            'uid': uid, 'parent': parent, 'children': [], 'type': geti(d, p + 'type'),
            'name': d.get(p + 'displayname', ''), 'desc': d.get(p + 'description', ''),
            'file': d.get(p + 'filename', ''), 'flags': geti(d, p + 'clientFlags'),
            'time': (geti(d, p + 'createTimeHigh') << 32) | (geti(d, p + 'createTimeLow') & 0xffffffff),
            'clones': [d.get(p + 'clone%d' % k, '') for k in range(geti(d, p + 'numClones'))],
            'tiers': [t for t in tier_uids if str(t) in ntiers],
            'disks': ['%s=%s/%d' % (d.get(p + 'disk%d.node' % k, ''),
                                    d.get(p + 'disk%d.filename' % k, ''),
                                    geti(d, p + 'disk%d.mode' % k))
                      for k in range(geti(d, p + 'numDisks'))],
        }
        nodes[uid] = node
        nodes[parent]['children'].append(node)
    for j in range(geti(d, 'screenshot.numScreenshots')):
        p = 'screenshot%d.' % j
        owner = geti(d, p + 'snapshot')
        if owner not in nodes:
            raise SystemExit('screenshot of a missing snapshot')
        uid = geti(d, p + 'uid')
        node = {'uid': uid, 'parent': owner, 'children': [], 'type': 3,
                'name': d.get(p + 'displayname', ''), 'desc': d.get(p + 'description', ''),
                'file': d.get(p + 'filename', ''), 'flags': geti(d, p + 'clientFlags'),
                'time': (geti(d, p + 'createTimeHigh') << 32) | (geti(d, p + 'createTimeLow') & 0xffffffff),
                'clones': [], 'tiers': [], 'disks': []}
        nodes[uid] = node
        nodes[owner]['children'].append(node)

    out = []

    def visit(node):
        for child in node['children']:
            out.append('node %d parent=%d type=%d name=%s desc=%s file=%s flags=%d time=%d '
                       'clones=%s tiers=%s disks=%s' % (
                           child['uid'], child['parent'], child['type'], child['name'],
                           child['desc'], child['file'], child['flags'], child['time'],
                           ','.join(child['clones']), ','.join(map(str, child['tiers'])),
                           ','.join(child['disks'])))
            visit(child)

    visit(nodes[0])
    out.append('current %d' % geti(d, 'snapshot.current'))
    out.append('mru %s' % ','.join(str(geti(d, 'snapshot.mru%d.uid' % i))
                                  for i in range(geti(d, 'snapshot.mru.maxNum', 4))))
    out.append('lastUID %d' % geti(d, 'snapshot.lastUID'))
    for t in range(geti(c, 'snapshot.numRollingTiers')):
        p = 'rollingTier%d.' % t
        out.append('tier %d interval=%d base=%d baseInterval=%d' % (
            geti(c, p + 'uid'), geti(c, p + 'interval'), geti(c, p + 'baseTier'),
            geti(c, p + 'baseTierInterval')))
    out.append('cloneOf %s' % ','.join(d.get('cloneof%d' % i, '') for i in range(geti(d, 'numCloneOf'))))
    print('\n'.join(out))


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'write':
        write(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == 'read':
        read(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
