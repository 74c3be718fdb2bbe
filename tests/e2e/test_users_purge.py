"""morvane-users end to end: a preview says what the purge then does, the
backup is the old file, restore brings it back, and the guard stops a purge
that would empty the base."""

import datetime
import json
import os
import re
import subprocess
import threading
import unittest

from users_common import BACKUPS, removed_rows  # sets the binary first
from e2e_common import FolderTest, can_mount, days_ago, mount_small_disk, unmount, records_of, renumbered, record, run, strace_works, user_base, wait_for

SUMMARY = re.compile(rb"\A2026-12-12T\d\d:\d\d:\d\d folder=(\S+) days=(\d+) kept=(\d+) removed=(\d+) "
                     rb"backup=(\S+)\n\Z")


def failed(folder, number, day=b"2026-12-12"):
    """The line of a purge that failed: the same time and folder as a good
    one's, then status=failed and its error."""
    return (rb"\A%s" % day + rb"T\d\d:\d\d:\d\d folder=" + re.escape(os.path.realpath(folder).encode()) +
            rb" status=failed error=%d\n\Z" % number)


class PreviewPurgeRestore(FolderTest):
    def setUp(self):
        super().setUp()
        # Every fifth user long gone, the others recent; one without a date.
        self.old_records = user_base(600) + [record(601, b"          ", data=b"undated".ljust(33))]
        self.old = b"".join(self.old_records)
        self.write("MORVANE.USE", self.old)
        self.write("MORVANE.NDX", b"stale index")

    def users(self, *args, **kwargs):
        return self.run_binary(*args, **kwargs)

    def test_preview_equals_purge_equals_removed_list_and_restore_undoes_it(self):
        done = self.users("--format", "json", "preview", "30")
        self.assertEqual(done.returncode, 0, done.stderr)
        preview = json.loads(done.stdout)
        self.assertEqual(preview["today"], "2026-12-12")
        self.assertEqual(preview["cutoff"], "2026-11-12")
        self.assertEqual((preview["kept"], preview["removed"], preview["undated"]), (481, 120, 1))
        self.assertEqual(self.read("MORVANE.USE"), self.old)  # a preview changes nothing

        done = self.users("purge", "30", "--removed-list", "removed.csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        m = SUMMARY.match(done.stdout)
        self.assertIsNotNone(m, done.stdout)
        self.assertEqual(m.group(1).decode(), os.path.realpath(self.dir))
        self.assertEqual((int(m.group(3)), int(m.group(4))), (481, 120))
        backup = m.group(5).decode()
        self.assertEqual(os.path.dirname(backup), os.path.join(os.path.realpath(self.dir), BACKUPS))
        # This folder's first backup, made by a purge of 30 days that keeps 481 and removes 120.
        self.assertRegex(os.path.basename(backup),
                         r"^MORVANE-[0-9a-f]+\.[0-9a-f]+(\.[0-9a-f]+)?-000001-20261212-\d{6}-purge-30-481-120\.USE$")

        # What the purge removed, record for record, is what the preview said.
        removed_positions = [u["position"] for u in preview["removed_users"]]
        kept = [r for i, r in enumerate(self.old_records, start=1) if i not in removed_positions]
        self.assertEqual(self.read("MORVANE.USE"), renumbered(kept))
        self.assertNotIn("MORVANE.NDX", self.names())
        new_numbers = [u["new_number"] for u in preview["kept_users"]]
        self.assertEqual(new_numbers, list(range(1, 482)))

        # And what both lists of removed users say.
        with open(backup[:-len(".USE")] + ".removed.csv", "rb") as f:
            beside = f.read()
        self.assertEqual(beside, self.read("removed.csv"))
        rows = removed_rows(beside)
        self.assertEqual([int(r[0]) for r in rows], removed_positions)
        for row, user in zip(rows, preview["removed_users"]):
            self.assertEqual(row, [str(user["position"]), str(user["number"]), user["last_date"],
                                   str(user["age"]), "remove", user["data"]])

        # The backup is the old file byte for byte.
        with open(backup, "rb") as f:
            self.assertEqual(f.read(), self.old)

        self.write("MORVANE.NDX", b"index of the purged file")
        done = self.users("restore")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b" restored=" + backup.encode() + b" users=601 ", done.stdout)
        self.assertEqual(self.read("MORVANE.USE"), self.old)
        self.assertNotIn("MORVANE.NDX", self.names())
        # The purged file was itself backed up, so the restore can be undone.
        undo = re.search(rb" backup=(\S+)\n", done.stdout).group(1).decode()
        with open(undo, "rb") as f:
            self.assertEqual(f.read(), renumbered(kept))

    def test_the_guard_stops_a_purge_under_a_clock_gone_wrong(self):
        before = self.snapshot()
        done = self.users("purge", "30", today=datetime.date(2030, 6, 1))
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertRegex(done.stdout, failed(self.dir, 3, b"2030-06-01"))
        self.assertIn(b"would remove 600 of 601 users", done.stderr)
        self.assertIn(b"--max-removed 100", done.stderr)
        self.assertEqual(self.snapshot(), before)
        done = self.users("purge", "30", "--max-removed", "100", today=datetime.date(2030, 6, 1))
        self.assertEqual(done.returncode, 0, done.stderr)
        # Only the user without a readable date stays.
        self.assertEqual(self.read("MORVANE.USE"), renumbered(self.old_records[-1:]))

    def test_typos_are_usage_errors_that_open_nothing(self):
        before = self.snapshot()
        for args in (["-1"], ["1,000"], ["3O"], ["30", "--dry-run"], ["30 --dry-run"], ["0"], ["+30"],
                     ["&H1E"], ["30%"]):
            with self.subTest(args=args):
                done = self.users("purge", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith(b"morvane-users: "), done.stderr)
                self.assertEqual(self.snapshot(), before)

    def test_a_numbered_error_is_reported_on_standard_error(self):
        os.chmod(self.path("MORVANE.NDX"), 0o444)
        done = self.users("purge", "30")
        self.assertEqual(done.returncode, 75, done.stderr)
        self.assertEqual(done.stderr, b"morvane-users: marked read-only: " +
                         os.path.join(os.path.realpath(self.dir), "MORVANE.NDX").encode() +
                         b"; delete it or move it away (the application rebuilds its index); nothing was changed"
                         b" (error 75)\n")
        self.assertEqual(self.read("MORVANE.USE"), self.old)

    def test_restore_refuses_a_backup_that_is_not_whole_records(self):
        os.mkdir(self.path(BACKUPS))
        for name, content in (("MORVANE-20261201-030000.USE", self.old[:-1]),):
            with open(os.path.join(self.path(BACKUPS), name), "wb") as f:
                f.write(content)
        os.symlink("MORVANE.USE", os.path.join(self.path(BACKUPS), "MORVANE-20261202-030000.USE"))
        before = self.snapshot()
        done = self.users("restore")  # the newest is a link
        self.assertEqual(done.returncode, 53, done.stderr)
        # A file from outside the store must be whole records.
        self.write("elsewhere.USE", self.old[:-1])
        before = self.snapshot()
        done = self.users("restore", "elsewhere.USE")
        self.assertEqual(done.returncode, 63, done.stderr)
        self.assertIn(b"is not a whole number of records", done.stderr)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(sorted(os.listdir(self.path(BACKUPS))),
                         ["MORVANE-20261201-030000.USE", "MORVANE-20261202-030000.USE"])

    def test_keeps_the_newest_backups(self):
        os.mkdir(self.path(BACKUPS))
        for day in range(1, 6):
            for suffix in (".USE", ".removed.csv"):
                with open(os.path.join(self.path(BACKUPS), "MORVANE-202612%02d-030000%s" % (day, suffix)), "wb") as f:
                    f.write(b"")
        done = self.users("purge", "30", "--keep-backups", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        names = sorted(os.listdir(self.path(BACKUPS)))
        self.assertEqual([n for n in names if n.endswith(".USE")][:2],
                         ["MORVANE-20261204-030000.USE", "MORVANE-20261205-030000.USE"])
        self.assertEqual(len(names), 6)


@unittest.skipUnless(can_mount(), "mounting a tmpfs needs root and mount")
class FullDisk(FolderTest):
    """A small tmpfs that fills while the purge writes its backup, or its
    new user file: the purge stops with 61, the user file whole, and nothing
    half-written takes the room the running application needs."""

    def setUp(self):
        super().setUp()
        self.old = b"".join(user_base(4000))  # 176 KiB
        self.disk = self.path("disk")
        os.mkdir(self.disk)

    def mount(self, size):
        mount_small_disk(self, self.disk, "size=" + size, self.old)

    def everything(self):
        found = {}
        for root, dirs, files in os.walk(self.disk):
            for name in files + dirs:
                p = os.path.join(root, name)
                found[os.path.relpath(p, self.disk)] = None if os.path.isdir(p) else os.path.getsize(p)
        return found

    def test_a_full_disk_leaves_no_partial_copy_and_no_scratch(self):
        # 256k: the backup does not fit beside the user file; 384k: the
        # backup fits, the new user file does not.
        for size in ("256k", "384k"):
            with self.subTest(size=size):
                self.mount(size)
                free = os.statvfs(self.disk).f_bavail
                done = run(self.disk, "purge", "30")
                self.assertEqual(done.returncode, 61, done.stderr)
                self.assertRegex(done.stdout, failed(self.disk, 61))
                with open(os.path.join(self.disk, "MORVANE.USE"), "rb") as f:
                    self.assertEqual(f.read(), self.old)
                left = self.everything()
                self.assertLessEqual(set(left), {"MORVANE.USE", "MORVANE.NDX", BACKUPS}, left)
                self.assertEqual(os.statvfs(self.disk).f_bavail, free)
                unmount(self.disk)

def flock_held(path):
    """Whether some process holds a whole-file lock (flock) on the entry at
    `path`, as the kernel lists them in /proc/locks."""
    st = os.stat(path)
    key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as f:
        return any(line.split()[1:2] == ["FLOCK"] and key in line.split() for line in f)


class SharedStore(FolderTest):
    """Two application folders, A and B, keep their backups in one store."""

    def setUp(self):
        super().setUp()
        self.users_of = {}
        for name, count in (("A", 50), ("B", 70)):
            os.mkdir(self.path(name))
            self.users_of[name] = b"".join(user_base(count))
            with open(os.path.join(self.path(name), "MORVANE.USE"), "wb") as f:
                f.write(self.users_of[name])
        os.mkdir(self.path("store"), 0o700)

    def purge(self, name, **kwargs):
        return run(self.dir, "-C", name, "purge", "30", "--backup-dir", "../store", **kwargs)

    @unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
    def test_two_purges_at_the_same_moment_each_get_their_own_whole_backup(self):
        # A is held for a while as it syncs its backup; B starts once A
        # holds the store.
        results = {}
        slowed = threading.Thread(target=lambda: results.setdefault("A", self.purge(
            "A", strace=["-f", "-o", os.devnull, "-e", "trace=fsync",
                         "-e", "inject=fsync:delay_enter=1500000:when=1"])))
        slowed.start()
        wait_for(lambda: flock_held(self.path("store")) or not slowed.is_alive(), "A to hold the store")
        self.assertTrue(slowed.is_alive(), "A ended before B started")
        results["B"] = self.purge("B")
        slowed.join()
        backups = {}
        for name in ("A", "B"):
            self.assertEqual(results[name].returncode, 0, results[name].stderr)
            backups[name] = re.search(rb" backup=(\S+)\n", results[name].stdout).group(1).decode()
            with open(backups[name], "rb") as f:
                self.assertEqual(f.read(), self.users_of[name], name)
        self.assertNotEqual(backups["A"], backups["B"])
        for name in ("A", "B"):
            done = run(self.dir, "-C", name, "restore", "--backup-dir", "../store")
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(self.path(name), "MORVANE.USE"), "rb") as f:
                self.assertEqual(f.read(), self.users_of[name], name)

    def add_one_gone(self, name):
        """A user long gone, so that the next purge changes the file (a purge
        that changes no record takes no backup)."""
        gone = record(9999, days_ago(400))
        with open(os.path.join(self.path(name), "MORVANE.USE"), "ab") as f:
            f.write(gone)
        return gone

    def test_restore_and_pruning_in_a_take_only_as_backups(self):
        for _ in range(2):
            for name in ("A", "B"):
                gone = self.add_one_gone(name)
                done = self.purge(name)
                self.assertEqual(done.returncode, 0, done.stderr)
        self.add_one_gone("A")
        done = run(self.dir, "-C", "A", "purge", "30", "--backup-dir", "../store", "--keep-backups", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = {}
        for name in ("A", "B"):
            done = run(self.dir, "-C", name, "--format", "json", "backups", "--backup-dir", "../store")
            self.assertEqual(done.returncode, 0, done.stderr)
            listed[name] = json.loads(done.stdout)
        self.assertEqual(len(listed["A"]), 1)
        self.assertEqual(len(listed["B"]), 2)
        self.assertEqual([b["by"] for b in listed["B"]], ["purge", "purge"])
        self.assertFalse(set(b["name"] for b in listed["A"]) & set(b["name"] for b in listed["B"]))
        with open(os.path.join(self.path("B"), "MORVANE.USE"), "rb") as f:
            b_now = f.read()
        done = run(self.dir, "-C", "B", "restore", "--backup-dir", "../store")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(listed["B"][-1]["name"].encode(), done.stdout)
        with open(os.path.join(self.path("B"), "MORVANE.USE"), "rb") as f:
            self.assertEqual(f.read(), b_now + gone)  # B's last purge removed the one gone user


if __name__ == "__main__":
    unittest.main()


class RemovedListOfTheOperator(FolderTest):
    """--removed-list names a file of the operator's: a purge that does not
    happen leaves it as it was, one that happens leaves its whole new list,
    and two runs writing it never take each other's files."""

    def setUp(self):
        super().setUp()
        self.users_of = {}
        for name, count in (("A", 300), ("B", 500)):
            os.mkdir(self.path(name))
            self.users_of[name] = b"".join(user_base(count))
        self.lay_out()

    def lay_out(self):
        for name, users in self.users_of.items():
            for entry in os.listdir(self.path(name)):
                if entry != BACKUPS:
                    os.unlink(os.path.join(self.path(name), entry))
            with open(os.path.join(self.path(name), "MORVANE.USE"), "wb") as f:
                f.write(users)

    def list_of(self, name):
        """The list a purge of `name` alone writes."""
        done = run(self.dir, "-C", name, "purge", "30", "--no-backup", "--removed-list", "alone.csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("alone.csv"), "rb") as f:
            listed = f.read()
        os.unlink(self.path("alone.csv"))
        self.lay_out()
        return listed

    @unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
    def test_an_existing_list_stays_as_it_was_when_the_purge_does_not_happen(self):
        # The purge stops at the change itself, after everything it writes
        # was made ready: at the deletion of the application's index, or at
        # the user file's rename (strace -P: only the calls on that name).
        for entry, call in (("MORVANE.NDX", "unlinkat"), ("MORVANE.USE", "renameat")):
            with self.subTest(call=call):
                self.lay_out()
                self.write("A/MORVANE.NDX", b"index")
                self.write("list.csv", b"the operator's own\n")
                done = run(self.dir, "-C", "A", "purge", "30", "--removed-list", "list.csv",
                           strace=["-f", "-o", os.devnull, "-P", entry, "-e", "trace=" + call,
                                   "-e", "inject=%s:error=EIO:when=1" % call])
                self.assertEqual(done.returncode, 57, done.stderr)
                self.assertIn(b"run again", done.stderr)
                self.assertEqual(self.read("list.csv"), b"the operator's own\n")
                self.assertEqual(self.read("A/MORVANE.USE"), self.users_of["A"])
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".partial-")), [])

    def test_two_folders_purging_at_once_into_one_list_each_get_a_whole_list(self):
        lists = {name: self.list_of(name) for name in self.users_of}
        self.assertNotEqual(lists["A"], lists["B"])
        for attempt in range(30):
            self.lay_out()
            self.write("list.csv", b"the operator's own\n")
            results = {}
            runs = [threading.Thread(target=lambda name=name: results.setdefault(name, run(
                self.dir, "-C", name, "purge", "30", "--removed-list", "list.csv"))) for name in self.users_of]
            for thread in runs:
                thread.start()
            for thread in runs:
                thread.join()
            for name, done in results.items():
                self.assertEqual(done.returncode, 0, "try %d, %s: %r" % (attempt, name, done.stderr))
            self.assertIn(self.read("list.csv"), (lists["A"], lists["B"]), "try %d" % attempt)
            self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".partial-")), [])


@unittest.skipUnless(can_mount(), "mounting a tmpfs needs root and mount")
class RestoreOverADamagedFile(FolderTest):
    """A user file damaged to 200 MiB, mostly holes: restore's safety copy of
    it costs no more than its data, so the repair runs on a small store."""

    def setUp(self):
        super().setUp()
        self.old = b"".join(user_base(4000))
        self.write("MORVANE.USE", self.old)
        self.store = self.path("store")
        os.mkdir(self.store)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=50m,mode=0755", "tmpfs", self.store], check=True)
        self.addCleanup(unmount, self.store)
        done = run(self.dir, "purge", "30", "--backup-dir", "store")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.purged = self.read("MORVANE.USE")

    def damage(self, data):
        with open(self.path("MORVANE.USE"), "r+b") as f:
            f.write(data)
            f.truncate(200 << 20)

    def test_restore_over_a_sparse_file_of_200_mib(self):
        self.damage(b"\xff" * 4096)
        done = run(self.dir, "restore", "--backup-dir", "store")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("MORVANE.USE"), self.old)
        # The safety copy is the damaged file, holes and all.
        copies = [n for n in os.listdir(self.store) if n.endswith(".USE") and "-restore-" in n]
        self.assertEqual(len(copies), 1, os.listdir(self.store))
        copy = os.path.join(self.store, copies[0])
        self.assertEqual(os.path.getsize(copy), 200 << 20)
        self.assertLess(os.stat(copy).st_blocks * 512, 1 << 20)

    def test_a_store_too_small_for_the_data_names_the_data_bytes(self):
        self.damage(os.urandom(60 << 20))
        done = run(self.dir, "restore", "--backup-dir", "store")
        self.assertEqual(done.returncode, 61, done.stderr)
        needed = int(re.search(rb"free at least (\d+) bytes", done.stderr).group(1))
        self.assertGreaterEqual(needed, 60 << 20)
        self.assertLess(needed, 61 << 20)
        self.assertEqual(sorted(n for n in os.listdir(self.store) if n.startswith(".partial-")), [])
