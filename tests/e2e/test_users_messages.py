"""What morvane-users says when it fails: on standard error one line,
"morvane-users: <what happened>: <path>; <what to do> (error N)", and the
numbered error as its exit status. A table of real failures, each with the
words it must show."""

import fcntl
import os
import re
import socket
import subprocess
import unittest

import users_common  # sets the binary first
from e2e_common import FolderTest, days_ago, have_tool, reachable_copy, record, run

USERS = users_common.USERS
FILE = b"".join(record(n, days_ago(5 * n)) for n in range(1, 200))


def line(what, path, next_step, number):
    return ("morvane-users: %s: %s; %s (error %d)\n" % (what, path, next_step, number)).encode()


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class Messages(FolderTest):
    def setUp(self):
        super().setUp()
        self.real = os.path.realpath(self.dir)
        self.write("MORVANE.USE", FILE)

    def test_a_folder_that_is_not_there_is_named(self):
        typo = os.path.join(self.dir, "morvnae")
        done = run(self.dir, "-C", typo, "list")
        self.assertEqual(done.returncode, 76)
        self.assertEqual(done.stderr, line("no such folder", typo, "check the folder given with -C", 76))

    def test_a_held_folder_names_the_run_that_holds_it(self):
        held = os.open(self.dir, os.O_RDONLY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        before = self.snapshot()
        done = run(self.dir, "purge", "30", "--max-removed", "100")
        self.assertEqual(done.returncode, 70)
        self.assertEqual(done.stderr, line("another run holds this folder (process %d)" % os.getpid(), self.real,
                                           "let it end, then run again; nothing was changed", 70))
        self.assertEqual(self.snapshot(), before)

    def test_a_user_file_that_is_a_socket_gives_75_in_every_command(self):
        os.unlink(self.path("MORVANE.USE"))
        s = socket.socket(socket.AF_UNIX)
        s.bind(self.path("MORVANE.USE"))
        s.close()
        for args in (["list"], ["preview", "30"], ["ages"], ["purge", "30"]):
            with self.subTest(args=args):
                done = run(self.dir, *args)
                self.assertEqual(done.returncode, 75, done.stderr)
                self.assertEqual(done.stderr, line(
                    "not a plain file (a link, a folder, a FIFO, a device or a socket)",
                    os.path.join(self.real, "MORVANE.USE"), "put the user file itself there; nothing was changed", 75))
        done = run(self.dir, "--format", "json", "check")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"a purge stops with error 75", done.stdout)

    @unittest.skipUnless(os.geteuid() == 0, "acting as another user needs root")
    def test_a_refusal_names_the_file_and_the_access(self):
        os.chmod(self.dir, 0o755)
        os.chmod(self.path("MORVANE.USE"), 0o600)
        # As another user, without the clock library, whose shared memory
        # is root's: preview reads the host's own date. The binaries are
        # copies that user can reach, for the tree may lie in a private folder.
        done = subprocess.run([reachable_copy(USERS), "preview", "30"], cwd=self.dir, capture_output=True,
                              preexec_fn=as_nobody)
        self.assertEqual(done.returncode, 75, done.stderr)
        self.assertEqual(done.stderr, line("opening was refused (host error 13)", os.path.join(self.real, "MORVANE.USE"),
                                           "give the user who runs this the right to do so, or run as the owner", 75))
        # morvane-maint meets the same refusal at the same open.
        maint = os.path.join(os.path.dirname(USERS), "..", "maintenance", "morvane-maint")
        maint = os.environ.get("MORVANE_MAINT") or maint
        done = subprocess.run([reachable_copy(maint), "30"], cwd=self.dir, capture_output=True,
                              preexec_fn=as_nobody)
        self.assertEqual(done.returncode, 75, done.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and have_tool("mount"), "mounting a tmpfs needs root and mount")
    def test_a_full_disk_names_the_folder_and_the_space_needed(self):
        disk = self.path("disk")
        os.mkdir(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", disk], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", disk]))
        big = b"".join(record(n, days_ago(1)) for n in range(1, 1000))  # 44,955 bytes; two do not fit
        with open(os.path.join(disk, "MORVANE.USE"), "wb") as f:
            f.write(big)
        done = run(disk, "purge", "30", "--no-backup")
        self.assertEqual(done.returncode, 61, done.stderr)
        self.assertEqual(done.stderr, line("the disk is full", os.path.realpath(disk),
                                           "free at least %d bytes there and run again; the user file was not changed"
                                           % len(big), 61))
        with open(os.path.join(disk, "MORVANE.USE"), "rb") as f:
            self.assertEqual(f.read(), big)

    def test_restore_of_a_file_that_cannot_be_one_says_what_is_wrong_with_that_file(self):
        # The file named is not the user file: the words are about it, and
        # the way out is another file; the user file is not mentioned.
        fifo = self.path("queue.USE")
        os.mkfifo(fifo)
        with open(self.path("huge.USE"), "wb") as f:
            f.truncate(32767 * 45 + 45)  # sparse: one record more than a user file holds
        # Named as a backup, so a partial record is allowed: 23 bytes of one
        # count as a record, one too many.
        partial = "MORVANE-20261201-030000.USE"
        with open(self.path(partial), "wb") as f:
            f.truncate(32767 * 45 + 23)
        cases = [
            (fifo, os.path.join(self.real, "queue.USE"), 53,
             "not a plain file (a link, a folder, a FIFO, a device or a socket)",
             "name a plain file to put back; nothing was changed"),
            (self.path("huge.USE"), os.path.join(self.real, "huge.USE"), 6,
             "too large to be a user file (more than 32767 records of 45 bytes)",
             "choose another backup; nothing was changed"),
        ]
        cases.append((self.path(partial), os.path.join(self.real, partial), 6,
                      "too large to be a user file (more than 32767 records of 45 bytes)",
                      "choose another backup; nothing was changed"))
        for name in ("/proc/version", "/proc/self/status"):
            if os.path.exists(name):
                cases.append((name, name, 6,
                              "not a file the tool can read whole (a read does not get the size the host gives: a "
                              "file being written to, or one the system makes up as it is read, as under /proc)",
                              "choose another backup; nothing was changed"))
        self.assertGreater(len(cases), 3, "no /proc file to name here")
        for given, shown, number, what, next_step in cases:
            with self.subTest(given=given):
                done = run(self.dir, "restore", given)
                self.assertEqual(done.returncode, number, done.stderr)
                self.assertEqual(done.stderr, line(what, shown, next_step, number))
                self.assertNotIn(b"user file changed", done.stderr)
                self.assertEqual(self.read("MORVANE.USE"), FILE)
                # Judged before anything is made for it: no backup folder.
                self.assertFalse(os.path.exists(self.path("morvane-backups")), given)


if __name__ == "__main__":
    unittest.main()
