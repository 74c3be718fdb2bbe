"""Users brought back after a purge and a sign-up, killed at each of the
run's own file calls: restore --user (one user, dated today) and restore
--all-removed (everyone the purge removed, with their dates). The user file
is the one before or the one after, whole, and a new one never stands
beside the old index; the next plain restore undoes
what took place (the return, or else the purge), and the one after it
undoes that restore."""

import os
import unittest

import users_common  # sets the binary first
from e2e_common import TODAY, FolderTest, date_text, days_ago, record, records_of, run, strace_works
from sweep_common import APP, Change, History, purge_history, stop_at_every_call

COUNT = 300  # a few hundred records: one read and one write of each file


def numbered(number, rec):
    return number.to_bytes(2, "little") + rec[2:]


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class ReturnAfterAPurge(FolderTest):
    def setUp(self):
        super().setUp()
        self.records = [record(i + 1, days_ago((400, 5)[i % 2])) for i in range(COUNT)]
        self.s0 = b"".join(self.records)
        self.s1 = purge_history(self, self.s0)
        # The application signed a user up after the purge: a plain restore
        # of the purge's backup would lose them, a return keeps them.
        signup = record(len(records_of(self.s1)) + 1, days_ago(0), b"a sign-up after the purge".ljust(33))
        self.before = self.s1 + signup
        with open(self.path(APP + "/MORVANE.USE"), "wb") as f:
            f.write(self.before)
        # The application's index of that file: stale once users are appended.
        with open(self.path(APP + "/MORVANE.NDX"), "wb") as f:
            f.write(b"index of S1 and a sign-up")
        self.removed = self.records[0::2]
        done = run(self.dir, "-C", APP, "history", "user", "--format", "csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.splitlines()) - 1, len(self.removed), done.stdout)

    def index_check(self, happened):
        """A new user file never stands beside the old index."""
        if happened and os.path.exists(self.path(APP + "/MORVANE.NDX")):
            return ["the new user file stands beside the old index"]
        return []

    def names(self, after):
        return {self.s0: "S0 (before the purge)", self.s1: "S1 (the purge's)", self.before: "S1 and a sign-up",
                after: "the users brought back"}

    def test_one_user_brought_back(self):
        gone = self.removed[3]
        text = gone[2:11].decode()  # "user00007", a part of its data alone
        k = len(records_of(self.before))
        after = self.before + numbered(k + 1, gone[:35] + date_text(TODAY))
        change = Change("restore --user", ["-C", APP, "restore", "--user", text], self.s0, self.before, after,
                        self.names(after), check=self.index_check)
        stop_at_every_call(self, change, History(self.dir), faults=False)

    def test_every_removed_user_brought_back(self):
        k = len(records_of(self.before))
        after = self.before + b"".join(numbered(k + 1 + i, r) for i, r in enumerate(self.removed))
        change = Change("restore --all-removed", ["-C", APP, "restore", "--all-removed"], self.s0, self.before,
                        after, self.names(after), check=self.index_check)
        stop_at_every_call(self, change, History(self.dir), faults=False)


if __name__ == "__main__":
    unittest.main()
