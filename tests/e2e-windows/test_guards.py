"""Other programs in the folder: a second run, and the application holding
the user file open for writing. Under Wine the other program shares the run's
Wine prefix, as two programs on one Windows share the machine."""

from win_common import Held, UserBase, main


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


if __name__ == "__main__":
    main()
