#!/usr/bin/python3
# A deliberately slow file system for the swarm benchmark: a FUSE pass-through
# to a backing folder whose writes are throttled to a byte rate and whose
# syncs each wait a fixed time, as on a USB stick or a busy network folder.
#   slowfs.py <backing> <mountpoint> <MiB/s> <sync-ms>
# Runs in the foreground until unmounted (umount <mountpoint>).
import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class SlowPassThrough(Operations):
    def __init__(self, root, rate, sync_ms):
        self.root = root
        self.rate = rate * 1024 * 1024
        self.sync_s = sync_ms / 1000.0
        # Not named "lock": fusepy calls an attribute of that name for the
        # file locks programs take.
        self.throttle_lock = threading.Lock()
        self.next_free = time.monotonic()

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _throttle(self, size):
        # One shared disk: each write waits for the bytes before it.
        with self.throttle_lock:
            now = time.monotonic()
            start = max(now, self.next_free)
            self.next_free = start + size / self.rate
            wait = self.next_free - now
        if wait > 0:
            time.sleep(wait)

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        return os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self._path(path), uid, gid)

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {key: getattr(st, key) for key in (
            "st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink", "st_size", "st_uid", "st_blocks")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def mkdir(self, path, mode):
        return os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        return os.rmdir(self._path(path))

    def unlink(self, path):
        return os.unlink(self._path(path))

    def rename(self, old, new):
        return os.rename(self._path(old), self._path(new))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag", "f_frsize",
            "f_namemax")}

    def utimens(self, path, times=None):
        return os.utime(self._path(path), times)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT, mode)

    def read(self, path, length, offset, fh):
        return os.pread(fh, length, offset)

    def write(self, path, buf, offset, fh):
        self._throttle(len(buf))
        return os.pwrite(fh, buf, offset)

    def truncate(self, path, length, fh=None):
        with open(self._path(path), "r+") as f:
            f.truncate(length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return os.close(fh)

    def fsync(self, path, datasync, fh):
        time.sleep(self.sync_s)
        return 0


def main():
    backing, mountpoint, rate, sync_ms = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    FUSE(SlowPassThrough(backing, rate, sync_ms), mountpoint, foreground=True, nothreads=False, big_writes=True,
         max_write=1048576, allow_other=True)


if __name__ == "__main__":
    main()
