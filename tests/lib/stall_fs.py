"""A file system of one command whose start can be held up, for tests of
starts that stall: `python3 stall_fs.py MOUNTPOINT CONTROL` serves
MOUNTPOINT/cmd, a script that execs cat. Every open of it reads the file
CONTROL first: a number of seconds is waited once (the file is set back to
0), "forever" is waited until the file system is killed."""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

SCRIPT = b'#!/bin/sh\nexec cat\n'


class StallFS(Operations):
    def __init__(self, control):
        self.control = control

    def getattr(self, path, fh=None):
        now = time.time()
        times = dict(st_atime=now, st_mtime=now, st_ctime=now)
        if path == '/':
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, **times)
        if path == '/cmd':
            return dict(st_mode=stat.S_IFREG | 0o755, st_nlink=1, st_size=len(SCRIPT), **times)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return ['.', '..', 'cmd']

    def open(self, path, flags):
        with open(self.control) as f:
            value = f.read().strip()
        if value == 'forever':
            while True:
                time.sleep(3600)
        if value not in ('', '0'):
            with open(self.control, 'w') as f:
                f.write('0')
            time.sleep(float(value))
        return 0

    def read(self, path, size, offset, fh):
        return SCRIPT[offset:offset + size]


if __name__ == '__main__':
    FUSE(StallFS(sys.argv[2]), sys.argv[1], foreground=True, nothreads=False, allow_other=True)
