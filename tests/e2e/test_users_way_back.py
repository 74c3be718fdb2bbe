"""Single faults of morvane-users after an earlier purge, each at a call
found in a traced run: a purge whose flush of the store, or whose close of
the user file, fails before the user file is replaced changes nothing and
leaves nothing in the way back (the next plain restore gives the state before
the earlier purge); the same faults after the replacement, and a failed
listing of the store after a restore's replacement, leave the change done:
status 0, the summary, a note on standard error."""

import os
import re
import unittest

import users_common  # sets the binary first
from e2e_common import FolderTest, days_ago, record, run, strace_works
from sweep_common import APP, CALLS, History, purge_history, read_user_file, traced_calls

COUNT = 300
STORE = "morvane-backups"


def calls_on(calls, wanted):
    """For each call, what its first argument names when it is a
    descriptor: the path opened (relative to its folder's descriptor) that
    gave it. Yields (index, name, arguments, what the descriptor is)."""
    open_fds = {}
    for i, (name, arguments, result) in enumerate(calls):
        fd = re.match(r"(\d+)(,|\Z)", arguments)
        subject = open_fds.get(int(fd.group(1))) if fd else None
        if name in wanted:
            yield i, name, arguments, subject
        if name == "openat" and result.isdigit():
            m = re.match(r'(AT_FDCWD|\d+), "([^"]*)"', arguments)
            if m:
                parent = None if m.group(1) == "AT_FDCWD" else open_fds.get(int(m.group(1)))
                open_fds[int(result)] = (parent[0] + "/" if parent else "") + m.group(2), parent
        elif name == "close" and fd:
            open_fds.pop(int(fd.group(1)), None)


def in_store(subject):
    return subject is not None and (subject[0] == STORE or subject[0].startswith(STORE + "/"))


def is_user_file(subject):
    return subject is not None and not in_store(subject) and subject[0].split("/")[-1] == "MORVANE.USE"


def replaced_at(calls):
    found = [i for i, (name, arguments, _) in enumerate(calls)
             if name.startswith("rename") and re.search(r'"TEMP\.USE", \S+, "MORVANE\.USE"', arguments)]
    assert len(found) == 1, "the replacement of the user file is not in the trace"
    return found[0]


def when_of(calls, index):
    name = calls[index][0]
    return sum(1 for call, _, _ in calls[:index + 1] if call == name)


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class WayBack(FolderTest):
    def setUp(self):
        super().setUp()
        self.s0 = b"".join(record(i + 1, days_ago((400, 100, 5)[i % 3])) for i in range(COUNT))
        self.s1 = purge_history(self, self.s0)
        self.history = History(self.dir)

    def fail_at(self, args, calls, index, errno_name="EIO"):
        self.history.put_back()
        name = calls[index][0]
        return run(self.dir, *args, strace=["-f", "-o", os.devnull, "-e", "trace=" + name,
                                            "-e", "inject=%s:error=%s:when=%d" % (name, errno_name,
                                                                                   when_of(calls, index))])

    def plain_restore(self):
        return run(self.dir, "-C", APP, "restore")

    def test_a_purge_whose_store_flush_or_user_file_close_fails(self):
        args = ["-C", APP, "purge", "50", "--max-removed", "100"]
        done, calls = traced_calls(self.dir, args, [])
        self.assertEqual(done.returncode, 0, done.stderr)
        s2 = read_user_file(self.dir)
        states = {self.s0: "S0", self.s1: "S1", s2: "S2"}
        name = lambda content: states.get(content, "another file")
        replaced = replaced_at(calls)
        chosen = [(i, "%s of %s" % (name, subject[0])) for i, name, _, subject in calls_on(calls, {"fsync", "close"})
                  if (name == "fsync" and in_store(subject)) or (name == "close" and is_user_file(subject))]
        self.assertTrue(any(i < replaced for i, _ in chosen), "no such call before the replacement")
        for index, what in chosen:
            with self.subTest(call=what, when=when_of(calls, index)):
                failed = self.fail_at(args, calls, index)
                left = name(read_user_file(self.dir))
                restored = self.plain_restore()
                now = name(read_user_file(self.dir))
                self.assertEqual(restored.returncode, 0, restored.stderr)
                self.assertNotEqual(now, left, "the plain restore exited 0 but did not change the file")
                if index < replaced:
                    # Nothing changed: the earlier purge is still the last change.
                    self.assertNotEqual(failed.returncode, 0, failed.stdout)
                    self.assertRegex(failed.stdout, rb"\A\S+ folder=\S+ status=failed error=%d\n\Z"
                                     % failed.returncode)
                    self.assertEqual(left, "S1", "the failed purge changed the user file")
                    self.assertEqual(now, "S0", "the restore after the failed purge did not give S0")
                else:
                    self.assertEqual(failed.returncode, 0, failed.stderr)
                    self.assertEqual(left, "S2")
                    self.assertNotEqual(failed.stdout, b"", "no summary")
                    self.assertNotIn(b"status=", failed.stdout)
                    self.assertNotEqual(failed.stderr, b"", "no note of what failed")
                    self.assertEqual(now, "S1", "the restore after the purge did not give S1")

    def test_a_restore_whose_store_fails_after_the_replacement_is_done(self):
        # Whatever the restore asks of the store once the user file is
        # replaced (a listing, the final names, a flush) is after the change.
        args = ["-C", APP, "restore"]
        done, calls = traced_calls(self.dir, args, [])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read_user_file(self.dir), self.s0)
        # Without its time and the backup's name, which stays pending when
        # its final name could not be given.
        summary = lambda out: re.sub(rb" backup=\S+", b"", re.sub(rb"\A\S+ ", b"", out))
        replaced = replaced_at(calls)
        after = [i for i, name, _, subject in
                 calls_on(calls, {"getdents64", "renameat", "renameat2", "linkat", "unlinkat", "fsync"})
                 if i > replaced and in_store(subject)]
        self.assertTrue(after, "the restore asks nothing of the store after the replacement")
        for index in after:
            with self.subTest(call=calls[index][0], when=when_of(calls, index)):
                failed = self.fail_at(args, calls, index)
                self.assertTrue(read_user_file(self.dir) == self.s0, "the restore did not put S0 in place")
                self.assertEqual(failed.returncode, 0, failed.stderr)
                self.assertEqual(summary(failed.stdout), summary(done.stdout))
                self.assertNotEqual(failed.stderr, b"", "no note of what failed")
                self.assertNotIn(b"run again", failed.stderr)
                # Done, so the next plain restore undoes it.
                restored = self.plain_restore()
                self.assertEqual(restored.returncode, 0, restored.stderr)
                self.assertTrue(read_user_file(self.dir) == self.s1, "the next restore did not give S1")

if __name__ == "__main__":
    unittest.main()
