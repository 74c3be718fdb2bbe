"""One plan, shared: for each state a folder can be in, `preview 30` ends
with the very numbered error and message that `purge 30` and
`morvane-maint 30` then end with, or its counts and new numbers are exactly
what the purge does; `check` lists the same verdict."""

import json
import os
import re
import socket
import stat
import tempfile
import unittest

import users_common  # sets the binary first
import e2e_common
from e2e_common import FolderTest, days_ago, record, records_of, renumbered, run

USERS = users_common.USERS
MAINT = os.environ.get("MORVANE_MAINT") or os.path.join(
    users_common.HERE, "..", "..", "build", "maintenance", "morvane-maint")

# Two recent users around an old one, and one without a date.
BASE = [record(1, days_ago(3)), record(2, days_ago(400)), record(3, days_ago(10)),
        record(4, b"          ", data=b"undated".ljust(33))]
USERS_FILE = b"".join(BASE)


def socket_at(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()


def write(folder, name, content, mode=None):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(os.path.join(folder, name), mode)


# name, lay-out(folder), error number (0: the run completes), records the pass reads;
# a number pair is (morvane-users, morvane-maint) where they part: a folder
# without users is refused by every morvane-users command, while morvane-maint
# makes an empty user file there.
STATES = [
    ("plain leftover beside the user file",
     lambda d: (write(d, "MORVANE.USE", USERS_FILE), write(d, "TEMP.USE", BASE[0])), 0, BASE),
    ("read-only leftover",
     lambda d: (write(d, "MORVANE.USE", USERS_FILE), write(d, "TEMP.USE", BASE[0], 0o444)), 75, None),
    ("leftover a link",
     lambda d: (write(d, "MORVANE.USE", USERS_FILE), write(d, "other", b"o"),
                os.symlink("other", os.path.join(d, "TEMP.USE"))), 0, BASE),
    ("leftover a folder",
     lambda d: (write(d, "MORVANE.USE", USERS_FILE), os.mkdir(os.path.join(d, "temp.use"))), 75, None),
    ("empty leftover, no user file", lambda d: write(d, "TEMP.USE", b""), 0, []),
    ("leftover with a partial record, no user file",
     lambda d: write(d, "Temp.Use", USERS_FILE + b"x" * 30), 0, BASE + [b"x" * 30 + bytes(15)]),
    ("read-only leftover, no user file", lambda d: write(d, "TEMP.USE", USERS_FILE, 0o444), 75, None),
    ("no user file, no leftover", lambda d: None, (53, 0), []),
    ("index a folder",
     lambda d: (write(d, "MORVANE.USE", USERS_FILE), os.mkdir(os.path.join(d, "MORVANE.NDX"))), 53, None),
    ("read-only index",
     lambda d: (write(d, "MORVANE.USE", USERS_FILE), write(d, "morvane.ndx", b"i", 0o444)), 75, None),
    ("read-only user file", lambda d: write(d, "MORVANE.USE", USERS_FILE, 0o444), 75, None),
    ("user file a link",
     lambda d: (write(d, "real", USERS_FILE), os.symlink("real", os.path.join(d, "MORVANE.USE"))), 75, None),
    ("user file a FIFO", lambda d: os.mkfifo(os.path.join(d, "MORVANE.USE")), 75, None),
    ("user file a socket", lambda d: socket_at(os.path.join(d, "MORVANE.USE")), 75, None),
]

SUMMARY = re.compile(rb"\A\S+ folder=.* days=30 kept=(\d+) removed=(\d+) backup=none\n\Z")


class PlanTable(FolderTest):
    def users(self, folder, *args):
        e2e_common.BINARY = USERS
        return run(folder, *args)

    def maint(self, folder):
        e2e_common.BINARY = MAINT
        try:
            return run(folder, "30")
        finally:
            e2e_common.BINARY = USERS

    def test_preview_purge_morvane_maint_and_check_agree(self):
        for name, lay_out, numbers, reads in STATES:
            number, maint_number = numbers if isinstance(numbers, tuple) else (numbers, numbers)
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="morvane-plan-") as other:
                here = os.path.join(self.dir, re.sub(r"\W+", "-", name))
                os.mkdir(here)
                lay_out(here)
                lay_out(other)
                preview = self.users(here, "--format", "json", "preview", "30")
                check = self.users(here, "--format", "json", "check")
                purge = self.users(here, "purge", "30", "--max-removed", "100", "--no-backup")
                maint = self.maint(other)
                self.assertEqual(preview.returncode, number, preview.stderr)
                self.assertEqual(purge.returncode, number, purge.stderr)
                self.assertEqual(maint.returncode, maint_number, maint.stdout)
                if not os.listdir(here) or name.endswith("no user file") and number:
                    # A folder without users is refused by every command
                    # before a plan is listed, check too, with preview's words.
                    self.assertEqual(check.returncode, number, check.stderr)
                    self.assertEqual(check.stderr, preview.stderr)
                    self.assertEqual(check.stdout, b"")
                    if not maint_number:
                        self.assertEqual(os.listdir(here), [])
                        self.assertRegex(preview.stderr, rb"\Amorvane-users: no user file MORVANE.USE in this folder: ")
                    if number:
                        self.assertRegex(preview.stderr, rb"\Amorvane-users: .+: .+; .+ \(error %d\)\n\Z" % number)
                        self.assertEqual(preview.stderr, purge.stderr)
                        continue
                items = json.loads(check.stdout)["items"]
                verdicts = [i["detail"] for i in items if "a purge stops with error" in i["detail"]]
                if number:
                    # The same words from both, naming the entry and what to do.
                    self.assertRegex(preview.stderr, rb"\Amorvane-users: .+: .+; .+ \(error %d\)\n\Z" % number)
                    self.assertEqual(preview.stderr, purge.stderr)
                    self.assertEqual(len(verdicts), 1, items)
                    self.assertIn("a purge stops with error %d " % number, verdicts[0])
                    self.assertEqual(check.returncode, 1)
                    continue
                self.assertEqual(verdicts, [], items)
                p = json.loads(preview.stdout)
                m = SUMMARY.match(purge.stdout)
                self.assertIsNotNone(m, purge.stdout)
                self.assertEqual((int(m.group(1)), int(m.group(2))), (p["kept"], p["removed"]))
                kept = [reads[u["position"] - 1] for u in p["kept_users"]]
                self.assertEqual([u["new_number"] for u in p["kept_users"]], list(range(1, len(kept) + 1)))
                with open(os.path.join(here, "MORVANE.USE"), "rb") as f:
                    self.assertEqual(f.read(), renumbered(kept))
                with open(os.path.join(other, "MORVANE.USE"), "rb") as f:
                    self.assertEqual(f.read(), renumbered(kept))
                self.assertFalse(os.path.lexists(os.path.join(here, "TEMP.USE")))
                self.assertFalse(os.path.lexists(os.path.join(other, "TEMP.USE")))


if __name__ == "__main__":
    unittest.main()
