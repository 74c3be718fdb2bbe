"""A purge of morvane-users after an earlier purge, stopped at each of its
file calls (killed, or failed with EIO, and with ENOSPC at a write): the next
plain restore undoes the last change that took place, the one after it undoes
that restore, and neither exits 0 without changing the file. With an existing
--removed-list file, a purge that did not happen leaves it as it was; one
that happened leaves its whole new list (or, killed after the user file was
replaced, the old file with the whole new list staged beside it). With
--keep-backups 1 the pruning of the earlier backup is swept as well, and so
is a purge on a file system without the no-replace rename, and one into a
store shared with another folder, whose backups stay as they were."""

import os
import unittest

import users_common  # sets the binary first
from e2e_common import FolderTest, days_ago, record, run, strace_works
from sweep_common import APP, Change, History, purge_history, read_user_file, stop_at_every_call

COUNT = 300  # a few hundred records: one read and one write of each file
# Every renameat2 refused as a file system without the flag refuses it.
NO_RENAME2 = ["-e", "inject=renameat2:error=EINVAL"]
SHARED = ["--backup-dir", "../shared"]
OPERATORS_LIST = b"the operator's own list, kept from an earlier purge\n"


class AfterAPurge(FolderTest):
    """The history: S0 purged to S1 into `store` (none: the folder's own)."""
    store = []

    def setUp(self):
        super().setUp()
        # Three ages: the history's purge 200 drops the oldest third, the
        # purge under test (50) half of what is left.
        self.s0 = b"".join(record(i + 1, days_ago((400, 100, 5)[i % 3])) for i in range(COUNT))
        if self.store:
            # Another folder's backup is in the shared store first.
            os.mkdir(self.path("shared"), 0o700)
            os.mkdir(self.path("other"))
            with open(self.path("other/MORVANE.USE"), "wb") as f:
                f.write(self.s0)
            done = run(self.dir, "-C", "other", "purge", "100", "--max-removed", "100", *self.store)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.others = {name: self.read("shared/" + name) for name in os.listdir(self.path("shared"))}
            self.assertTrue(self.others)
        self.s1 = purge_history(self, self.s0, *self.store)

    def change(self, label, extra, check=None, **more):
        extra = extra + self.store
        args = ["-C", APP, "purge", "50", "--max-removed", "100"] + extra
        history = History(self.dir)
        # The result, from a run of its own in the same history.
        done = run(self.dir, *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        s2 = read_user_file(self.dir)
        self.assertNotIn(s2, (self.s0, self.s1))
        self.made = {name: self.read(name) for name in os.listdir(self.dir) if os.path.isfile(self.path(name))}
        history.put_back()
        return Change(label, args, self.s0, self.s1, s2, {self.s0: "S0", self.s1: "S1", s2: "S2"},
                      check=check, restore_extra=self.store, **more), history


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class PurgeAfterAPurge(AfterAPurge):
    def test_purge_over_an_existing_removed_list(self):
        self.write("list.csv", OPERATORS_LIST)
        change, history = self.change("purge --removed-list over an existing file", ["--removed-list", "list.csv"])
        new_list = self.made["list.csv"]
        self.assertNotEqual(new_list, OPERATORS_LIST)
        before = history.top_names()

        def check(happened):
            now = self.read("list.csv") if os.path.exists(self.path("list.csv")) else None
            if now is None:
                return ["a purge that %s lost the operator's list" % ("happened" if happened else "did not happen")]
            if not happened:
                return [] if now == OPERATORS_LIST else ["a purge that did not happen changed the operator's list"]
            if now == new_list:
                return []
            staged = [name for name in set(os.listdir(self.dir)) - before
                      if os.path.isfile(self.path(name)) and self.read(name) == new_list]
            if now == OPERATORS_LIST and staged:
                return []
            return ["a purge that happened left the list %s" % (
                "as it was, without the new list staged beside it" if now == OPERATORS_LIST else
                "neither old nor whole new")]

        change.check = check
        stop_at_every_call(self, change, history)

    def test_purge_that_prunes_the_earlier_backup(self):
        change, history = self.change("purge --keep-backups 1", ["--keep-backups", "1"])
        stop_at_every_call(self, change, history)

    def test_purge_without_the_no_replace_rename(self):
        # The refused renameat2 is no stop of its own: nothing on disk changes
        # there, so the stop at the call after it stands for it.
        change, history = self.change("purge (link+unlink rename)", [], strace_extra=NO_RENAME2,
                                      skip_calls=["renameat2"])
        stop_at_every_call(self, change, history)


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class PurgeIntoASharedStore(AfterAPurge):
    store = SHARED

    def test_purge_that_prunes_the_earlier_backup(self):
        # The other folder's backup and list stay as they were, whatever stops.
        def check(happened):
            now = {name: self.read("shared/" + name) for name in os.listdir(self.path("shared"))
                   if name in self.others}
            return [] if now == self.others else ["the other folder's backups changed"]

        change, history = self.change("purge into a shared store --keep-backups 1", ["--keep-backups", "1"],
                                      check=check)
        stop_at_every_call(self, change, history)


if __name__ == "__main__":
    unittest.main()
