"""One plan, shared, on Windows: for the folder states Wine can show (hidden
and system entries, a user file held by another program), `preview 30` ends
with the very numbered error and words that `purge 30` and
`morvane-maint 30` end with, and `check` says the same (lists the verdict
beside a user file, ends with the same words without one)."""

import json

from win_common import EXE, USERS_EXE, Held, UserBase, main, run


class PlanTable(UserBase):
    def users(self, *args):
        return run(self.dir, *args, program=USERS_EXE)

    def agree(self, number, with_user_file=True):
        """preview, check, purge and morvane-maint, in that order, on this folder.
        Without a user file a refused leftover stops every command, check
        too, with preview's words; with one, check lists the verdict."""
        preview = self.users("preview", "30")
        check = self.users("--format", "json", "check")
        purge = self.users("purge", "30", "--no-backup")
        maint = run(self.dir, "30", program=EXE)
        self.assertEqual(preview.returncode, number, preview.stderr)
        self.assertEqual(purge.returncode, number, purge.stderr)
        self.assertEqual(maint.returncode, number, maint.stdout)
        self.assertEqual(preview.stderr, purge.stderr)
        self.assertRegex(preview.stderr, rb"\Amorvane-users: .+: .+; .+ \(error %d\)\r?\n\Z" % number)
        if not with_user_file:
            self.assertEqual(check.returncode, number, check.stderr)
            self.assertEqual(check.stderr, preview.stderr)
            self.assertEqual(check.stdout, b"")
            return preview.stderr
        self.assertEqual(check.returncode, 1, check.stdout)
        details = " ".join(item["detail"] for item in json.loads(check.stdout)["items"] if item["problem"])
        self.assertIn("error %d" % number, details)
        return preview.stderr

    def test_hidden_or_system_entries(self):
        cases = [
            # entry, attribute, whether a user file stands beside it, error
            ("TEMP.USE", "+h", False, 75),
            ("TEMP.USE", "+s", False, 75),
            ("TEMP.USE", "+h", True, 75),
            ("MORVANE.USE", "+h", True, 53),
            ("MORVANE.USE", "+s", True, 53),
            ("MORVANE.NDX", "+h", True, 53),
            ("MORVANE.NDX", "+s", True, 53),
        ]
        for entry, flag, with_user_file, number in cases:
            with self.subTest(entry=entry, attribute=flag, user_file=with_user_file):
                self.fresh_folder()
                if with_user_file:
                    self.write_user_file()
                self.write(entry, b"".join(self.old))
                self.attrib(entry, flag)
                words = self.agree(number, with_user_file)
                self.assertIn(entry.encode(), words)

    def test_a_user_file_held_by_another_program(self):
        self.write_user_file()
        with Held(self.dir, "open", "MORVANE.USE"):
            words = self.agree(70)
        self.assertNotIn(b"error 75", words)


if __name__ == "__main__":
    main()
