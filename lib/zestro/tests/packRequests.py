#!/usr/bin/env python3
"""Packs the request table of zestroSchemaTest.cc with the Python protobuf
runtime from the generated .proto units; one hex line per case.

usage: packRequests.py PROTOC PROTO_DIR WORK_DIR
"""
import importlib
import subprocess
import sys

CASES = [
    ('Bootstrap', 'Bootstrap_MessageReply', {'seq': -1, 'choice': 2}),
    ('Audio', 'Audio_SetBackingInfo', {'emulation': 2}),
    ('Audio', 'Audio_SetBackingInfo', {'hostDevice': '', 'emulation': 2}),
    ('Sensor', 'Sensor_SetCompass', {'compensatedMagneticNorth': 90.0}),
    ('ZestroSample', 'ZestroSample_SetBlobValue', {'blobValue': b''}),
    ('Bootstrap', 'Bootstrap_Kill', {}),
    ('Hbr', 'Hbr_SetHBRVmConfig', {
        'generation': 1 << 40, 'vmReplicationId': 'r\u00e9p', 'port': 902, 'rpo': -5,
        'quiesceGuestEnabled': True, 'paused': False, 'oppUpdatesEnabled': True,
        'netCompressionEnabled': False, 'netEncryptionEnabled': True, 'encryptionPort': 0,
        'dataSetsReplicationEnabled': True}),
]


def main(argv):
    protoc, proto_dir, work = argv[1:]
    units = sorted({c[0] for c in CASES})
    subprocess.run([protoc, '--proto_path=' + proto_dir, '--python_out=' + work] +
                   ['%s.proto' % u for u in units + ['ZestroTransportStatus']], check=True)
    sys.path.insert(0, work)
    for unit, message, values in CASES:
        module = importlib.import_module('%s_pb2' % unit)
        msg = getattr(module, message)(**values)
        print(msg.SerializeToString().hex())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
