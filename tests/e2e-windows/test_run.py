"""The Windows program's run end to end: the purge with a fixed today, the
exact console output, the report and the exit status, and the command tail
taken raw as DOS gave it."""

import re

from win_common import (BANNER, NO_USERS, ZERO_BLOCK, FolderTest, UserBase, days_ago, main,
                        record, renumbered)


class Purge(UserBase):
    def test_purge_renumbers_the_survivors_and_removes_the_index(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"stale index")
        done = self.run_binary("30")
        self.assertCompleted(done, kept=3, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), self.new)
        self.assertEqual(self.names(), ["MORVANE.USE"])

    def test_output_is_raw_bytes_with_single_line_ends(self):
        # No text mode on the way: a line ends in CR LF, never CR CR LF, and
        # nothing is added when the output is no console.
        self.write_user_file()
        done = self.run_binary("30")
        self.assertCompleted(done, kept=3, removed=1)
        self.assertNotIn(b"\r\r", done.stdout)
        self.assertEqual(done.stdout.count(b"\n"), done.stdout.count(b"\r\n"))
        self.assertNotIn(b"\x1b", done.stdout)

    def test_without_a_user_file_an_empty_one_is_made(self):
        done = self.run_binary("7")
        self.assertCompleted(done, kept=0, removed=0, no_users=True)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), b"")

    def test_the_day_count_decides_at_its_edge(self):
        old = [record(9, days_ago(29)), record(8, days_ago(30))]
        self.write("MORVANE.USE", b"".join(old))
        self.assertCompleted(self.run_binary("30"), kept=1, removed=1)
        self.assertEqual(self.read("MORVANE.USE"), renumbered(old[:1]))


class NothingToDo(UserBase):
    def test_zero_days_touches_no_file(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"stale index")
        before = self.snapshot()
        done = self.run_binary("0")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(done.stdout.startswith(BANNER), done.stdout)
        self.assertRegex(done.stdout[len(BANNER):], ZERO_BLOCK)
        self.assertEqual(self.snapshot(), before)


class CommandTail(UserBase):
    def test_the_tail_is_the_raw_text_quotes_included(self):
        # One argument with a blank reaches the program quoted, "30 days", as
        # a batch file would write it; DOS read no number from a tail that
        # starts with a quote, and neither does this program.
        self.write_user_file()
        before = self.snapshot()
        done = self.run_binary("30 days")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout[len(BANNER):], ZERO_BLOCK)
        self.assertEqual(self.snapshot(), before)
        # Two words: the tail is "30 days" and the count 30.
        self.assertCompleted(self.run_binary("30", "days"), kept=3, removed=1)


class Report(FolderTest):
    def test_overflow_before_the_screen_is_the_report_alone(self):
        segments = set()
        for _ in range(2):
            done = self.run_binary("32768")
            out = self.assertReport(done, 6, "convert_keep_days", after_banner=False)
            segments.add(re.search(rb"at address ([0-9A-F]{4}):", out).group(1))
            self.assertEqual(self.names(), [])
        # The loader puts the image at the same address run after run (where
        # it moves it at all, Windows does so at start-up of the machine).
        self.assertEqual(len(segments), 1, segments)


if __name__ == "__main__":
    main()
