#!/usr/bin/env python3
"""An independent reader and writer of disk descriptor texts, for the tests.

    descriptorRef.py normal FILE      parse FILE, print the composed text
    descriptorRef.py newlink JSON     print a new link's first text

Written from the format's rules, not from the library.  Works on bytes:
disk-database values stay as read; the parent hint, the change-track path
and extent texts are decoded from the descriptor's encoding and encoded
back (all of them in UTF-8 when one cannot be held by the encoding).
Exit status 1 and the error name on stderr when the text is refused.
"""
import json
import sys

ENCODINGS = {"utf-8": ("UTF-8", "utf-8"), "windows-1252": ("windows-1252", "cp1252")}
KINDS = ["SPARSE", "FLAT", "ZERO", "DUNFS", "VPCSPARSE", "VHDX", "NBD", "VPCFLAT",
         "LEGACYDUNFS", "DUNFSSPARSE", "EMPTY", "DUNFSRDM", "DUNFSRAW", "DUNFSFLATDELTA",
         "LEGACYDUNFSSPARSE", "LEGACYDUNFSRDM", "PARALLELSSPARSE", "THIRDPARTY", "PLUGIN",
         "SESPARSE", "KOVASSPARSE"]
NOT_READ = {"NBD", "EMPTY", "DUNFSFLATDELTA", "PLUGIN"}
READ_KINDS = {k: i for i, k in enumerate(KINDS) if k not in NOT_READ}
READ_KINDS.update({"V2I": 17, "TIB": 17, "SPF": 17})
ACCESS = {"RDONLY": 1, "RW": 2, "NOACCESS": 3}
ACCESS_NAMES = ["XXX", "RDONLY", "RW", "NOACCESS", "XXX"]
CREATE_TYPES = [None, "custom", "monolithicSparse", "monolithicFlat", "legacySparse",
                "legacyPlain", "legacySafeRaw", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                "fullDevice", "partitionedDevice", "dunfs", "dunfsSparse", "dunfsLegacy",
                "dunfsLegacySparse", None, "dunfsRawDeviceMap", "dunfsPassthroughRawDeviceMap",
                None, "dunfsRaw", "vpcFlat", "vpcSparse", "streamOptimized", "parallels",
                "plugin", None, "seSparse", "kovasSparse", "vhdx"]
BLANK = b" \t"


class Refused(Exception):
    pass


def lines(data):
    data = data.split(b"\0", 1)[0]
    i = 0
    while i < len(data):
        start = i
        while i < len(data) and i - start < 8192 and data[i:i + 1] not in (b"\n", b"\r"):
            i += 1
        line = data[start:i]
        if i < len(data) and i - start < 8192:
            if data[i:i + 2] == b"\r\n":
                i += 2
            else:
                i += 1
        yield line


def create_type(name):
    for i, n in enumerate(CREATE_TYPES):
        if n is not None and n.lower() == name.decode("latin-1").lower():
            return i
    raise Refused("INVALIDDISK")


def encoding_of(name):
    row = ENCODINGS.get(name.decode("latin-1").lower())
    if row is None:
        raise Refused("ENCODING")
    return row


def extent(line):
    if b" " not in line and b"\t" not in line:
        return None
    i = 0
    while i < len(line) and line[i:i + 1] not in (b" ", b"\t"):
        i += 1
    word = line[:i].decode("latin-1").upper()
    if word not in ACCESS:
        return None
    rest = line[i:].lstrip(BLANK)
    j = 0
    while j < len(rest) and rest[j:j + 1].isdigit():
        j += 1
    if j == 0:
        return None
    size = int(rest[:j])
    if size >= 1 << 64:
        return None
    rest = rest[j:].lstrip(BLANK)
    k = 0
    while k < len(rest) and rest[k:k + 1] not in (b" ", b"\t"):
        k += 1
    kind = READ_KINDS.get(rest[:k].decode("latin-1").upper())
    if kind is None:
        return None
    text = rest[k:].lstrip(BLANK)
    return [kind, ACCESS[word], size, text if text else None]


def parse(data, file_name=None):
    d = {"version": 0, "cid": None, "parentCid": None, "createType": 0, "hint": None,
         "ctk": None, "encoding": None, "ddb": {}, "extents": [], "keyId": None}
    for line in lines(data):
        if line.startswith(b"#") or not line.strip(BLANK):
            continue
        e = extent(line)
        if e is not None:
            d["extents"].append(e)
            continue
        if b"=" not in line:
            raise Refused("INVALIDDISK")
        key, value = line.split(b"=", 1)
        key = key.strip(BLANK)
        value = value.lstrip(BLANK)
        if value[:1] in (b'"', b"'"):
            last = value.rfind(value[:1], 1)
            if last < 0:
                raise Refused("INVALIDDISK")
            value = value[1:last]
        value = value.rstrip(BLANK)
        k = key.decode("latin-1").lower()
        if k == "version":
            if d["version"]:
                raise Refused("INVALIDDISK")
            if not value.isdigit() or int(value) == 0:
                raise Refused("INVALIDDISK")
            d["version"] = int(value)
            if d["version"] >= 8:
                raise Refused("UNSUPPORTEDDISKVERSION")
        elif k in ("cid", "parentcid"):
            field = "cid" if k == "cid" else "parentCid"
            if d[field] is not None:
                raise Refused("INVALIDDISK")
            d[field] = int(value[:8], 16)
        elif k == "createtype" or k == "ddb.createtype":
            if d["createType"]:
                raise Refused("INVALIDDISK")
            d["createType"] = create_type(value)
        elif k in ("parentfilenamehint", "ddb.parentfilename"):
            if d["hint"] is not None:
                raise Refused("INVALIDDISK")
            d["hint"] = value
        elif k == "changetrackpath":
            d["ctk"] = value
        elif k == "encoding":
            d["encoding"] = encoding_of(value)
        elif k == "keyid":
            d["keyId"] = int(value[:8], 16)
        elif k in ("ddb.iofilters", "ddb.iofilters.copy", "ddb.sidecars"):
            raise Refused("INVALIDDISK")
        elif k.startswith("ddb."):
            d["ddb"][key[4:]] = value
    d["inHeader"] = d["encoding"] is not None
    if not d["inHeader"]:
        if b"encoding" not in d["ddb"]:
            raise Refused("no encoding given")
        d["encoding"] = encoding_of(d["ddb"][b"encoding"])
    codec = d["encoding"][1]
    try:
        for f in ("hint", "ctk"):
            if d[f] is not None:
                d[f] = d[f].decode(codec)
        for e in d["extents"]:
            if e[3] is not None:
                e[3] = e[3].decode(codec)
    except UnicodeDecodeError:
        raise Refused("ENCODING")
    if not d["inHeader"]:
        d["ddb"][b"encoding"] = d["encoding"][0].encode()
    if not d["extents"]:
        raise Refused("INVALIDDISK")
    if d["createType"] in (2, 22) and file_name is not None:
        d["extents"][0][3] = '"%s"' % file_name.rsplit("/", 1)[-1]
    return d


def encode_all(strings, encoding):
    """The strings in the encoding, or all in UTF-8 when one does not fit."""
    try:
        return [None if s is None else s.encode(encoding[1]) for s in strings], encoding
    except UnicodeEncodeError:
        utf8 = ENCODINGS["utf-8"]
        return [None if s is None else s.encode("utf-8") for s in strings], utf8


def compose_normal(d):
    strings = [d["hint"], d["ctk"]] + [e[3] for e in d["extents"]]
    out, enc = encode_all(strings, d["encoding"])
    ddb = dict(d["ddb"])
    if not d["inHeader"]:
        ddb[b"encoding"] = enc[0].encode()
    t = b"# Disk DescriptorFile\nversion=%d\n" % d["version"]
    if d["inHeader"]:
        t += b'encoding="%s"\n' % enc[0].encode()
    t += b"CID=%08x\nparentCID=%08x\n" % (d["cid"] or 0, d["parentCid"] or 0)
    t += b'createType="%s"\n' % CREATE_TYPES[d["createType"]].encode()
    if d["keyId"]:
        t += b"keyID=%08x\n" % d["keyId"]
    t += b'parentFileNameHint="%s"\n' % out[0] if out[0] is not None else b"\n"
    t += b"# Extent description\n"
    for e, text in zip(d["extents"], out[2:]):
        t += b"%s %d %s %s\n" % (ACCESS_NAMES[e[1]].encode(), e[2], KINDS[e[0]].encode(),
                                 text or b"")
    if out[1] is not None:
        t += b'\n# Change Tracking File\nchangeTrackPath="%s"\n' % out[1]
    t += b"\n# The Disk Data Base \n#DDB\n\n"
    for k in sorted(ddb):
        t += b'ddb.%s = "%s"\n' % (k, ddb[k])
    return t


def compose_new_link(j):
    version = 1
    if j.get("dataKey"):
        version = 2
    if j.get("changeTrackPath") is not None:
        version = 3
    if j.get("objType") == 2:
        version = 7
    elif j.get("objectStore"):
        version = 4
    enc = ENCODINGS[j["encoding"].lower()]
    strings = [j.get("changeTrackPath")] + [e["line"] for e in j["extents"]]
    out, enc = encode_all(strings, enc)
    t = b"# Disk Descriptor file\nversion=%d\n" % version
    if j.get("inHeader"):
        t += b'encoding="%s"\n' % enc[0].encode()
    t += b'createType="%s"\n' % j["createType"].encode()
    t += j.get("encryptionLines", "").encode()
    t += b"# Extent description\n"
    for e, line in zip(j["extents"], out[1:]):
        t += b"%s %d %s" % (e["access"].encode(), e["size"], line)
    if out[0] is not None:
        t += b'\n# Change Tracking File\nchangeTrackPath="%s"\n' % out[0]
    t += b"\n# The Disk Data Base \n#DDB\n\n"
    if not j.get("inHeader"):
        t += b'ddb.encoding = "%s"\n' % enc[0].encode()
    return t


def main():
    try:
        if sys.argv[1] == "normal":
            with open(sys.argv[2], "rb") as f:
                data = f.read()
            name = sys.argv[3] if len(sys.argv) > 3 else None
            sys.stdout.buffer.write(compose_normal(parse(data, name)))
        else:
            with open(sys.argv[2]) as f:
                sys.stdout.buffer.write(compose_new_link(json.load(f)))
    except Refused as r:
        sys.stderr.write(str(r) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
