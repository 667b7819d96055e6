#!/usr/bin/env python3
"""An independent reader of configuration text for the mapping's tests.

Written from the text format (name = "value" lines, "|xx" escapes) and the
storage tables, never from the code under test:

  tqxRef.py expect FILE     the nodes a read of FILE must give (storage, the
                            other devices, a selection of options), one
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
    expect_devices(d, out)
    for k in sorted(out):
        print('%s=%s' % (k, out[k]))


def expect_devices(d, out):
    """The devices beside storage and a selection of option groups."""
    def b(v):
        return '1' if v else '0'

    def ival(key, default):
        v = text(d, key)
        try:
            return str(int(v)) if v is not None else str(default)
        except ValueError:
            return str(default)

    out['dev/#_vcpu/class/vcpu/num'] = ival('numvcpus', 1)
    out['dev/#_vcpu/class/vcpu/coresPerSocket'] = ival('cpuid.coresPerSocket', 0)
    out['dev/#_vcpu/ix'] = '140001'
    out['dev/#_memory/class/memory/sizeMb'] = ival('memsize', 32)
    out['dev/#_memory/class/memory/maxSizeMb'] = ival('memory.maxsize', 0)
    out['dev/#_memory/class/memory/maxGrow'] = ival('memory.maxgrow', 16)
    out['dev/#_memory/ix'] = '10001'
    if truth(d, 'vmi.present', False):
        out['dev/#_vmi/ix'] = '170001'
    k = 0
    for n in range(10):
        p = 'ethernet%d' % n
        if not truth(d, p + '.present', False):
            continue
        k += 1
        e = 'dev/#_nic%d/' % n
        c = e + 'class/nic/'
        out[e + 'ix'] = str(50000 + k)
        out[e + 'name'] = 'Ethernet %d' % (n + 1)
        ct = text(d, p + '.connectionType', 'bridged')
        dev = text(d, p + '.devName') or ''
        if not dev.startswith(('ornic', 'ornet', 'bond')):
            dev = ''
        out[c + 'emulation'] = text(d, p + '.virtualDev', 'vlance').lower()
        out[c + 'devName'] = dev
        sw = text(d, p + '.dvs.switchId')
        net = text(d, p + '.networkName')
        backing = None
        if sw:
            hostif = 'dvs'
        elif net:
            hostif = 'networkName'
        elif dev and ct.lower() == 'monitor_dev':
            hostif = 'monitor_dev'
        elif ct.lower() == 'hostonly':
            hostif, backing = 'hostOnly', '/dev/ornet1'
        elif ct.lower() == 'nat':
            hostif, backing = 'nat', '/dev/ornet8'
        elif ct.lower() == 'custom':
            hostif, backing = 'custom', text(d, p + '.vnet', '')
            out[c + 'hostif/custom/ornet'] = backing
        elif ct.lower() == 'pvn':
            hostif, backing = 'pvn', text(d, p + '.pvnID', '')
            out[c + 'hostif/pvn/pvnID'] = backing
        else:
            hostif, backing = 'bridged', '/dev/ornet0'
        out[c + 'hostif'] = hostif
        if backing is not None:
            out[c + 'backingName'] = backing
        at = (text(d, p + '.addressType') or '').lower()
        if at == 'static':
            out[c + 'addressType'], out[c + 'address'] = 'static', text(d, p + '.address', '')
        elif at in ('generated', 'kettrin'):
            out[c + 'addressType'] = at
            out[c + 'address'] = text(d, p + '.generatedAddress', '')
        else:
            out[c + 'addressType'], out[c + 'address'] = 'none', ''
        out[c + 'bandwidthLimitKbps/outgoing'] = ival(p + '.txbw.limit', -1)
    k = 0
    for n in range(32):
        p = 'serial%d' % n
        if not truth(d, p + '.present', False):
            continue
        k += 1
        e = 'dev/#_serial%d/' % n
        out[e + 'ix'] = str(90000 + k)
        out[e + 'name'] = 'Serial %d' % (n + 1)
        ft = (text(d, p + '.fileType') or 'device').lower()
        if ft not in ('device', 'file', 'thinprint', 'pipe', 'network'):
            ft = 'device'
        out[e + 'class/serial/hostif'] = ft
        fname = text(d, p + '.fileName', '')
        node = {'device': 'hostdev', 'file': 'filePath', 'pipe': 'filePath',
                'network': 'url'}.get(ft)
        if node:
            out[e + 'class/serial/hostif/%s/%s' % (ft, node)] = fname
        if ft in ('pipe', 'network'):
            ep = (text(d, p + '.%s.endPoint' % ft) or 'server').lower()
            out[e + 'class/serial/hostif/%s/endPoint' % ft] = \
                ep if ep in ('client', 'server', 'named') else 'server'
    k = 0
    for n in range(3):
        p = 'parallel%d' % n
        if not truth(d, p + '.present', False):
            continue
        k += 1
        e = 'dev/#_parallel%d/' % n
        out[e + 'ix'] = str(80000 + k)
        ft = (text(d, p + '.fileType') or 'device').lower()
        out[e + 'class/parallel/hostif'] = 'file' if ft == 'file' else 'device'
    k = 0
    for n in range(2):
        p = 'floppy%d' % n
        if not truth(d, p + '.present', n == 0):
            continue
        k += 1
        e = 'dev/#_floppy%d/' % n
        out[e + 'ix'] = str(40000 + k)
        ft = (text(d, p + '.fileType') or 'device').lower()
        fname = text(d, p + '.fileName', '/dev/fd%d' % n)
        if ft == 'file':
            out[e + 'class/floppy/hostif'] = 'image'
            out[e + 'class/floppy/hostif/image/filePath'] = fname
        elif ft == 'device':
            out[e + 'class/floppy/hostif'] = 'device'
            out[e + 'class/floppy/hostif/device/hostdev'] = fname
    if truth(d, 'usb.present', False):
        pa = text(d, 'usb.generic.pluginAction', 'ask')
        out['dev/#_usbCtlr/class/usbCtlr/pluginAction'] = \
            pa if pa in ('ask', 'guest', 'host') else 'ask'
        out['dev/#_usbCtlr/class/usbCtlr/ehci'] = b(truth(d, 'ehci.present', False))
    if truth(d, 'usb_xhci.present', False):
        out['dev/#_xhciCtlr/ix'] = '200001'
    if truth(d, 'sound.present', False) and text(d, 'sound.virtualDev') is not None:
        vd = text(d, 'sound.virtualDev').lower()
        em = vd if vd in ('es1371', 'hdaudio') else 'sb16'
        out['dev/#_audio/class/audio/emulation'] = em
        if em != 'sb16':
            fname = text(d, 'sound.fileName', '/dev/dsp')
            out['dev/#_audio/class/audio/emulation/%s/hostdev' % em] = fname
            out['dev/#_audio/class/audio/emulation/%s/autodetect' % em] = b(
                fname.lower() == '-1' or truth(d, 'sound.autodetect', False))
    out['dev/#_svga/class/svga/autodetect'] = b(truth(d, 'svga.autodetect', True))
    out['dev/#_svga/class/svga/maxWidth'] = ival('svga.maxWidth', 2560)
    out['dev/#_svga/class/svga/maxHeight'] = ival('svga.maxHeight', 1600)
    k = 0
    for n in range(15):
        p = 'pciBridge%d' % n
        if truth(d, p + '.present', False):
            k += 1
            e = 'dev/#_pciBridge%d/' % n
            out[e + 'ix'] = str(160000 + k)
            out[e + 'class/pciBridge/virtualDev'] = text(d, p + '.virtualDev', 'pciBridge')
            out[e + 'class/pciBridge/functions'] = ival(p + '.functions', 1)
    k = 0
    for n in range(128):
        p = 'pciPassthru%d' % n
        if truth(d, p + '.present', False):
            k += 1
            e = 'dev/#_pciPassthru%d/' % n
            out[e + 'ix'] = str(190000 + k)
            out[e + 'name'] = 'PCI Passthrough Device %d' % n
    if truth(d, 'kestil0.present', False):
        out['dev/#_kestil0/class/kestil/cid'] = ival('kestil0.id', -1)

    version = int(text(d, 'config.version', '8'))
    if version <= 7 and text(d, 'snapshot.version') is not None:
        version = 8
    out['opt/redoLogDir'] = text(d, 'redoLogDir' if version <= 7 else 'workingDir', '')
    out['firmware'] = text(d, 'firmware', 'bios')
    for node, key in (('priority/grabbed', 'priority.grabbed'),
                      ('priority/ungrabbed', 'priority.ungrabbed')):
        v = (text(d, key) or '').lower()
        out[node] = v if v in ('high', 'normal', 'low') else 'default'
    n = int(text(d, 'snapshot.numRollingTiers', '0'))
    for i in range(n):
        out['snapshot/rollingTier/#%x/index' % i] = str(i)
        out['snapshot/rollingTier/#%x/interval' % i] = ival('rollingTier%d.interval' % i, 0)
    n = int(text(d, 'sharedFolder.maxNum', '0'))
    for i in range(n):
        p = 'sharedFolder%d' % i
        if truth(d, p + '.present', False):
            e = 'sharedFolder/#%x/' % i
            out[e + 'hostPath'] = text(d, p + '.hostPath', '')
            out[e + 'writeAccess'] = b(truth(d, p + '.writeAccess', False))
            ex = (text(d, p + '.expiration') or '').lower()
            out[e + 'expiration'] = ex if ex in ('never', 'session') else 'never'
    for op in ('powerOff', 'powerOn', 'suspend', 'reset'):
        v = (text(d, 'powerType.' + op) or 'soft').lower()
        out['powerType/' + op] = v if v in ('hard', 'soft') else 'soft'
    n = int(text(d, 'readme.numFiles', '0'))
    for i in range(n):
        name = text(d, 'readme%d.fileName' % i)
        if name is None:
            break
        if name.lower().endswith(('.txt', '.doc', '.docx', '.htm', '.html', '.rtf')):
            out['readme/#%x/fileName' % i] = name
    out['vnc/enabled'] = b(truth(d, 'RemoteDisplay.vnc.enabled', False))
    out['vnc/port'] = ival('RemoteDisplay.vnc.port', 5900)
    out['panemo/showTaskbar'] = '0'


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
