"""Writes a file that was just linked again, in one piece, in its place.

The linker writes its output a few kilobytes at a time, and the kernel
keeps such a file in the page cache as that many small pages.  Every
process that maps the file then maps and unmaps it page by page: for
libnorvane and tolvik that was about a millisecond of each tolvik run,
nearly a tenth of a query of a large configuration.  The same bytes written
by one write are kept in large folios, which map in a few steps.

The copy keeps the file's mode and times, so the build sees the file it
linked, and replaces it by a rename, so a reader never meets half a file.

    python3 cmake/writeWhole.py FILE
"""
import os
import sys


def main():
    path = sys.argv[1]
    st = os.stat(path)
    with open(path, 'rb') as f:
        data = f.read()
    temporary = path + '.whole'
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, st.st_mode & 0o7777)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, st.st_mode & 0o7777)
        finally:
            os.close(fd)
        os.utime(temporary, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.replace(temporary, path)
    except BaseException:
        # The linked file stays as it was.
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


if __name__ == '__main__':
    main()
