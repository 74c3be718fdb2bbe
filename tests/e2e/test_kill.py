"""A kill at any file system call of a run leaves a whole user file, old or new,
never the new one beside the old index; the next run finishes the job.

For each kind of call the run makes, a first run counts its calls; then one
run per call is killed (SIGKILL injected by strace) just as it makes it. The
count and the kills see the same command under the same wrappers, so the
calls of the loader and of the preloaded clock library are counted alike."""

import os
import stat
import unittest

from e2e_common import (CHUNK_RECORDS, FolderTest, kill_at_every_call, renumbered, run,
                        strace_works, user_base)

CALLS = ["openat", "open", "read", "pread64", "write", "pwrite64", "fsync",
         "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat",
         "close", "flock", "getdents64", "newfstatat", "fstat", "statx",
         "fchmod", "fchown", "lseek"]

OWNER = (1234, 5678)
MODE = 0o640


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class KillAtEveryCall(FolderTest):
    def setUp(self):
        super().setUp()
        self.old_records = user_base(4000)
        self.old = b"".join(self.old_records)
        survivors = [r for i, r in enumerate(self.old_records) if i % 5]
        self.assertGreater(len(survivors), 2 * CHUNK_RECORDS)
        self.new = renumbered(survivors)
        self.root = os.geteuid() == 0

    def clear(self):
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))

    def lay_out(self, scenario):
        self.clear()
        self.write("MORVANE.NDX", b"stale index")
        if scenario == "replace":
            self.write("MORVANE.USE", self.old, MODE)
            self.write("TEMP.USE", b"junk of an earlier run" * 7)
            if self.root:
                os.chown(self.path("MORVANE.USE"), *OWNER)
        else:  # an interrupted replacement left only the scratch file
            self.write("TEMP.USE", self.old, MODE)

    def check_whole(self, scenario, where):
        names = set(os.listdir(self.dir))
        self.assertLessEqual(names, {"MORVANE.USE", "MORVANE.NDX", "TEMP.USE"}, where)
        if "MORVANE.USE" not in names:
            # Only before the leftover was taken up as the user file.
            self.assertEqual(scenario, "adopt", where)
            self.assertEqual(self.read("TEMP.USE"), self.old, where)
            self.assertIn("MORVANE.NDX", names, where)
            return "old"
        content = self.read("MORVANE.USE")
        info = os.stat(self.path("MORVANE.USE"))
        self.assertEqual(stat.S_IMODE(info.st_mode), MODE, where)
        if content == self.old:
            return "old"
        self.assertEqual(content, self.new, where + ": the user file is neither old nor new")
        self.assertNotIn("MORVANE.NDX", names, where + ": new user file beside the old index")
        if scenario == "replace" and self.root:
            self.assertEqual((info.st_uid, info.st_gid), OWNER, where)
        return "new"

    def check_finishes(self, where):
        done = run(self.dir, "30")
        self.assertEqual(done.returncode, 0, where + "\n" + done.stdout.decode("latin-1"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["MORVANE.USE"], where)
        self.assertEqual(self.read("MORVANE.USE"), self.new, where)

    def kill_at_each(self, scenario):
        kill_at_every_call(
            self, scenario, ["30"], CALLS,
            ("openat", "read", "write", "fsync", "close", "flock", "getdents64"),
            lay_out=lambda: self.lay_out(scenario),
            first_run=lambda: self.assertEqual(self.read("MORVANE.USE"), self.new),
            judge=lambda where: self.judged(scenario, where))

    def judged(self, scenario, where):
        outcome = self.check_whole(scenario, where)
        self.check_finishes(where)
        return outcome

    def test_replacing_a_user_file(self):
        self.kill_at_each("replace")

    def test_taking_up_a_leftover_scratch_file(self):
        self.kill_at_each("adopt")


if __name__ == "__main__":
    unittest.main()
