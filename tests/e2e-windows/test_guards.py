"""Other programs in the folder: a second run, and the application holding
the user file open for writing. Under Wine the other program shares the run's
Wine prefix, as two programs on one Windows share the machine."""

import os
import tempfile
import time
import unittest

from win_common import Held, UserBase, main, started


class OneRunAtATime(UserBase):
    def test_a_held_folder_stops_the_run_with_nothing_changed(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"index")
        before = self.snapshot()
        with Held(self.dir, "folder"):
            done = self.run_binary("30")
        self.assertReport(done, 70, "lock_folder")
        self.assertEqual(self.snapshot(), before)
        # Once the other run is gone the folder is free again.
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)

    def test_a_run_that_is_killed_leaves_no_guard_behind(self):
        self.write_user_file()
        with Held(self.dir, "folder") as held:
            held.kill()
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.names(), ["MORVANE.USE"])


class Sharing(UserBase):
    def test_a_user_file_open_for_writing_stops_the_run_before_anything_changes(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"index")
        before = self.snapshot()
        with Held(self.dir, "open", "MORVANE.USE"):
            done = self.run_binary("30")
        self.assertReport(done, 70, "open_user_file")
        self.assertEqual(self.snapshot(), before)
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), self.new)


class TransientHolds(UserBase):
    """Another program that holds the user file for a moment (an antivirus,
    an indexer, a backup agent) is waited out."""

    def test_a_user_file_held_for_half_a_second_after_the_run_starts_is_waited_out(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"index")
        with tempfile.TemporaryFile() as out, Held(self.dir, "open", "MORVANE.USE") as held, \
                started(self.dir, "30", out=out) as run:
            # The banner is shown before the user file is opened: from then
            # on the run meets the hold, and waits.
            deadline = time.monotonic() + 60
            while b"Maintenance Program" not in self._read(out) and run.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the run never started")
                time.sleep(0.02)
            time.sleep(0.5)
            self.assertIsNone(run.poll(), "the run did not wait for the hold: %r" % self._read(out))
            held.release()
            self.assertEqual(run.wait(timeout=60), 0, self._read(out))
            self.assertIn(b"Users kept: 3, removed: 1", self._read(out))
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), self.new)

    @staticmethod
    def _read(out):
        out.seek(0)
        return out.read()


class Protection(UserBase):
    """The new user file is born with the old one's access list. Wine keeps
    only a file's owner and other bits of it, so an exact 0600 cannot come
    back there; what must never come back is access for others."""

    @unittest.skipIf(os.name == "nt", "the POSIX mode of a file is Wine's view of its access list")
    def test_a_private_user_file_stays_private(self):
        os.chmod(self.dir, 0o755)
        self.write_user_file()
        os.chmod(self.path("MORVANE.USE"), 0o600)
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), self.new)
        mode = os.stat(self.path("MORVANE.USE")).st_mode & 0o777
        self.assertEqual(mode & 0o007, 0, oct(mode))
        self.assertEqual(mode & 0o600, 0o600, oct(mode))


if __name__ == "__main__":
    main()
