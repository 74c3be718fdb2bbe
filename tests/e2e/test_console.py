"""The console output byte for byte with standard output redirected, the day
count as the command line gives it, and the exit statuses."""

import os
import subprocess
import unittest

from e2e_common import (BANNER, BINARY, ZERO_BLOCK, FolderTest, days_ago,
                        record, renumbered)


class ZeroPath(FolderTest):
    TAILS = [[], [""], ["ABC"], ["0"], ["0.4"], ["-0.5"], ["  0  "]]

    def check(self, args):
        before = self.snapshot()
        done = self.run_binary(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(BANNER), done.stdout)
        self.assertRegex(done.stdout[len(BANNER):], ZERO_BLOCK)
        self.assertEqual(self.snapshot(), before)

    def test_touches_no_file_when_the_folder_is_empty(self):
        for args in self.TAILS:
            with self.subTest(args=args):
                self.check(args)
                self.assertEqual(self.names(), [])

    def test_touches_no_file_beside_a_user_file_index_and_scratch(self):
        # Old enough records that any purge would change the user file.
        self.write("MORVANE.USE", record(7, days_ago(400)) + record(9, b"          "))
        self.write("MORVANE.NDX", b"index")
        self.write("TEMP.USE", b"junk" * 20)
        for args in self.TAILS:
            with self.subTest(args=args):
                self.check(args)


class PurgePath(FolderTest):
    def test_banner_closing_block_and_counts(self):
        old = [record(1, days_ago(3)), record(2, days_ago(300)), record(3, days_ago(0))]
        self.write("MORVANE.USE", b"".join(old))
        done = self.run_binary("30")
        self.assertCompleted(done, kept=2, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), renumbered([old[0], old[2]]))

    def test_no_users_line_for_an_empty_folder(self):
        done = self.run_binary("30")
        self.assertCompleted(done, kept=0, removed=0, no_users=True)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), b"")

    def test_no_users_line_for_a_user_file_shorter_than_half_a_record(self):
        self.write("MORVANE.USE", b"x" * 22)
        done = self.run_binary("30")
        self.assertCompleted(done, kept=0, removed=0, no_users=True)
        self.assertEqual(self.read("MORVANE.USE"), b"")

    def test_a_closed_output_pipe_does_not_stop_the_run(self):
        old = [record(1, days_ago(3)), record(2, days_ago(300))]
        self.write("MORVANE.USE", b"".join(old))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = self.run_binary("30", stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("MORVANE.USE"), renumbered([old[0]]))

    def test_all_standard_handles_closed(self):
        # As some schedulers start a job: the run's own files then take the
        # lowest descriptors, 0 to 2, and no line printed may reach them.
        # The dates do not depend on today, so the clock is left alone.
        old = [record(i + 1, b"01-01-1980" if i % 3 == 0 else b"          ")
               for i in range(3000)]
        self.write("MORVANE.USE", b"".join(old))
        self.write("MORVANE.NDX", b"index")

        def close_standard_handles():
            for fd in (0, 1, 2):
                os.close(fd)
        done = subprocess.run([BINARY, "30"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              preexec_fn=close_standard_handles, timeout=120)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"),
                         renumbered([r for i, r in enumerate(old) if i % 3]))


class DayCount(FolderTest):
    """The day count read from the command line, seen in what the run keeps:
    a record survives when its age is below the count."""

    AGES = [0, 29, 30, 31, 999, 1000, 32766]
    CASES = [
        (["30"], 30),
        ([" 30 "], 30),
        (["3 0"], 30),
        (["3", "0"], 30),
        (["+30"], 30),
        (["30.5"], 30),
        (["30 DAYS"], 30),
        (["30", "days"], 30),
        (["&H1E"], 30),
        (["&h1e"], 30),
        (["30%"], 30),
        (["30!"], 30),
        (["29.5"], 30),
        (["31.5"], 32),
        (["1E3"], 1000),
        (["1", "e", "3"], 1000),
        (["&O1750"], 1000),
        (["32767"], 32767),
        (["-32768.5"], -32768),
        (["&HFFFF"], -1),
    ]

    def test_count_from_the_command_tail(self):
        old = [record(i + 1, days_ago(age)) for i, age in enumerate(self.AGES)]
        for args, keep in self.CASES:
            with self.subTest(args=args):
                self.write("MORVANE.USE", b"".join(old))
                done = self.run_binary(*args)
                survivors = [r for r, age in zip(old, self.AGES) if age < keep]
                self.assertCompleted(done, kept=len(survivors),
                                     removed=len(old) - len(survivors))
                self.assertEqual(self.read("MORVANE.USE"), renumbered(survivors))


class BadCount(FolderTest):
    """A count the run cannot take stops it before the screen is touched:
    the report alone, no banner, no file changed."""

    CASES = [
        (["32768"], 6, "convert_keep_days"),
        (["32767.5"], 6, "convert_keep_days"),
        (["-32769"], 6, "convert_keep_days"),
        (["&H10000"], 6, "convert_keep_days"),
        (["1E400"], 6, "leading_number"),
        (["40000%"], 13, "leading_number"),
        (["1.5%"], 13, "leading_number"),
        (["%"], 13, "leading_number"),
        (["3000000000&"], 13, "leading_number"),
    ]

    def test_report_alone_and_exit_status(self):
        self.write("MORVANE.USE", record(1, days_ago(400)))
        self.write("MORVANE.NDX", b"index")
        before = self.snapshot()
        for args, number, step in self.CASES:
            with self.subTest(args=args):
                done = self.run_binary(*args)
                self.assertReport(done, number, step, after_banner=False)
                self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
