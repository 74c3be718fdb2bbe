"""Read-only, hidden and system entries, and a scratch file an earlier run
left: what the run decides before anything changes, or where it stops.

Under Wine as root a read-only file can be opened for writing and replaced;
the run checks the attribute itself, so these cases hold there as on Windows."""

from win_common import UserBase, main, record, renumbered, days_ago


class ReadOnly(UserBase):
    def test_read_only_user_file_stops_at_the_check_and_the_next_run_completes(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"index")
        self.attrib("MORVANE.USE", "+r")
        done = self.run_binary("30")
        self.assertReport(done, 75, "check_user_file")
        self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))
        self.assertEqual(self.read("MORVANE.NDX"), b"index")
        # The user file stands, so the run's scratch file is gone.
        self.assertEqual(self.names(), ["MORVANE.NDX", "MORVANE.USE"])
        # Once writable again the next run completes.
        self.attrib("MORVANE.USE", "-r")
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), self.new)

    def test_read_only_index_stops_before_the_user_file_changes(self):
        self.write_user_file()
        self.write("MORVANE.NDX", b"index")
        self.attrib("MORVANE.NDX", "+r")
        done = self.run_binary("30")
        self.assertReport(done, 75, "delete_index")
        self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))
        self.assertEqual(self.read("MORVANE.NDX"), b"index")
        self.assertEqual(self.names(), ["MORVANE.NDX", "MORVANE.USE"])


class HiddenOrSystem(UserBase):
    def test_hidden_or_system_user_file_is_not_found_at_the_check(self):
        for flag in ("+h", "+s"):
            with self.subTest(attribute=flag):
                self.fresh_folder()
                self.write_user_file()
                self.write("MORVANE.NDX", b"index")
                self.attrib("MORVANE.USE", flag)
                done = self.run_binary("30")
                self.assertReport(done, 53, "check_user_file")
                self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))
                self.assertEqual(self.read("MORVANE.NDX"), b"index")

    def test_hidden_or_system_index_is_not_found_at_its_delete(self):
        for flag in ("+h", "+s"):
            with self.subTest(attribute=flag):
                self.fresh_folder()
                self.write_user_file()
                self.write("MORVANE.NDX", b"index")
                self.attrib("MORVANE.NDX", flag)
                done = self.run_binary("30")
                self.assertReport(done, 53, "delete_index")
                self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))
                self.assertEqual(self.read("MORVANE.NDX"), b"index")

    def test_hidden_or_system_leftover_is_not_the_runs_own(self):
        for flag in ("+h", "+s"):
            with self.subTest(attribute=flag):
                self.fresh_folder()
                self.write_user_file()
                self.write("TEMP.USE", b"someone else's")
                self.attrib("TEMP.USE", flag)
                before = self.snapshot()
                done = self.run_binary("30")
                self.assertReport(done, 75, "leftover_scratch")
                self.assertEqual(self.snapshot(), before)


class Leftover(UserBase):
    def test_a_leftover_beside_the_user_file_is_discarded(self):
        self.write_user_file()
        self.write("TEMP.USE", b"half a pass")
        self.assertCompleted(self.run_binary("30"), kept=3, removed=1)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), self.new)

    def test_a_leftover_without_a_user_file_becomes_the_user_file(self):
        # What a run stopped between the delete and the rename left.
        survivors = [record(1, days_ago(3)), record(2, days_ago(400))]
        self.write("TEMP.USE", b"".join(survivors))
        self.assertCompleted(self.run_binary("30"), kept=1, removed=1)
        self.assertEqual(self.names(), ["MORVANE.USE"])
        self.assertEqual(self.read("MORVANE.USE"), renumbered(survivors[:1]))


if __name__ == "__main__":
    main()
