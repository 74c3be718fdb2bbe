"""A kill at any file system call of `morvane-users purge` or `restore` leaves
a whole user file, old or new, never the new one beside the old index, and
never a half-made backup under a backup's name; the next run finishes.

As for morvane-maint: a first run counts the calls of each kind, then one run
per call is killed (SIGKILL injected by strace) just as it makes it."""

import os
import unittest

from users_common import BACKUPS, removed_rows  # sets the binary first
from e2e_common import (CHUNK_RECORDS, FolderTest, kill_at_every_call, renumbered, run, strace_works,
                        user_base)

CALLS = ["openat", "read", "write", "fsync", "rename", "renameat", "renameat2", "unlink", "unlinkat",
         "close", "flock", "getdents64", "newfstatat", "fstat", "lseek", "mkdir", "mkdirat", "chdir",
         "fchmod", "fchown", "syncfs"]
OLD_BACKUP = "MORVANE-20261201-030000.USE"


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class KillAtEveryCall(FolderTest):
    def setUp(self):
        super().setUp()
        self.old_records = user_base(4000)
        self.old = b"".join(self.old_records)
        survivors = [r for i, r in enumerate(self.old_records) if i % 5]
        self.assertGreater(len(survivors), 2 * CHUNK_RECORDS)
        self.new = renumbered(survivors)
        self.removed = [i + 1 for i in range(len(self.old_records)) if i % 5 == 0]

    def clear(self):
        for root, dirs, files in os.walk(self.dir, topdown=False):
            for name in files:
                os.unlink(os.path.join(root, name))
            for name in dirs:
                os.rmdir(os.path.join(root, name))

    def lay_out(self, command):
        self.clear()
        self.write("MORVANE.NDX", b"stale index")
        if command != "restore":
            self.write("MORVANE.USE", self.old)
        else:
            self.write("MORVANE.USE", self.new)
            os.mkdir(self.path(BACKUPS))
            self.write(os.path.join(BACKUPS, OLD_BACKUP), self.old)

    def args(self, command):
        if command == "purge-list":
            return ["purge", "30", "--removed-list", "removed.csv"]
        return ["purge", "30"] if command == "purge" else ["restore"]

    def check_whole(self, command, where):
        names = set(os.listdir(self.dir))
        self.assertLessEqual(names, {"MORVANE.USE", "MORVANE.NDX", "TEMP.USE", BACKUPS, "removed.csv",
                                     ".partial-removed.csv"}, where)
        content = self.read("MORVANE.USE")
        before, after = (self.new, self.old) if command == "restore" else (self.old, self.new)
        # The list of removed users, once under its name, is whole.
        if "removed.csv" in names:
            self.assertEqual([int(r[0]) for r in removed_rows(self.read("removed.csv"))], self.removed, where)
        # Whatever backups bear a final name are whole copies of a user file
        # this folder held; a half-made one only ever has its temporary name.
        if BACKUPS in names:
            for name in os.listdir(self.path(BACKUPS)):
                if name.startswith(".partial-"):
                    continue
                with open(os.path.join(self.path(BACKUPS), name), "rb") as f:
                    data = f.read()
                if name.endswith(".removed.csv"):
                    self.assertEqual([int(r[0]) for r in removed_rows(data)], self.removed, where + " " + name)
                else:
                    self.assertIn(data, (self.old, self.new), where + ": " + name + " is not a whole backup")
        if content == before:
            return "old"
        self.assertEqual(content, after, where + ": the user file is neither old nor new")
        self.assertNotIn("MORVANE.NDX", names, where + ": new user file beside the old index")
        return "new"

    def check_finishes(self, command, where):
        args = self.args(command) if command != "restore" else ["restore", os.path.join(BACKUPS, OLD_BACKUP)]
        done = run(self.dir, *args)
        self.assertEqual(done.returncode, 0, where + "\n" + done.stderr.decode("latin-1"))
        self.assertEqual(self.read("MORVANE.USE"), self.old if command == "restore" else self.new, where)
        self.assertNotIn("MORVANE.NDX", os.listdir(self.dir), where)

    def kill_at_each(self, command):
        kill_at_every_call(
            self, command, self.args(command), CALLS,
            ("openat", "read", "write", "fsync", "close", "flock", "getdents64", "renameat"),
            lay_out=lambda: self.lay_out(command),
            judge=lambda where: self.judged(command, where))

    def judged(self, command, where):
        outcome = self.check_whole(command, where)
        self.check_finishes(command, where)
        return outcome

    def test_purge(self):
        self.kill_at_each("purge")

    def test_restore(self):
        self.kill_at_each("restore")

    def test_purge_with_a_list_of_removed_users(self):
        self.kill_at_each("purge-list")


if __name__ == "__main__":
    unittest.main()
