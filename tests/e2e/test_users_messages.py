"""What morvane-users says when it fails: on standard error one line,
"morvane-users: <what happened>: <path>; <what to do> (error N)", and the
numbered error as its exit status. A table of real failures, each with the
words it must show. A failed purge or restore also leaves its summary line on
standard output, with status=failed, so that a log of many nights reads line
by line."""

import contextlib
import csv
import fcntl
import io
import json
import os
import re
import socket
import subprocess
import tempfile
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

    def test_a_missing_folder_is_named_by_the_option_that_named_it(self):
        typo = os.path.join(self.dir, "morvnae")
        cases = [
            (["purge", "30", "--removed-list", typo + "/removed.csv"], "check the folder given with --removed-list"),
            (["purge", "30", "--max-removed", "100", "--backup-dir", typo + "/backups"],
             "check the folder given with --backup-dir"),
            (["report", "--output", typo + "/page.html"], "check the folder given with --output"),
            (["restore", typo + "/MORVANE.USE"], "check the folder of the BACKUP given"),
        ]
        for args, next_step in cases:
            with self.subTest(args=args):
                before = self.snapshot()
                done = run(self.dir, *args)
                self.assertEqual(done.returncode, 76, done.stderr)
                self.assertEqual(done.stderr, line("no such folder", typo, next_step, 76))
                self.assertEqual(self.snapshot(), before)

    def test_words_that_point_the_way(self):
        done = run(self.dir, "preview", "99999")
        self.assertEqual((done.returncode, done.stdout), (6, b""))
        self.assertEqual(done.stderr, line("DAYS '99999' is beyond 32767, and morvane-maint stops on it with this "
                                           "error", ".", "give a day count from 1 to 32767", 6))
        done = run(self.dir, "purge", "30", "--dry-run")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, b"morvane-users: purge has no --dry-run: morvane-users preview DAYS shows what "
                                      b"it would do, changing nothing\nRun with --help for more information.\n")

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


TIME = re.compile(r"\A2026-12-12T\d\d:\d\d:\d\d\Z")


def summary_of(fmt, out):
    """The fields of the one summary line in `out`, as written in `fmt`, in
    their order; None when `out` is not exactly one such line."""
    text = out.decode("utf-8")
    if fmt == "json":
        if text.count("\n") != 1 or not text.endswith("\n"):
            return None
        return list(json.loads(text).items())
    if fmt == "csv":
        rows = list(csv.reader(io.StringIO(text)))
        if len(rows) != 2 or not text.endswith("\n"):
            return None
        return list(zip(rows[0], rows[1]))
    m = re.fullmatch(r"(\S+)((?: [a-z]+=\S+)*)\n", text)
    if not m:
        return None
    return [("time", m.group(1))] + [tuple(pair.split("=", 1)) for pair in m.group(2).split()]


class FailedNights(FolderTest):
    """Each way a purge or restore fails, in every format: its message on
    standard error as it always was, its error as the exit status, and one
    summary line on standard output, in the line's format, that says it
    failed. What is no night's run leaves no line."""

    def setUp(self):
        super().setUp()
        self.real = os.path.realpath(self.dir)
        self.write("MORVANE.USE", FILE)

    # Each lays out self.dir (which holds FILE) for one way to fail, with
    # what it holds released by `done`, and says how the run is called and
    # what it must say: (arguments, status, folder in the line, message).

    def held_folder(self, done):
        held = os.open(self.dir, os.O_RDONLY)
        done.callback(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        return (["purge", "30", "--max-removed", "100"], 70, self.real,
                line("another run holds this folder (process %d)" % os.getpid(), self.real,
                     "let it end, then run again; nothing was changed", 70))

    def no_user_file(self, done):
        os.unlink(self.path("MORVANE.USE"))
        return (["purge", "30"], 53, self.real,
                line("no user file MORVANE.USE in this folder", self.real,
                     "run it in the application's folder (cd there, or name it with -C); nothing was done", 53))

    def no_such_folder(self, done):
        typo = os.path.join(self.dir, "morvnae")
        return (["-C", typo, "purge", "30"], 76, typo, line("no such folder", typo, "check the folder given with -C", 76))

    def guard(self, done):
        # 194 of the 199 users are 30 days old or more.
        return (["purge", "30"], 3, self.real,
                b"morvane-users: the purge would remove 194 of 199 users, more than 50%; nothing was changed. "
                b"Look with: morvane-users preview 30; allow it with --max-removed 98 (--max-removed 100 allows all)\n")

    def no_backup(self, done):
        return (["restore"], 53, self.real,
                line("no backup to restore", os.path.join(self.real, "morvane-backups"),
                     "name the backup to restore, or its folder with --backup-dir", 53))

    def nothing_to_undo(self, done):
        purged = run(self.dir, "purge", "30", "--max-removed", "100")
        self.assertEqual(purged.returncode, 0, purged.stderr)
        backup = re.search(rb" backup=(\S+)\n", purged.stdout).group(1).decode()
        self.write("MORVANE.USE", FILE)  # put back by hand
        return (["restore"], 53, self.real,
                line("the user file already holds what the last backup holds, so there is nothing to undo", backup,
                     "choose another, or set it right; nothing was changed", 53))

    def full_disk(self, done):
        if not (os.geteuid() == 0 and have_tool("mount")):
            return None
        disk = self.path("disk")
        os.mkdir(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", disk], check=True)
        done.callback(subprocess.run, ["umount", "-l", disk])
        big = b"".join(record(n, days_ago(1)) for n in range(1, 1000))  # two do not fit
        with open(os.path.join(disk, "MORVANE.USE"), "wb") as f:
            f.write(big)
        real = os.path.realpath(disk)
        return (["-C", disk, "purge", "30", "--no-backup"], 61, real,
                line("the disk is full", real,
                     "free at least %d bytes there and run again; the user file was not changed" % len(big), 61))

    def test_a_failed_purge_or_restore_leaves_its_line_and_its_message_as_it_was(self):
        cases = [self.held_folder, self.no_user_file, self.no_such_folder, self.guard, self.no_backup,
                 self.nothing_to_undo, self.full_disk]
        ran = 0
        for lay_out in cases:
            for fmt in ("text", "csv", "json"):
                with self.subTest(case=lay_out.__name__, format=fmt), contextlib.ExitStack() as done:
                    self.dir = done.enter_context(tempfile.TemporaryDirectory(prefix="morvane-night-"))
                    self.real = os.path.realpath(self.dir)
                    self.write("MORVANE.USE", FILE)
                    laid = lay_out(done)
                    if laid is None:
                        continue
                    args, number, folder, message = laid
                    failed = run(self.dir, "--format", fmt, *args)
                    self.assertEqual(failed.returncode, number, failed.stderr)
                    self.assertEqual(failed.stderr, message)
                    fields = summary_of(fmt, failed.stdout)
                    self.assertIsNotNone(fields, failed.stdout)
                    self.assertEqual([k for k, _ in fields], ["time", "folder", "status", "error"])
                    fields = dict(fields)
                    self.assertRegex(fields["time"], TIME)
                    self.assertEqual(fields["folder"], folder)
                    self.assertEqual(fields["status"], "failed")
                    self.assertEqual(str(fields["error"]), str(number))
                    if fmt == "json":
                        self.assertEqual(fields["error"], number)  # a number, as the counts are
                    ran += 1
        self.assertGreaterEqual(ran, 18)

    def test_what_is_no_nights_run_leaves_no_line(self):
        # A usage error (nothing ran; what is wrong may be the format
        # itself), a look that changes nothing, and a restore of what the
        # user file already holds, which is done.
        done = run(self.dir, "purge", "30", "--max-removed", "100")
        self.assertEqual(done.returncode, 0, done.stderr)
        backup = re.search(rb" backup=(\S+)\n", done.stdout).group(1).decode()
        self.write("MORVANE.USE", FILE)  # what the backup holds, put back by hand
        cases = [(["purge", "3O"], 2), (["purge", "30", "--max-removed", "101"], 2), (["restore", "--dry-run", "x"], 53),
                 (["-C", "morvnae", "restore", "--dry-run"], 76), (["purge", "30", "--format", "xml"], 2),
                 (["restore", "--help"], 0), (["restore", backup], 0)]
        for args, number in cases:
            for fmt in ("text", "csv", "json"):
                with self.subTest(args=args, format=fmt):
                    done = run(self.dir, "--format", fmt, *args)
                    self.assertEqual(done.returncode, number, done.stderr)
                    if args[-1] != "--help":
                        self.assertEqual(done.stdout, b"")
                    self.assertNotIn(b"status=failed", done.stdout)


if __name__ == "__main__":
    unittest.main()
