# Runs every query of tolvik that prints a document, on each fixture given
# and in each output format, and reads standard output back with Python's
# own json, yaml and tomllib: with a format asked for it must be one
# document and nothing else.  Prints one line per run that does not parse
# (nothing when all do) and the notices that went to standard error.
#   formattedQueries.py <tolvik> <vm>...
import concurrent.futures
import json
import subprocess
import sys
import tomllib

import yaml

QUERIES = [
    ["Chipset", "query"], ["ConfigParams", "query"], ["Disk", "query"],
    ["Disk", "IsPresent", "scsi0:0"], ["Ethernet", "query"],
    ["Ethernet", "IsPresent", "ethernet0"], ["MKS", "query"], ["Moltras", "Query"],
    ["Nvme", "query"], ["Nvme", "FindFirstFree", "nvme7"], ["SHAREFS", "query"],
    ["Sata", "query"], ["Sata", "FindFirstFree", "sata7"], ["Sata", "IsPresent", "sata0"],
    ["Serial", "Query"], ["Tools", "Query"],
]
PARSERS = {"json": json.loads, "yaml": yaml.safe_load, "toml": tomllib.loads}


def run(tolvik, vm, query, fmt):
    r = subprocess.run([tolvik, vm] + query + ["-f", fmt], capture_output=True)
    name = " ".join([vm.rsplit("/", 1)[-1]] + query + ["-f", fmt])
    if r.returncode != 0:
        return name, None if r.stdout == b"" else "exit %d with output" % r.returncode, ""
    try:
        PARSERS[fmt](r.stdout.decode("utf-8"))
    except Exception as e:  # any parser's refusal
        return name, "does not parse: %s: %r" % (type(e).__name__, r.stdout[:80]), ""
    return name, None, r.stderr.decode("utf-8", "replace")


def main():
    tolvik, vms = sys.argv[1], sys.argv[2:]
    runs = [(vm, q, f) for vm in vms for q in QUERIES for f in PARSERS]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda a: run(tolvik, *a), runs))
    for name, problem, err in results:
        if problem is not None:
            print("%s: %s" % (name, problem))
    notices = sorted({err for _, problem, err in results if problem is None and err})
    for err in notices:
        sys.stderr.write(err)


main()
