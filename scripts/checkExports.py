#!/usr/bin/env python3
"""Checks the names libnorvane exports against lib/interface.txt.

    checkExports.py <source root> <build dir>

Every name of lib/interface.txt must be exported (defined in the dynamic
symbol table); what is exported beyond it and the names the headers
declare and lib/exports.txt lists is reported as an error too, so that the
version script (scripts/exportMap.py) cannot quietly stop hiding.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exportMap  # noqa: E402
import genExports  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: checkExports.py <source root> <build dir>")
    root, build = sys.argv[1], sys.argv[2]
    lib = os.path.join(root, "lib")
    exported = genExports.dynamic_symbols(genExports.library_path(build), defined_only=True)
    interface = exportMap.listed_names(os.path.join(lib, "interface.txt"))
    allowed = (exportMap.header_names(lib) | exportMap.listed_names(os.path.join(lib, "exports.txt"))
               | interface)
    missing = sorted(interface - exported)
    # The linker's own symbols of a shared library are always there.
    extra = sorted(n for n in exported - allowed if n not in ("_init", "_fini"))
    for name in missing:
        print("not exported: %s" % name)
    for name in extra:
        print("exported but not in the interface: %s" % name)
    print("libnorvane exports %d names; %d of %d interface names missing, %d beyond the lists"
          % (len(exported), len(missing), len(interface), len(extra)))
    sys.exit(1 if missing or extra else 0)


if __name__ == "__main__":
    main()
