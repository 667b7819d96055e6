#!/usr/bin/env python3
"""Which files a snapshot delete removes, worked out from the VM's files alone.

  deleteModel.py <tqx> <uid,uid,...> <deleteChildren 0|1>

prints one line per file the delete removes, its name relative to the VM
directory, sorted; or "error UNKNOWNUID" when a uid is not in the tree
(then nothing is removed).

The model reads the configuration, the snapshot database and the disks'
descriptors itself (parents by their hint, found beside the child or along
the search path), builds the disk tree with each disk's owner, and releases
the deleted snapshots' disks: a disk goes when it is deletable, has no
child and has a parent; then its former parent goes too while that one is
deletable, owned by nobody, childless and not a base disk.  Nothing outside
the VM directory goes.  State and memory files go unless the VM is
suspended in that state; a screenshot goes only with its image.
"""
import os
import re
import sys


def read_dict(path):
    d = {}
    if not os.path.exists(path):
        return d
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#') or '=' not in line:
                continue
            key, value = line.split('=', 1)
            key = key.strip().lower()
            value = value.strip()
            if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
                value = value[1:-1]
            d[key] = value.replace('|22', '"').replace('|7C', '|')
    return d


def descriptor(path):
    with open(path, 'rb') as f:
        head = f.read(1 << 16).decode('latin-1')
    hint = re.search(r'parentFileNameHint="([^"]*)"', head)
    deletable = re.search(r'ddb\.deletable\s*=\s*"([^"]*)"', head)
    return (hint.group(1) if hint else None,
            not (deletable and deletable.group(1).lower() == 'false'))


def main():
    tqx, uids, children = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
    uids = [int(u) for u in uids.split(',') if u]
    vmdir = os.path.realpath(os.path.dirname(tqx))
    cfg = read_dict(tqx)
    db = read_dict(tqx[:-len('.tqx')] + '.tqsd')
    search = [os.path.join(vmdir, p) for p in cfg.get('filesearchpath', '').split(';') if p]

    def full(name, base=vmdir):
        return os.path.realpath(os.path.join(base, name))

    # The snapshot tree.
    nodes = {}
    for i in range(int(db.get('snapshot.numsnapshots', '0'))):
        p = 'snapshot%d.' % i
        nodes[int(db[p + 'uid'])] = {
            'parent': int(db.get(p + 'parent', '0')),
            'file': db.get(p + 'filename'),
            'disks': [db[p + 'disk%d.filename' % k]
                      for k in range(int(db.get(p + 'numdisks', '0')))],
        }
    shots = {}
    for i in range(int(db.get('screenshot.numscreenshots', '0'))):
        p = 'screenshot%d.' % i
        shots[int(db[p + 'uid'])] = db.get(p + 'filename')

    # The disk tree: each disk with its parent, owner and deletable flag.
    parent, owner, deletable = {}, {}, {}

    def add(path):
        while path is not None and path not in parent:
            hint, ok = descriptor(path)
            deletable[path] = ok
            found = None
            if hint is not None:
                for base in [os.path.dirname(path)] + search:
                    cand = full(hint if base == os.path.dirname(path) else
                                os.path.basename(hint), base)
                    if os.path.exists(cand):
                        found = cand
                        break
            parent[path] = found
            path = found

    def find(name):
        for base in [vmdir] + search:
            cand = full(name if base == vmdir else os.path.basename(name), base)
            if os.path.exists(cand):
                return cand
        return full(name)

    for key, value in cfg.items():
        m = re.match(r'^((?:scsi|sata|nvme|ide)\d+:\d+)\.filename$', key)
        if m and cfg.get(m.group(1) + '.present', 'false').lower() == 'true':
            path = find(value)
            add(path)
            owner[path] = 'running'
    for uid, n in nodes.items():
        for d in n['disks']:
            path = find(d)
            add(path)
            owner[path] = uid

    def childless(path):
        return all(p != path for p in parent.values())

    def inside(path):
        return os.path.dirname(path) == vmdir

    if any(u not in nodes and u not in shots for u in uids):
        print('error UNKNOWNUID')
        return

    suspend = cfg.get('checkpoint.vmstate')
    suspend = full(suspend) if suspend else None
    removed = []

    def release(path):
        owner.pop(path, None)
        if not deletable[path] or not childless(path) or parent[path] is None \
                or not inside(path):
            return
        while True:
            removed.append(path)
            up = parent.pop(path)
            if up is None or not deletable[up] or up in owner or not childless(up) \
                    or parent.get(up) is None or not inside(up):
                return
            path = up

    def delete_node(uid):
        n = nodes.pop(uid)
        state = full(n['file']) if n['file'] else None
        if state is not None and os.path.exists(state) and state != suspend:
            removed.append(state)
            mem = re.sub(r'\.(tqsn|tqss)$', '.tqem', state)
            if os.path.exists(mem):
                removed.append(mem)
        for d in n['disks']:
            release(find(d))
        for other in nodes.values():
            if other['parent'] == uid:
                other['parent'] = n['parent']

    def subtree(uid):
        out = []
        for c in sorted(u for u, o in nodes.items() if o['parent'] == uid):
            out.append(c)
            out.extend(subtree(c))
        return out

    for uid in uids:
        if uid in shots:
            image = full(shots[uid])
            if os.path.exists(image):
                removed.append(image)
            continue
        if uid not in nodes:
            continue
        if children:
            for c in subtree(uid):
                if c in nodes:
                    delete_node(c)
        delete_node(uid)

    for path in sorted(os.path.relpath(p, vmdir) for p in removed):
        print(path)


main()
