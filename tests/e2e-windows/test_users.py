"""morvane-users.exe end to end: a preview says what the purge then does,
the backup is the old file and restore brings it back; another run holding
the folder, or the application holding the user file, stops a purge with
nothing changed."""

import json
import os
import re
import unittest

from win_common import USERS_EXE, Held, UserBase, days_ago, main, record, renumbered, run

BACKUPS = "morvane-backups"
SUMMARY = re.compile(rb"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d folder=(.+) days=(\d+) kept=(\d+) removed=(\d+) "
                     rb"backup=(.+)\r?\n\Z")


class Users(UserBase):
    def setUp(self):
        super().setUp()
        self.old = [record(i, days_ago(400) if i % 3 == 0 else days_ago(i % 29)) for i in range(1, 31)]
        self.kept = [r for i, r in enumerate(self.old, start=1) if i % 3 != 0]
        self.write("MORVANE.USE", b"".join(self.old))
        self.write("MORVANE.NDX", b"stale index")

    def users(self, *args):
        return run(self.dir, *args, program=USERS_EXE)

    def backups(self):
        return sorted(os.listdir(self.path(BACKUPS)))

    def test_preview_then_purge_with_its_backup_then_restore(self):
        done = self.users("--format", "json", "preview", "30")
        self.assertEqual(done.returncode, 0, done.stderr)
        preview = json.loads(done.stdout)
        self.assertEqual((preview["kept"], preview["removed"]), (20, 10))
        self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))

        done = self.users("purge", "30")
        self.assertEqual(done.returncode, 0, done.stderr)
        m = SUMMARY.match(done.stdout)
        self.assertIsNotNone(m, done.stdout)
        self.assertEqual((int(m.group(3)), int(m.group(4))), (20, 10))
        self.assertEqual(self.read("MORVANE.USE"), renumbered(self.kept))
        self.assertNotIn("MORVANE.NDX", self.names())
        [backup] = [name for name in self.backups() if name.endswith(".USE")]
        with open(os.path.join(self.path(BACKUPS), backup), "rb") as f:
            self.assertEqual(f.read(), b"".join(self.old))

        done = self.users("restore")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))

    def test_one_user_brought_back_and_history(self):
        done = self.users("purge", "30")
        self.assertEqual(done.returncode, 0, done.stderr)
        gone = self.old[2]  # the third user, 400 days old
        text = gone[2:11].decode()  # "user00003", a part of its data alone
        done = self.users("--format", "json", "restore", "--user", text)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((json.loads(done.stdout)["returned"], json.loads(done.stdout)["number"]), (1, 21))
        today = self.read("MORVANE.USE")[-10:]
        self.assertEqual(self.read("MORVANE.USE"), renumbered(self.kept) + (21).to_bytes(2, "little") + gone[2:35] +
                         today)
        self.assertEqual(today, days_ago(0))
        done = self.users("--format", "json", "history", text)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([(r["removed_by"], r["in_file_now"]) for r in json.loads(done.stdout)], [("purge-30", True)])
        # By its number as backups lists it: the file before the purge.
        done = self.users("restore", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("MORVANE.USE"), b"".join(self.old))

    @unittest.skipIf(os.name == "nt", "the POSIX mode of a file is Wine's view of its access list")
    def test_a_private_user_file_and_its_backups_stay_private(self):
        os.chmod(self.dir, 0o755)
        os.chmod(self.path("MORVANE.USE"), 0o600)
        done = self.users("purge", "30")
        self.assertEqual(done.returncode, 0, done.stderr)
        private = [self.path("MORVANE.USE"), self.path(BACKUPS)]
        private += [os.path.join(self.path(BACKUPS), name) for name in self.backups()]
        self.assertGreater(len(private), 2, "no backup was made")
        for path in private:
            mode = os.stat(path).st_mode & 0o777
            self.assertEqual(mode & 0o007, 0, "%s: %s" % (path, oct(mode)))

    def windows_path(self, *names):
        """A path below the test's folder as a Windows operator types it:
        Wine's Z: drive is the Linux root."""
        path = os.path.join(self.dir, *names)
        return path if os.name == "nt" else "Z:" + path.replace("/", "\\")

    def test_windows_paths_and_a_folder_name_beyond_ascii(self):
        # Wine turns the command line into UTF-16 by the locale.
        os.environ.setdefault("LC_ALL", "C.UTF-8")
        home = "K\u00e4ufer"
        os.mkdir(self.path(home))
        os.rename(self.path("MORVANE.USE"), os.path.join(self.path(home), "MORVANE.USE"))
        done = self.users("-C", self.windows_path(home), "purge", "30",
                          "--backup-dir", self.windows_path(home, "new"),
                          "--removed-list", self.windows_path("r.csv"))
        self.assertEqual(done.returncode, 0, done.stderr)
        m = SUMMARY.match(done.stdout)
        self.assertIsNotNone(m, done.stdout)
        self.assertEqual((int(m.group(3)), int(m.group(4))), (20, 10))
        backup = m.group(5).decode("utf-8").rstrip("\r")
        self.assertNotIn("/", backup, "printed the Windows way")
        self.assertTrue(backup.startswith(self.windows_path(home, "new") + "\\"), backup)
        self.assertTrue(os.path.exists(self.path("r.csv")))
        with open(os.path.join(self.path(home), "MORVANE.USE"), "rb") as f:
            self.assertEqual(f.read(), renumbered(self.kept))

        name = backup.rsplit("\\", 1)[1]
        done = self.users("-C", self.windows_path(home), "restore", self.windows_path(home, "new", name))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.path(home), "MORVANE.USE"), "rb") as f:
            self.assertEqual(f.read(), b"".join(self.old))

    def test_lines_end_in_cr_lf_and_slash_question_mark_is_help(self):
        for args in (("check",), ("/?",), ("purge", "/?")):
            done = self.users(*args)
            self.assertIn(done.returncode, (0, 1), done.stderr)
            self.assertTrue(done.stdout.endswith(b"\r\n"), (args, done.stdout[-40:]))
            self.assertNotRegex(done.stdout, rb"[^\r]\n", args)
        self.assertIn(b"Commands:", self.users("/?").stdout)
        self.assertIn(b"--backup-dir", self.users("purge", "/?").stdout)

    def test_check_reports_a_held_user_file_as_the_error_a_run_gets(self):
        with Held(self.dir, "open", "MORVANE.USE"):
            done = self.users("check")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stdout, rb"PROBLEM user file: MORVANE\.USE: another program holds the file[^;\r\n]*; "
                                      rb"a purge stops with error 70 \(Permission denied\)")
        self.assertNotIn(b"error 75", done.stdout)

    def test_a_held_folder_stops_a_purge(self):
        before = self.snapshot()
        with Held(self.dir, "folder"):
            done = self.users("purge", "30")
        self.assertEqual(done.returncode, 70, done.stderr)
        self.assertRegex(done.stderr.replace(b"\r\n", b"\n"),
                         rb"\Amorvane-users: another run holds this folder: .+; let it end, then run again; "
                         rb"nothing was changed \(error 70\)\n\Z")
        self.assertEqual(self.snapshot(), before)

    def test_a_user_file_open_for_writing_stops_a_purge(self):
        before = self.snapshot()
        with Held(self.dir, "open", "MORVANE.USE"):
            done = self.users("purge", "30")
        self.assertEqual(done.returncode, 70, done.stderr)
        self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    main()
