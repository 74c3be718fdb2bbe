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

from e2e_common import (FolderTest, can_mount, fd_opened, mount_small_disk,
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
    # calls it picks), errno, error number, step. The user file stands after
    # each, so no scratch file stays.
    def cases(self, fds):
        user_fd, scratch_fd = fds
        on_fd = lambda fd: (lambda arguments, result: re.match(r"%d(,|\Z)" % fd, arguments))
        return [
            ("another run holds the folder", "flock", None, 1, "EAGAIN", 70, "lock_folder"),
            ("the folder cannot be opened", "openat", opens("."), 1, "ENODEV", 68, "lock_folder"),
            ("no such device for the user file", "openat", opens("MORVANE.USE"), 1, "ENXIO", 68,
             "open_user_file"),
            ("no memory to open the user file", "openat", opens("MORVANE.USE"), 1, "ENOMEM", 7,
             "open_user_file"),
            ("medium of an unknown type", "openat", opens("MORVANE.USE"), 1, "EMEDIUMTYPE", 72,
             "open_user_file"),
            ("write-protected disk", "openat", opens("TEMP.USE", creating=True), 1, "EROFS", 70,
             "open_scratch_file"),
            ("no room for a new entry", "openat", opens("TEMP.USE", creating=True), 1, "ENOSPC",
             67, "open_scratch_file"),
            ("folder refuses a new entry", "openat", opens("TEMP.USE", creating=True), 1,
             "EACCES", 75, "open_scratch_file"),
            ("I/O error reading the first chunk", "read", on_fd(user_fd), 1, "EIO", 57,
             "read_record"),
            ("I/O error reading the second chunk", "read", on_fd(user_fd), 2, "EIO", 57,
             "read_record"),
            ("no medium", "read", on_fd(user_fd), 2, "ENOMEDIUM", 71, "read_record"),
            ("network drive stopped answering", "read", on_fd(user_fd), 1, "ETIMEDOUT", 71,
             "read_record"),
            ("disk full on the first write", "write", on_fd(scratch_fd), 1, "ENOSPC", 61,
             "write_record"),
            ("disk full on the second write", "write", on_fd(scratch_fd), 2, "ENOSPC", 61,
             "write_record"),
            ("quota exhausted", "write", on_fd(scratch_fd), 2, "EDQUOT", 61, "write_record"),
            ("I/O error flushing the scratch file", "fsync", on_fd(scratch_fd), 1, "EIO", 57,
             "close_all"),
            ("index delete refused", "unlinkat", opens("MORVANE.NDX"), 1, "EACCES", 75,
             "delete_index"),
            ("rename across disks", "renameat", opens("TEMP.USE"), 1, "EXDEV", 74, "rename"),
        ]

    def test_fault_to_report(self):
        self.lay_out()
        done, calls = trace(self.dir, "30", calls=CALLS)
        self.assertEqual(done.returncode, 0, done.stdout)
        fds = (fd_opened(calls, "MORVANE.USE"), fd_opened(calls, "TEMP.USE"))
        for label, call, predicate, occurrence, errno_name, number, step in self.cases(fds):
            with self.subTest(label):
                when = nth(calls, call, predicate or (lambda a, r: True), occurrence)
                self.lay_out()
                done = run(self.dir, "30", strace=[
                    "-f", "-o", "/dev/null", "-e", "trace=" + call,
                    "-e", "inject=%s:error=%s:when=%d" % (call, errno_name, when)])
                self.assertReport(done, number, step)
                self.check_user_file_whole(index_kept=step != "rename")
                self.assertFalse(os.path.lexists(self.path("TEMP.USE")))

    def test_a_full_disk_at_each_write_leaves_the_folder_as_it_was(self):
        self.lay_out()
        _, calls = trace(self.dir, "30", calls=CALLS)
        scratch_fd = fd_opened(calls, "TEMP.USE")
        on_scratch = lambda arguments, result: arguments.startswith("%d," % scratch_fd)
        writes = sum(1 for call, arguments, result in calls if call == "write" and on_scratch(arguments, result))
        self.assertGreaterEqual(writes, 3)
        for occurrence in range(1, writes + 1):
            for errno_name in ("ENOSPC", "EDQUOT", "EFBIG"):
                with self.subTest(write=occurrence, errno=errno_name):
                    self.lay_out()
                    when = nth(calls, "write", on_scratch, occurrence)
                    done = run(self.dir, "30", strace=[
                        "-f", "-o", "/dev/null", "-e", "trace=write",
                        "-e", "inject=write:error=%s:when=%d" % (errno_name, when)])
                    # The last chunk goes to the disk as the file is closed.
                    self.assertReport(done, 61, "close_all" if occurrence == writes else "write_record")
                    self.check_user_file_whole()
                    self.assertEqual(self.names(), ["MORVANE.NDX", "MORVANE.USE"])

    def test_a_removal_that_fails_leaves_the_scratch_and_the_same_report(self):
        self.lay_out()
        _, calls = trace(self.dir, "30", calls=CALLS)
        scratch_fd = fd_opened(calls, "TEMP.USE")
        when = nth(calls, "write", lambda a, r: a.startswith("%d," % scratch_fd), 2)
        self.lay_out()
        # Every unlink fails: the removal of the scratch file is the run's only one.
        done = run(self.dir, "30", strace=[
            "-f", "-o", "/dev/null", "-e", "trace=write,unlinkat",
            "-e", "inject=write:error=ENOSPC:when=%d" % when,
            "-e", "inject=unlinkat:error=EIO"])
        self.assertReport(done, 61, "write_record")
        self.check_user_file_whole()
        self.assertTrue(os.path.exists(self.path("TEMP.USE")))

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

    def test_a_folder_flush_that_fails_after_the_rename_still_completes(self):
        # The users are in place once the rename is done: a run reported as
        # failed then would send a script to purge the new file again.
        self.lay_out()
        done, calls = trace(self.dir, "30", calls=CALLS)
        self.assertEqual(done.returncode, 0, done.stdout)
        good = done.stdout
        folder_fd = fd_opened(calls, ".")
        renamed = [i for i, (call, arguments, _) in enumerate(calls)
                   if call == "renameat" and '"TEMP.USE"' in arguments]
        self.assertEqual(len(renamed), 1)
        flushes = [i for i, (call, arguments, _) in enumerate(calls)
                   if call == "fsync" and arguments == str(folder_fd) and i > renamed[0]]
        self.assertEqual(len(flushes), 1, calls)
        when = sum(1 for call, _, _ in calls[:flushes[0] + 1] if call == "fsync")
        self.lay_out()
        done = run(self.dir, "30", strace=[
            "-f", "-o", "/dev/null", "-e", "trace=fsync",
            "-e", "inject=fsync:error=EIO:when=%d" % when])
        self.assertCompleted(done, len(self.survivors), len(self.old_records) - len(self.survivors))
        self.assertEqual(done.stdout, good)
        self.assertRegex(done.stderr, rb"\Amorvane-maint: [^\n]*may not survive a power cut[^\n]*\n\Z")
        self.assertEqual(self.read("MORVANE.USE"), self.new)
        self.assertEqual(self.names(), ["MORVANE.USE"])


@unittest.skipUnless(can_mount(), "mounting a tmpfs needs root and mount")
class RealFaults(Fixture):
    def mount(self, options):
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        mount_small_disk(self, self.disk, options, self.old)

    def on_disk(self, name):
        with open(os.path.join(self.disk, name), "rb") as f:
            return f.read()

    def free(self):
        info = os.statvfs(self.disk)
        return info.f_bavail * info.f_frsize, info.f_favail

    def test_full_disk(self):
        # The user file (176 KiB) fits; the survivors (144 KiB) do not fit
        # beside it.
        self.mount("size=256k")
        before = self.free()
        done = run(self.disk, "30")
        self.assertReport(done, 61, "write_record")
        self.assertEqual(self.on_disk("MORVANE.USE"), self.old)
        self.assertEqual(self.on_disk("MORVANE.NDX"), b"stale index")
        # The half-written scratch file is gone: the disk is as the run found
        # it, with room for the running application.
        self.assertEqual(sorted(os.listdir(self.disk)), ["MORVANE.NDX", "MORVANE.USE"])
        self.assertEqual(self.free(), before)
        # A leftover beside the user file is discarded as ever, and the run's
        # own scratch file goes as well.
        with open(os.path.join(self.disk, "TEMP.USE"), "wb") as f:
            f.write(b"left by a run that was killed" * 10)
        done = run(self.disk, "30")
        self.assertReport(done, 61, "write_record")
        self.assertEqual(sorted(os.listdir(self.disk)), ["MORVANE.NDX", "MORVANE.USE"])
        self.assertEqual(self.on_disk("MORVANE.USE"), self.old)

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
