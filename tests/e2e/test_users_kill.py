"""A kill at any file system call of `morvane-users purge` or `restore`, with
the default store and with one shared with another folder (and a list of
removed users), leaves a whole user file, old or new, never the new one beside
the old index, never a half-made backup under a backup's name, and the other
folder's backups as they were; the next plain run finishes the job.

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

    # With a shared store the application folder is app/, its store shared/
    # (which also holds a backup of other/), and the list of removed users
    # goes to removed.csv beside them; the runs start in the folder above.
    def app(self):
        return self.path("app") if self.shared else self.dir

    def store(self):
        return self.path("shared") if self.shared else os.path.join(self.dir, BACKUPS)

    def lay_out(self, command):
        self.clear()
        self.others = {}
        if self.shared:
            for name in ("app", "other", "shared"):
                os.mkdir(self.path(name), 0o700)
            with open(os.path.join(self.path("other"), "MORVANE.USE"), "wb") as f:
                f.write(self.old)
            done = run(self.dir, "-C", "other", "purge", "30", "--max-removed", "100",
                       "--backup-dir", "../shared")
            self.assertEqual(done.returncode, 0, done.stderr)
            for name in os.listdir(self.store()):
                with open(os.path.join(self.store(), name), "rb") as f:
                    self.others[name] = f.read()
        with open(os.path.join(self.app(), "MORVANE.NDX"), "wb") as f:
            f.write(b"stale index")
        with open(os.path.join(self.app(), "MORVANE.USE"), "wb") as f:
            f.write(self.old)
        if command == "restore":
            # The purge that the restore undoes.
            done = run(self.dir, *self.args("purge"))
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(self.app(), "MORVANE.NDX"), "wb") as f:
                f.write(b"stale index")
            if os.path.exists(self.path("removed.csv")):
                os.unlink(self.path("removed.csv"))

    def args(self, command):
        args = ["purge", "30"] if command == "purge" else ["restore"]
        if not self.shared:
            return args
        args = ["-C", "app"] + args + ["--backup-dir", "../shared"]
        return args + ["--removed-list", "removed.csv"] if command == "purge" else args

    def check_whole(self, command, where):
        names = set(os.listdir(self.app()))
        self.assertLessEqual(names - {BACKUPS}, {"MORVANE.USE", "MORVANE.NDX", "TEMP.USE"}, where)
        with open(os.path.join(self.app(), "MORVANE.USE"), "rb") as f:
            content = f.read()
        before, after = (self.old, self.new) if command == "purge" else (self.new, self.old)
        # Whatever backups bear a final name are whole copies of a user file
        # this folder held; a half-made one only ever has its temporary name.
        # The other folder's backups are as they were.
        if os.path.isdir(self.store()):
            present = os.listdir(self.store())
            for name, data in self.others.items():
                with open(os.path.join(self.store(), name), "rb") as f:
                    self.assertEqual(f.read(), data, where + ": the other folder's " + name)
            for name in present:
                if name.startswith(".partial-") or name in self.others:
                    continue
                with open(os.path.join(self.store(), name), "rb") as f:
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

    def check_finishes(self, command, where, outcome):
        # The next plain run: a purge purges; a restore undoes the last
        # change that took place: the killed restore once it had replaced the
        # user file (pending names or not), else the purge before it.
        done = run(self.dir, *self.args(command))
        self.assertEqual(done.returncode, 0, where + "\n" + done.stderr.decode("latin-1"))
        expected = self.new if command == "purge" else self.old
        if command == "restore" and outcome == "new":
            expected = self.new
        with open(os.path.join(self.app(), "MORVANE.USE"), "rb") as f:
            self.assertEqual(f.read(), expected, where)
        self.assertNotIn("MORVANE.NDX", os.listdir(self.app()), where)
        if self.shared and command == "purge":
            with open(self.path("removed.csv"), "rb") as f:
                self.assertEqual([int(r[0]) for r in removed_rows(f.read())],
                                 self.removed if outcome == "old" else [], where)

    def kill_at_each(self, command, shared=False):
        self.shared = shared
        kill_at_every_call(
            self, command + (" (shared store)" if shared else ""), self.args(command), CALLS,
            ("openat", "read", "write", "fsync", "close", "flock", "getdents64", "renameat", "renameat2"),
            lay_out=lambda: self.lay_out(command),
            judge=lambda where: self.judged(command, where))

    def judged(self, command, where):
        outcome = self.check_whole(command, where)
        self.check_finishes(command, where, outcome)
        return outcome

    def test_purge(self):
        self.kill_at_each("purge")

    def test_restore(self):
        self.kill_at_each("restore")

    def test_purge_into_a_shared_store_with_a_removed_list(self):
        self.kill_at_each("purge", shared=True)

    def test_restore_from_a_shared_store(self):
        self.kill_at_each("restore", shared=True)


if __name__ == "__main__":
    unittest.main()
