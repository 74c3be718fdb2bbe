"""Host faults become numbered errors at the step where they arise, with the
report's exact bytes, the error number as exit status and a whole user file.

Injected faults: strace fails the chosen call with an errno; a first traced
run finds which call that is. Real faults: a small tmpfs that fills up, and
the same tmpfs remounted read-only."""

import os
import re
import stat
import subprocess
import tempfile
import unittest

from e2e_common import (CHUNK_RECORDS, RECORD, FolderTest, fd_opened,
                        have_tool, nth, renumbered, run, strace_works, trace,
                        user_base)

CALLS = ["openat", "read", "write", "close", "flock", "fsync", "renameat",
         "unlinkat", "getdents64"]


class Fixture(FolderTest):
    COUNT = 4000

    def setUp(self):
        super().setUp()
        self.old_records = user_base(self.COUNT)
        self.old = b"".join(self.old_records)
        self.survivors = [r for i, r in enumerate(self.old_records) if i % 5]
        self.new = renumbered(self.survivors)

    def survivors_among_first(self, records):
        return sum(1 for i in range(records) if i % 5)

    def lay_out(self):
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))
        self.write("MORVANE.USE", self.old, 0o640)
        self.write("MORVANE.NDX", b"stale index")

    def check_user_file_whole(self, index_kept=True):
        self.assertEqual(self.read("MORVANE.USE"), self.old)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("MORVANE.USE")).st_mode), 0o640)
        if index_kept:
            self.assertEqual(self.read("MORVANE.NDX"), b"stale index")
        else:
            self.assertFalse(os.path.exists(self.path("MORVANE.NDX")))


def opens(name, creating=False):
    def predicate(arguments, result):
        return '"%s"' % name in arguments and (not creating or "O_CREAT" in arguments)
    return predicate


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class InjectedFaults(Fixture):
    # label, call, which call (a predicate on its arguments, and which of the
    # calls it picks), errno, error number, step, what the scratch file holds:
    # None (absent), or the number of user records whose survivors it holds.
    # The survivors reach the host before each read of the user file, so a
    # failure after the first chunk leaves exactly the first chunk's survivors.
    def cases(self, fds):
        user_fd, scratch_fd = fds
        on_fd = lambda fd: (lambda arguments, result: re.match(r"%d(,|\Z)" % fd, arguments))
        whole = self.COUNT
        return [
            ("another run holds the folder", "flock", None, 1, "EAGAIN", 70, "lock_folder", None),
            ("the folder cannot be opened", "openat", opens("."), 1, "ENODEV", 68, "lock_folder", None),
            ("no such device for the user file", "openat", opens("MORVANE.USE"), 1, "ENXIO", 68,
             "open_user_file", None),
            ("no memory to open the user file", "openat", opens("MORVANE.USE"), 1, "ENOMEM", 7,
             "open_user_file", None),
            ("medium of an unknown type", "openat", opens("MORVANE.USE"), 1, "EMEDIUMTYPE", 72,
             "open_user_file", None),
            ("write-protected disk", "openat", opens("TEMP.USE", creating=True), 1, "EROFS", 70,
             "open_scratch_file", None),
            ("no room for a new entry", "openat", opens("TEMP.USE", creating=True), 1, "ENOSPC",
             67, "open_scratch_file", None),
            ("folder refuses a new entry", "openat", opens("TEMP.USE", creating=True), 1,
             "EACCES", 75, "open_scratch_file", None),
            ("I/O error reading the first chunk", "read", on_fd(user_fd), 1, "EIO", 57,
             "read_record", 0),
            ("I/O error reading the second chunk", "read", on_fd(user_fd), 2, "EIO", 57,
             "read_record", CHUNK_RECORDS),
            ("no medium", "read", on_fd(user_fd), 2, "ENOMEDIUM", 71, "read_record", CHUNK_RECORDS),
            ("network drive stopped answering", "read", on_fd(user_fd), 1, "ETIMEDOUT", 71,
             "read_record", 0),
            ("disk full on the first write", "write", on_fd(scratch_fd), 1, "ENOSPC", 61,
             "write_record", 0),
            ("disk full on the second write", "write", on_fd(scratch_fd), 2, "ENOSPC", 61,
             "write_record", CHUNK_RECORDS),
            ("quota exhausted", "write", on_fd(scratch_fd), 2, "EDQUOT", 61, "write_record",
             CHUNK_RECORDS),
            ("I/O error flushing the scratch file", "fsync", on_fd(scratch_fd), 1, "EIO", 57,
             "close_all", whole),
            ("index delete refused", "unlinkat", opens("MORVANE.NDX"), 1, "EACCES", 75,
             "delete_index", whole),
            ("rename across disks", "renameat", opens("TEMP.USE"), 1, "EXDEV", 74, "rename", whole),
        ]

    def test_fault_to_report(self):
        self.lay_out()
        done, calls = trace(self.dir, "30", calls=CALLS)
        self.assertEqual(done.returncode, 0, done.stdout)
        fds = (fd_opened(calls, "MORVANE.USE"), fd_opened(calls, "TEMP.USE"))
        for label, call, predicate, occurrence, errno_name, number, step, scratch in self.cases(fds):
            with self.subTest(label):
                when = nth(calls, call, predicate or (lambda a, r: True), occurrence)
                self.lay_out()
                done = run(self.dir, "30", strace=[
                    "-f", "-o", "/dev/null", "-e", "trace=" + call,
                    "-e", "inject=%s:error=%s:when=%d" % (call, errno_name, when)])
                self.assertReport(done, number, step)
                self.check_user_file_whole(index_kept=step != "rename")
                if scratch is None:
                    self.assertFalse(os.path.exists(self.path("TEMP.USE")))
                    continue
                kept = self.survivors_among_first(scratch)
                self.assertEqual(self.read("TEMP.USE"), self.new[:kept * RECORD])

    def test_a_full_disk_closes_the_scratch_file_at_once(self):
        self.lay_out()
        _, calls = trace(self.dir, "30", calls=CALLS)
        scratch_fd = fd_opened(calls, "TEMP.USE")
        when = nth(calls, "write", lambda a, r: a.startswith("%d," % scratch_fd), 2)
        self.lay_out()
        with tempfile.NamedTemporaryFile(prefix="strace-full-") as log:
            done = run(self.dir, "30", strace=[
                "-f", "-o", log.name, "-e", "trace=write,close",
                "-e", "inject=write:error=ENOSPC:when=%d" % when])
            with open(log.name, encoding="utf-8", errors="replace") as f:
                text = f.read()
        self.assertReport(done, 61, "write_record")
        failed = text.index("ENOSPC")
        closed = text.find("close(%d)" % scratch_fd, failed)
        reported = text.find("Disk full", failed)
        self.assertGreater(closed, failed)
        self.assertGreater(reported, closed)


def can_mount():
    return os.geteuid() == 0 and have_tool("mount") and have_tool("umount")


@unittest.skipUnless(can_mount(), "mounting a tmpfs needs root and mount")
class RealFaults(Fixture):
    def mount(self, options):
        """A small tmpfs holding the user file and the index."""
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0755", "tmpfs", self.disk],
                       check=True)
        self.addCleanup(self.unmount)
        with open(os.path.join(self.disk, "MORVANE.USE"), "wb") as f:
            f.write(self.old)
        with open(os.path.join(self.disk, "MORVANE.NDX"), "wb") as f:
            f.write(b"stale index")

    def unmount(self):
        if subprocess.run(["umount", self.disk]).returncode != 0:
            subprocess.run(["umount", "-l", self.disk])

    def on_disk(self, name):
        with open(os.path.join(self.disk, name), "rb") as f:
            return f.read()

    def test_full_disk(self):
        # The user file (176 KiB) fits; the survivors (144 KiB) do not fit
        # beside it.
        self.mount("size=256k")
        done = run(self.disk, "30")
        self.assertReport(done, 61, "write_record")
        self.assertEqual(self.on_disk("MORVANE.USE"), self.old)
        self.assertEqual(self.on_disk("MORVANE.NDX"), b"stale index")
        held = self.on_disk("TEMP.USE")
        # Whatever reached the disk stays, up to the part of a record that
        # filled its last page (no whole number of pages is whole records).
        self.assertGreater(len(held), CHUNK_RECORDS * RECORD)
        self.assertNotEqual(len(held) % RECORD, 0, len(held))
        self.assertEqual(held, self.new[:len(held)])

    def test_no_room_for_a_new_entry(self):
        # The folder, the user file and the index take every inode there is.
        self.mount("size=1m,nr_inodes=3")
        done = run(self.disk, "30")
        self.assertReport(done, 67, "open_scratch_file")
        self.assertEqual(sorted(os.listdir(self.disk)), ["MORVANE.NDX", "MORVANE.USE"])
        self.assertEqual(self.on_disk("MORVANE.USE"), self.old)

    def test_read_only_remount(self):
        self.mount("size=1m")
        subprocess.run(["mount", "-o", "remount,ro", self.disk], check=True)
        done = run(self.disk, "30")
        self.assertReport(done, 70, "open_scratch_file")
        self.assertEqual(sorted(os.listdir(self.disk)), ["MORVANE.NDX", "MORVANE.USE"])
        self.assertEqual(self.on_disk("MORVANE.USE"), self.old)


if __name__ == "__main__":
    unittest.main()
