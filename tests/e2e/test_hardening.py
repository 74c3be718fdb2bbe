"""The real binary against what lies outside its own making: a user file that
is no plain file, a file-size limit, a refused flush, a run by someone who
does not own the user file, extended attributes and ACLs, and a day count
with a very long tail."""

import os
import resource
import shutil
import stat
import subprocess
import unittest

from e2e_common import (FolderTest, days_ago, record, renumbered, run,
                        stale_clock_entries, strace_works, user_base)

ROOT = os.geteuid() == 0
NOBODY = (65534, 65534)


def limit_file_size(size):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


class Fixture(FolderTest):
    def setUp(self):
        super().setUp()
        self.old_records = user_base(3000)
        self.old = b"".join(self.old_records)
        self.new = renumbered([r for i, r in enumerate(self.old_records) if i % 5])

    def lay_out(self):
        self.write("MORVANE.USE", self.old, 0o640)
        self.write("MORVANE.NDX", b"stale index")

    def assertUntouched(self):
        self.assertEqual(self.read("MORVANE.USE"), self.old)
        self.assertEqual(self.read("MORVANE.NDX"), b"stale index")


class NotAPlainFile(Fixture):
    """An entry of the user file's name that is no plain file stops the run
    at its open: nothing is followed, read, created or deleted, and a
    leftover scratch file beside it, perhaps the only copy, stays."""

    def kinds(self):
        outside = self.path("outside")
        os.mkdir(outside)
        secret = os.path.join(outside, "secret")
        with open(secret, "wb") as f:
            f.write(b"not for the user's eyes\n")
        os.chmod(secret, 0)
        kinds = [
            ("a link to a file the user cannot read", lambda p: os.symlink(secret, p)),
            ("a link to a device", lambda p: os.symlink("/dev/zero", p)),
            ("a dangling link", lambda p: os.symlink("nowhere", p)),
            ("a folder", os.mkdir),
            ("a fifo", os.mkfifo),
            ("a socket", self.make_socket),
        ]
        if ROOT:
            kinds.append(("a device", lambda p: os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3))))
        return kinds

    @staticmethod
    def make_socket(p):
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind(p)
        finally:
            s.close()

    def test_stops_at_the_open_and_keeps_the_leftover(self):
        for what, make in self.kinds():
            with self.subTest(kind=what):
                for name in ("MORVANE.USE", "TEMP.USE", "MORVANE.NDX"):
                    p = self.path(name)
                    if os.path.isdir(p) and not os.path.islink(p):
                        os.rmdir(p)
                    elif os.path.lexists(p):
                        os.unlink(p)
                make(self.path("MORVANE.USE"))
                self.write("TEMP.USE", self.old, 0o600)
                self.write("MORVANE.NDX", b"stale index")
                before = self.snapshot()
                done = self.run_binary("30", timeout=60)
                self.assertReport(done, 75, "open_user_file")
                self.assertEqual(self.snapshot(), before)


class FileSizeLimit(Fixture):
    def test_a_file_size_limit_is_a_disk_full_with_its_report(self):
        self.lay_out()
        # 20 blocks of 512 bytes: far less than the first chunk of survivors.
        done = run(self.dir, "30", preexec_fn=limit_file_size(20 * 512))
        self.assertReport(done, 61, "write_record")
        self.assertUntouched()
        self.assertLessEqual(os.path.getsize(self.path("TEMP.USE")), 20 * 512)
        # Without the limit the next run finishes and discards the leftover.
        self.assertCompleted(self.run_binary("30"), kept=len(self.new) // 45,
                             removed=3000 - len(self.new) // 45)
        self.assertEqual(self.read("MORVANE.USE"), self.new)


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class RefusedFlush(Fixture):
    """Only a folder may answer that it cannot be flushed."""

    def test_scratch_flush_falls_back_to_the_file_system_and_else_stops(self):
        cases = [
            # fsync of the scratch file, syncfs, exit status
            ("EINVAL", None, 0),
            ("EINVAL", "EINVAL", 57),
            ("EOPNOTSUPP", "EOPNOTSUPP", 57),
        ]
        for fsync_error, syncfs_error, status in cases:
            with self.subTest(fsync=fsync_error, syncfs=syncfs_error):
                for name in os.listdir(self.dir):
                    os.unlink(self.path(name))
                self.lay_out()
                options = ["-f", "-o", os.devnull, "-e", "trace=fsync,syncfs",
                           "-e", "inject=fsync:error=%s:when=1" % fsync_error]
                if syncfs_error:
                    options += ["-e", "inject=syncfs:error=%s:when=1" % syncfs_error]
                done = self.run_binary("30", strace=options)
                if status == 0:
                    self.assertCompleted(done, kept=len(self.new) // 45,
                                         removed=3000 - len(self.new) // 45)
                    self.assertEqual(self.read("MORVANE.USE"), self.new)
                else:
                    self.assertReport(done, status, "close_all")
                    self.assertUntouched()


@unittest.skipUnless(ROOT, "needs root to run as another user")
class NotTheOwner(Fixture):
    def stops_before_the_scratch_file(self):
        self.lay_out()
        # A shared folder and a group-writable user file that nobody may use.
        os.chmod(self.dir, 0o777)
        os.chmod(self.path("MORVANE.USE"), 0o666)
        os.chmod(self.path("MORVANE.NDX"), 0o666)
        done = run(self.dir, "30", user=NOBODY)
        self.assertReport(done, 70, "open_scratch_file")
        self.assertUntouched()
        self.assertFalse(os.path.lexists(self.path("TEMP.USE")))

    def test_a_run_by_another_user_stops_before_the_scratch_file(self):
        self.stops_before_the_scratch_file()

    def test_stale_clock_entries_of_root_do_not_stop_a_run_by_another_user(self):
        # Entries that killed runs left, root's and 0600, for the process ids
        # the next runs get: nobody's run uses the suite's own entries, made
        # over to nobody, and never falls back on these.
        with stale_clock_entries():
            for n in range(5):
                with self.subTest(run=n):
                    self.stops_before_the_scratch_file()


class Attributes(Fixture):
    def supported(self, name):
        probe = self.path("probe")
        with open(probe, "wb"):
            pass
        try:
            os.setxattr(probe, name, b"1")
            return True
        except OSError:
            return False
        finally:
            os.unlink(probe)

    def test_user_attributes_move_to_the_new_file(self):
        if not self.supported("user.probe"):
            self.skipTest("this file system keeps no user attributes")
        self.lay_out()
        os.setxattr(self.path("MORVANE.USE"), "user.morvane.origin", b"front desk")
        self.assertCompleted(self.run_binary("30"), kept=len(self.new) // 45,
                             removed=3000 - len(self.new) // 45)
        self.assertEqual(self.read("MORVANE.USE"), self.new)
        self.assertEqual(os.getxattr(self.path("MORVANE.USE"), "user.morvane.origin"), b"front desk")

    @unittest.skipUnless(shutil.which("setfacl") and shutil.which("getfacl"), "setfacl is not installed")
    def test_an_acl_granting_the_application_write_access_survives(self):
        self.lay_out()
        acl = subprocess.run(["setfacl", "-m", "u:nobody:rw,g:nogroup:r", self.path("MORVANE.USE")],
                             capture_output=True)
        if acl.returncode != 0:
            self.skipTest("this file system keeps no ACLs: " + acl.stderr.decode(errors="replace"))

        def facl():
            return subprocess.run(["getfacl", "-c", "-n", self.path("MORVANE.USE")],
                                  capture_output=True, check=True).stdout
        before = facl()
        mode = stat.S_IMODE(os.stat(self.path("MORVANE.USE")).st_mode)
        self.assertCompleted(self.run_binary("30"), kept=len(self.new) // 45,
                             removed=3000 - len(self.new) // 45)
        self.assertEqual(self.read("MORVANE.USE"), self.new)
        self.assertEqual(facl(), before)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("MORVANE.USE")).st_mode), mode)


class LongTail(FolderTest):
    def test_a_long_tail_keeps_its_value(self):
        # 0.000...0001E120003 is 100: a user seen 99 days ago stays, one seen
        # 100 days ago goes.
        users = [record(1, days_ago(99)), record(2, days_ago(100))]
        self.write("MORVANE.USE", b"".join(users))
        done = self.run_binary("0." + "0" * 120000 + "1E120003")
        self.assertCompleted(done, kept=1, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), renumbered(users[:1]))


if __name__ == "__main__":
    unittest.main()
