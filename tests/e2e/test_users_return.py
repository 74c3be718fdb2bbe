"""A user removed by mistake, brought back: restore --user TEXT (one user,
appended, numbered on, dated today unless --keep-date), --number among
several, --all-removed (every user a purge removed, with their dates),
history TEXT, a backup named by its number or name, and a whole restore
that counts users record by record and names those it drops. Each return is
a change: backed up first, undone by a plain restore; a refused one changes
nothing, not even the store."""

import datetime
import json
import os
import re
import shlex
import unittest

import users_common  # sets the binary first
from e2e_common import TODAY, FolderTest, date_text, days_ago, records_of, run
from sweep_common import History

APP = "app"
STORE = APP + "/morvane-backups"


def user(number, name, date):
    return number.to_bytes(2, "little") + name.ljust(33) + date


def renumber(number, rec):
    return number.to_bytes(2, "little") + rec[2:]


def dated(rec, date):
    return rec[:35] + date


# Seven users: four last seen over a year ago, whom a purge of 30 days
# removes; two of them share a surname, one shares a part of it.
ADA = user(1, "Ada Byron".encode(), days_ago(400))
JANE = user(2, "Jane Smith".encode(), days_ago(401))
JOHN = user(3, "John Smith".encode(), days_ago(5))
AL = user(4, "Al Smithers".encode(), days_ago(402))
EMILE = user(5, "\u00c9mile Zola".encode("cp437"), days_ago(403))
EVE = user(6, b"Eve", days_ago(2))
BOB = user(7, b"Bob", days_ago(1))
S0 = ADA + JANE + JOHN + AL + EMILE + EVE + BOB
KEPT = [JOHN, EVE, BOB]
SIGNUP = user(4, b"Signed up after the purge", days_ago(0))


class Returns(FolderTest):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path(APP))
        self.write(APP + "/MORVANE.USE", S0)
        self.users("purge", "30", "--max-removed", "100")
        self.purged = b"".join(renumber(i + 1, r) for i, r in enumerate(KEPT))
        self.assertEqual(self.read(APP + "/MORVANE.USE"), self.purged)
        # The application signed one up since.
        self.before = self.purged + SIGNUP
        self.write(APP + "/MORVANE.USE", self.before)

    def users(self, *args, status=0):
        done = run(self.dir, "-C", APP, *args)
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done

    def store(self):
        return sorted(os.listdir(self.path(STORE)))

    def user_file(self):
        return self.read(APP + "/MORVANE.USE")

    def test_one_user_comes_back_last_and_a_plain_restore_undoes_it(self):
        # (what is asked, who comes back as they will be stored)
        today = date_text(TODAY)
        cases = [
            (["--user", "ada"], dated(renumber(5, ADA), today)),
            (["--user", "ADA BYRON"], dated(renumber(5, ADA), today)),
            (["--user", "yro"], dated(renumber(5, ADA), today)),  # a part, where no word matches
            (["--user", "jane", "--keep-date"], renumber(5, JANE)),
            (["--user", "\u00e9mile"], dated(renumber(5, EMILE), today)),  # Latin-1 letters, any case
            (["--user", "smith"], dated(renumber(5, JANE), today)),  # the word names John too, who is here
            (["--user", "sm", "1", "--number", "4"], dated(renumber(5, AL), today)),
        ]
        history = History(self.dir)
        for args, back in cases:
            with self.subTest(args=args):
                history.put_back()
                made = self.store()
                done = self.users("restore", *args, "--format", "json")
                summary = json.loads(done.stdout)
                self.assertEqual(self.user_file(), self.before + back)
                self.assertEqual((summary["returned"], summary["number"]), (1, 5))
                self.assertTrue(summary["from"].endswith("-000001-20261212-120000-purge-30-3-4.USE"), summary)
                # Its way back is its own backup, counted once the file was replaced.
                new = sorted(set(self.store()) - set(made))
                self.assertEqual(len(new), 1, new)
                self.assertRegex(new[0], r"-return-1-1\.USE$")
                self.assertEqual(self.read(STORE + "/" + new[0]), self.before)
                self.users("restore")
                self.assertEqual(self.user_file(), self.before)

    def test_refused_returns_change_nothing(self):
        made = self.store()
        # (args, status, what standard error must say)
        cases = [
            (["--user", "nobody"], 53, r"no backup holds a user matching 'nobody'"),
            (["--user", "john"], 53, r"'john' is in the user file now: John Smith, number 1 at position 1"),
            (["--user", "sm"], 4, r"2 users matching 'sm' in .* are not in the user file now"),
            (["--user", "sm", "--number", "3"], 53, r"no user matching 'sm' has number 3"),
            (["--user", "ada", "9"], 53, r"no backup number 9 of this folder"),
            (["--user", "ada", "--all-removed"], 2, r"--user and --all-removed"),
            (["--number", "2"], 2, r"--number and --keep-date go with --user"),
            (["--user", " "], 2, r"--user wants the text"),
            (["--user", "ada", "--number", "x"], 2, r"--number is a user's number"),
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                done = self.users("restore", *args, status=status)
                self.assertRegex(done.stderr.decode(), said)
                self.assertEqual(self.user_file(), self.before)
                self.assertEqual(self.store(), made)

    def test_several_matches_list_the_command_that_picks_each(self):
        done = self.users("restore", "--user", "sm", status=4)
        commands = re.findall(r"^    (morvane-users .*)$", done.stderr.decode(), re.M)
        self.assertEqual(len(commands), 2, done.stderr)
        jane_seen = (TODAY - datetime.timedelta(days=401)).isoformat()
        self.assertIn("number 2, last seen %s: Jane Smith" % jane_seen, done.stderr.decode())
        # The second one, run as shown, brings Al back.
        words = shlex.split(commands[1])
        self.assertEqual(words[:3], ["morvane-users", "-C", os.path.realpath(self.path(APP))])
        again = run(self.dir, *words[1:])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.user_file(), self.before + dated(renumber(5, AL), date_text(TODAY)))

    def test_a_dry_run_says_who_and_changes_nothing(self):
        made = self.store()
        done = self.users("restore", "--user", "ada", "--dry-run")
        self.assertRegex(done.stdout.decode(), r'returned=1 user="Ada Byron" number=5 from=\S+purge-30-3-4\.USE '
                                               r"changed=no\n\Z")
        self.assertEqual((self.user_file(), self.store()), (self.before, made))

    def test_everyone_the_purge_removed_comes_back_with_their_dates(self):
        done = self.users("restore", "--all-removed")
        back = [renumber(5 + i, r) for i, r in enumerate([ADA, JANE, AL, EMILE])]
        self.assertEqual(self.user_file(), self.before + b"".join(back))
        self.assertRegex(done.stdout.decode(), r"returned=4 number=5 last_number=8 ")
        # Those already back stay as they are, once.
        self.write(APP + "/MORVANE.USE", self.before + dated(renumber(5, JANE), days_ago(0)))
        self.users("restore", "--all-removed", "1")
        self.assertEqual(records_of(self.user_file())[5:], [renumber(6, ADA), renumber(7, AL), renumber(8, EMILE)])
        # Once all are back, there is no one to bring.
        done = self.users("restore", "--all-removed", status=53)
        self.assertIn(b"every user that change removed is in the user file now", done.stderr)

    def test_all_removed_brings_back_users_of_the_same_data_one_by_one(self):
        ada_too = user(8, "Ada Byron".encode(), days_ago(410))
        self.write(APP + "/MORVANE.USE", S0 + ada_too)
        self.users("purge", "30", "--max-removed", "100")
        self.users("restore", "--user", "ada")  # one Ada, dated today
        now = self.user_file()
        self.users("restore", "--all-removed")
        k = len(records_of(now))
        back = [renumber(k + 1 + i, r) for i, r in enumerate([JANE, AL, EMILE, ada_too])]
        self.assertEqual(self.user_file(), now + b"".join(back))

    def test_history_tells_who_removed_them_and_whether_they_are_back(self):
        self.users("restore", "--user", "ada")
        done = self.users("history", "smith", "--format", "json")
        rows = json.loads(done.stdout)
        self.assertEqual([(r["user"], r["number"], r["removed_by"], r["in_file_now"]) for r in rows],
                         [("Jane Smith", 2, "purge-30", False)])
        self.assertEqual(list(rows[0]), ["user", "number", "last_date", "removed_by", "backup", "made",
                                         "in_file_now"])
        rows = json.loads(self.users("history", "ada", "--format", "json").stdout)
        self.assertEqual([(r["removed_by"], r["in_file_now"], r["last_date"]) for r in rows],
                         [("purge-30", True, days_ago(400).decode())])
        # A whole restore that drops her (the undo of her return) is a change
        # that removed her too.
        self.users("restore")
        rows = json.loads(self.users("history", "ada", "--format", "json").stdout)
        self.assertEqual([(r["removed_by"], r["in_file_now"]) for r in rows],
                         [("purge-30", False), ("restore-2", False)])
        self.assertEqual(self.users("history", "nobody").stdout,
                         b"No change on this folder's way back removed a user matching 'nobody'.\n")

    def test_a_whole_restore_by_number_or_name_names_whom_it_drops(self):
        name = [n for n in self.store() if n.endswith("-purge-30-3-4.USE")][0]
        for backup in ("1", "000001", name):
            with self.subTest(backup=backup):
                self.write(APP + "/MORVANE.USE", self.before)
                dry = self.users("restore", backup, "--dry-run").stdout.decode()
                self.assertIn("would be lost: 1 user (kept in the restore's safety copy)", dry)
                self.assertIn("Signed up after the purge", dry)
                lost = json.loads(self.users("restore", backup, "--dry-run", "--format", "json").stdout)
                self.assertEqual([r["data"] for r in lost["would_be_lost"]], ["Signed up after the purge"])
                done = self.users("restore", backup)
                self.assertRegex(done.stdout.decode(), r" users=7 dropped=1 backup=\S+-restore-1\.USE\n")
                self.assertEqual(self.user_file(), S0)

    def test_users_of_the_same_data_are_counted_one_by_one(self):
        twin = user(8, "Ada Byron".encode(), days_ago(1))
        self.write(APP + "/MORVANE.USE", S0 + twin)
        self.users("purge", "30", "--max-removed", "100")  # removes one Ada, keeps her twin
        plan = json.loads(self.users("restore", "--dry-run", "--format", "json").stdout)
        self.assertEqual([r["data"] for r in plan["coming_back"]],
                         ["Ada Byron", "Jane Smith", "Al Smithers", "\u00c9mile Zola"])

    def test_the_user_file_never_grows_past_32767_users(self):
        full = b"".join(user(i % 32767 + 1, b"u%05d" % i, days_ago(1)) for i in range(32767))
        self.write(APP + "/MORVANE.USE", full)
        made = self.store()
        done = self.users("restore", "--user", "ada", status=6)
        self.assertIn(b"more than 32767 records", done.stderr)
        self.assertEqual((self.user_file(), self.store()), (full, made))


if __name__ == "__main__":
    unittest.main()
