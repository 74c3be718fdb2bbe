"""The closing steps and what each failure leaves in the folder; names without
regard to case; permission bits and owner; leftover scratch files and links;
one run at a time; fixed offsets."""

import fcntl
import os
import stat
import unittest

from e2e_common import FolderTest, days_ago, record, renumbered


def is_root():
    return os.geteuid() == 0


class Fixture(FolderTest):
    def setUp(self):
        super().setUp()
        self.old = [record(1, days_ago(2)), record(2, days_ago(90)),
                    record(3, days_ago(29)), record(4, b"          ")]
        self.new = renumbered([self.old[0], self.old[2], self.old[3]])

    def write_user_file(self, name="MORVANE.USE", mode=None):
        self.write(name, b"".join(self.old), mode)


class ClosingFailures(Fixture):
    def test_read_only_user_file_stops_at_the_check(self):
        self.write_user_file(mode=0o444)
        self.write("MORVANE.NDX", b"index")
        done = self.run_binary("30")
        self.assertReport(done, 75, "check_user_file")
        self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("MORVANE.USE")).st_mode), 0o444)
        self.assertEqual(self.read("MORVANE.NDX"), b"index")
        # The user file stands: the run's scratch file goes with it.
        self.assertEqual(self.names(), ["MORVANE.NDX", "MORVANE.USE"])

    def test_after_a_read_only_user_file_is_made_writable_the_next_run_completes(self):
        self.write_user_file(mode=0o444)
        self.assertReport(self.run_binary("30"), 75, "check_user_file")
        os.chmod(self.path("MORVANE.USE"), 0o644)
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), self.new)

    def test_index_that_cannot_go_stops_before_the_user_file_changes(self):
        cases = [
            ("a directory", lambda p: os.mkdir(p), 53),
            ("read-only", lambda p: self.write("MORVANE.NDX", b"index", 0o444), 75),
            ("a read-only second spelling",
             lambda p: (self.write("MORVANE.NDX", b"index"),
                        self.write("morvane.ndx", b"other", 0o400)), 75),
        ]
        for what, make, number in cases:
            with self.subTest(index=what):
                for name in self.names():
                    p = self.path(name)
                    os.rmdir(p) if os.path.isdir(p) else os.unlink(p)
                self.write_user_file()
                make(self.path("MORVANE.NDX"))
                index_before = {n: v for n, v in self.snapshot().items()
                                if n.upper() == "MORVANE.NDX"}
                done = self.run_binary("30")
                self.assertReport(done, number, "delete_index")
                self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))
                self.assertEqual({n: v for n, v in self.snapshot().items()
                                  if n.upper() == "MORVANE.NDX"}, index_before)
                self.assertFalse(os.path.lexists(self.path("TEMP.USE")))

    def test_user_file_that_is_a_link_is_neither_followed_nor_replaced(self):
        outside = self.path("elsewhere")
        os.mkdir(outside)
        target = os.path.join(outside, "real.use")
        with open(target, "wb") as f:
            f.write(b"".join(self.old))
        os.symlink(target, self.path("MORVANE.USE"))
        done = self.run_binary("30")
        self.assertReport(done, 75, "open_user_file")
        self.assertFalse(os.path.lexists(self.path("TEMP.USE")))
        self.assertEqual(os.readlink(self.path("MORVANE.USE")), target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"".join(self.old))

    def test_user_file_that_is_no_file_stops_at_the_open(self):
        for what, make in [("directory", os.mkdir), ("fifo", os.mkfifo)]:
            with self.subTest(kind=what):
                p = self.path("MORVANE.USE")
                make(p)
                self.write("MORVANE.NDX", b"index")
                before = self.snapshot()
                done = self.run_binary("30")
                self.assertReport(done, 75, "open_user_file")
                self.assertEqual(self.snapshot(), before)
                os.rmdir(p) if what == "directory" else os.unlink(p)


class Names(Fixture):
    def test_user_file_keeps_its_spelling_and_every_index_spelling_goes(self):
        self.write_user_file("morvane.use")
        self.write("morvane.ndx", b"index")
        self.write("Morvane.Ndx", b"index 2")
        self.write("MORVANE.NDX.bak", b"not the index")
        done = self.run_binary("30")
        self.assertCompleted(done, kept=3, removed=1)
        self.assertEqual(self.names(), ["MORVANE.NDX.bak", "morvane.use"])
        self.assertEqual(self.read("morvane.use"), self.new)

    def test_exact_spelling_wins_among_several_user_files(self):
        self.write_user_file("MORVANE.USE")
        self.write("morvane.use", b"other" * 9)
        done = self.run_binary("30")
        self.assertCompleted(done, kept=3, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), self.new)
        self.assertEqual(self.read("morvane.use"), b"other" * 9)

    def test_no_index_is_fine(self):
        self.write_user_file()
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.names(), ["MORVANE.USE"])


class Ownership(Fixture):
    def test_new_user_file_keeps_mode_bits(self):
        for mode in (0o600, 0o640, 0o664, 0o666, 0o700):
            with self.subTest(mode=oct(mode)):
                self.write_user_file(mode=mode)
                self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("MORVANE.USE")).st_mode), mode)
                self.assertEqual(self.read("MORVANE.USE"), self.new)

    @unittest.skipUnless(is_root(), "changing a file's owner needs root")
    def test_new_user_file_keeps_owner_group_and_set_group_bit(self):
        for mode in (0o640, 0o2660):
            with self.subTest(mode=oct(mode)):
                self.write_user_file()
                os.chown(self.path("MORVANE.USE"), 1234, 5678)
                os.chmod(self.path("MORVANE.USE"), mode)
                self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
                info = os.stat(self.path("MORVANE.USE"))
                self.assertEqual((info.st_uid, info.st_gid), (1234, 5678))
                self.assertEqual(stat.S_IMODE(info.st_mode), mode)


class Leftovers(Fixture):
    def junk(self):
        # Records that would survive, under numbers that would clash.
        return b"".join(record(n, days_ago(1)) for n in (1, 2, 3, 4, 5))

    def test_leftover_beside_a_user_file_is_discarded(self):
        for name in ("TEMP.USE", "temp.use"):
            with self.subTest(leftover=name):
                self.write_user_file()
                self.write(name, self.junk())
                self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
                self.assertEqual(self.names(), ["MORVANE.USE"])
                self.assertEqual(self.read("MORVANE.USE"), self.new)

    def test_leftover_without_a_user_file_is_adopted_then_purged(self):
        for name in ("TEMP.USE", "Temp.Use"):
            with self.subTest(leftover=name):
                self.write(name, b"".join(self.old), 0o640)
                self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
                self.assertEqual(self.names(), ["MORVANE.USE"])
                self.assertEqual(self.read("MORVANE.USE"), self.new)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("MORVANE.USE")).st_mode), 0o640)
                os.unlink(self.path("MORVANE.USE"))

    def test_leftover_that_cannot_go_stops_before_anything_changes(self):
        kinds = {
            "read-only": lambda p: self.write("TEMP.USE", self.junk(), 0o444),
            "directory": os.mkdir,
        }
        for kind, make in kinds.items():
            for with_user_file in (True, False):
                with self.subTest(leftover=kind, user_file=with_user_file):
                    for name in self.names():
                        p = self.path(name)
                        os.rmdir(p) if os.path.isdir(p) else os.unlink(p)
                    if with_user_file:
                        self.write_user_file()
                    self.write("MORVANE.NDX", b"index")
                    make(self.path("TEMP.USE"))
                    before = self.snapshot()
                    done = self.run_binary("30")
                    self.assertReport(done, 75, "leftover_scratch")
                    self.assertEqual(self.snapshot(), before)

    def test_leftover_link_leaves_its_target_untouched(self):
        outside = self.path("elsewhere")
        os.mkdir(outside)
        target = os.path.join(outside, "precious")
        with open(target, "wb") as f:
            f.write(self.junk())
        os.chmod(target, 0o600)
        for with_user_file in (True, False):
            with self.subTest(user_file=with_user_file):
                if with_user_file:
                    self.write_user_file()
                os.symlink(target, self.path("TEMP.USE"))
                done = self.run_binary("30")
                if with_user_file:
                    self.assertCompleted(done, kept=3, removed=1)
                    self.assertEqual(self.read("MORVANE.USE"), self.new)
                else:
                    self.assertCompleted(done, kept=0, removed=0, no_users=True)
                    self.assertEqual(self.read("MORVANE.USE"), b"")
                self.assertFalse(os.path.lexists(self.path("TEMP.USE")))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), self.junk())
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                os.unlink(self.path("MORVANE.USE"))


class OneRunAtATime(Fixture):
    def test_a_held_folder_stops_the_run_with_nothing_changed(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"index")
        before = self.snapshot()
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            done = self.run_binary("30")
        finally:
            os.close(fd)
        self.assertReport(done, 70, "lock_folder")
        self.assertEqual(self.snapshot(), before)
        # Once the other run is gone the folder is free again.
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)


class FixedOffsets(Fixture):
    def location(self, done):
        return done.stdout.rsplit(b" at address ", 1)[1].strip()

    def test_same_failure_same_offset_and_two_steps_two_offsets(self):
        at_check = []
        at_index = []
        for _ in range(2):
            for name in self.names():
                os.unlink(self.path(name))
            self.write_user_file(mode=0o444)
            done = self.run_binary("30")
            self.assertReport(done, 75, "check_user_file")
            at_check.append(self.location(done))
            os.chmod(self.path("MORVANE.USE"), 0o644)
            self.write("MORVANE.NDX", b"index", 0o444)
            done = self.run_binary("30")
            self.assertReport(done, 75, "delete_index")
            at_index.append(self.location(done))
        offsets_check = {loc.split(b":")[1] for loc in at_check}
        offsets_index = {loc.split(b":")[1] for loc in at_index}
        self.assertEqual(len(offsets_check), 1)
        self.assertEqual(len(offsets_index), 1)
        self.assertNotEqual(offsets_check, offsets_index)
        # Within one run every step shares the one segment; the segment of
        # one run is a 4-digit value whatever it is.
        for loc in at_check + at_index:
            self.assertRegex(loc, rb"\A[0-9A-F]{4}:[0-9A-F]{4}\Z")


if __name__ == "__main__":
    unittest.main()
