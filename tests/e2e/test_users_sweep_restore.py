"""A restore of morvane-users after a purge, stopped at each of its file
calls (killed, or failed with EIO, and with ENOSPC at a write): a plain
restore, the same on a file system without the no-replace rename (the
platform then gives a second name and lets the first go), and a restore of a
file named. The next plain restore undoes the last change that took place,
the one after it undoes that restore, and neither exits 0 without changing
the file."""

import unittest

import users_common  # sets the binary first
from e2e_common import FolderTest, days_ago, record, renumbered, run, strace_works
from sweep_common import APP, Change, History, purge_history, stop_at_every_call

COUNT = 300  # a few hundred records: one read and one write of each file
# No no-replace rename here: every renameat2 is refused as a file system
# without the flag refuses it, in the run under test and every later one.
NO_RENAME2 = ["-e", "inject=renameat2:error=EINVAL"]


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class RestoreAfterAPurge(FolderTest):
    def setUp(self):
        super().setUp()
        records = [record(i + 1, days_ago((400, 5)[i % 2])) for i in range(COUNT)]
        self.s0 = b"".join(records)
        self.s1 = purge_history(self, self.s0)
        # A file of users kept elsewhere, none of the history's states.
        self.kept_elsewhere = renumbered(records[::3])
        self.assertNotIn(self.kept_elsewhere, (self.s0, self.s1))

    def names(self):
        return {self.s0: "S0", self.s1: "S1", self.kept_elsewhere: "F (the file named)"}

    def test_plain_restore(self):
        change = Change("restore", ["-C", APP, "restore"], self.s0, self.s1, self.s0, self.names())
        stop_at_every_call(self, change, History(self.dir))

    def test_plain_restore_without_the_no_replace_rename(self):
        # The refused renameat2 itself is no stop of its own: nothing on disk
        # changes there, so the stop at the call after it stands for it.
        change = Change("restore (link+unlink rename)", ["-C", APP, "restore"], self.s0, self.s1, self.s0,
                        self.names(), strace_extra=NO_RENAME2, skip_calls=["renameat2"])
        stop_at_every_call(self, change, History(self.dir))

    def test_restore_of_a_file_named(self):
        self.write("kept-elsewhere.USE", self.kept_elsewhere)
        change = Change("restore FILE", ["-C", APP, "restore", "kept-elsewhere.USE"], self.s0, self.s1,
                        self.kept_elsewhere, self.names())
        stop_at_every_call(self, change, History(self.dir))


if __name__ == "__main__":
    unittest.main()
