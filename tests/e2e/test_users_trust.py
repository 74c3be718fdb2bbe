"""Whose backups a run may use and prune: only its own folder's (a folder
made anew where an old one was is another folder), in a store that no other
account can write, and only for who may change the user file."""

import os
import shutil
import stat
import subprocess
import unittest

from users_common import BACKUPS  # sets the binary first
from e2e_common import FolderTest, as_user, can_mount, days_ago, record, run, unmount

ROOT = os.geteuid() == 0
NOBODY = (65534, 65534)
ALICE = (4101, 4101)
BOB = (4102, 4102)


def users_of(*names):
    """A user file: the first user long gone, the others seen lately."""
    return b"".join(record(i + 1, days_ago(400) if i == 0 else days_ago(1), data=name.ljust(33))
                    for i, name in enumerate(names))


class Trust(FolderTest):
    def setUp(self):
        super().setUp()
        # Other accounts reach the folders below (each keeps its own rights).
        os.chmod(self.dir, 0o755)

    def folder(self, name, users, owner=None, mode=0o755):
        path = self.path(name)
        os.mkdir(path)
        os.chmod(path, mode)
        with open(os.path.join(path, "MORVANE.USE"), "wb") as f:
            f.write(users)
        if owner is not None:
            os.chown(path, *owner)
            os.chown(os.path.join(path, "MORVANE.USE"), *owner)
        return path

    def users(self, folder, *args, **kwargs):
        return run(folder, *args, **kwargs)

    def purge(self, folder, *args, **kwargs):
        done = self.users(folder, "purge", "30", "--max-removed", "100", *args, **kwargs)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def read_file(self, path):
        with open(path, "rb") as f:
            return f.read()

    # A folder made where another was, on a file system mounted again: the
    # same device and inode numbers, another folder.
    @unittest.skipUnless(can_mount(), "mounting a tmpfs needs root and mount")
    def test_a_folder_made_anew_under_the_same_numbers_is_not_the_old_one(self):
        disk = self.path("disk")
        os.mkdir(disk)
        store = self.path("store")
        os.mkdir(store, 0o700)
        self.addCleanup(unmount, disk)

        def fresh_folder(users):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", disk], check=True)
            app = os.path.join(disk, "app")
            os.mkdir(app)
            with open(os.path.join(app, "MORVANE.USE"), "wb") as f:
                f.write(users)
            info = os.stat(app)
            return app, (info.st_dev, info.st_ino)

        old_users = users_of(b"old-gone", b"old-amy", b"old-bo")
        app, old_id = fresh_folder(old_users)
        self.purge(app, "--backup-dir", store)
        old_backups = sorted(os.listdir(store))
        self.assertEqual(len(old_backups), 2, old_backups)  # the backup and its list
        subprocess.run(["umount", disk], check=True)

        new_users = users_of(b"new-gone", b"new-cy", b"new-di")
        app, new_id = fresh_folder(new_users)
        if new_id != old_id:
            self.skipTest("this kernel gave the new folder other numbers (%s, not %s)" % (new_id, old_id))
        # Nothing of the new folder's to restore: the old folder's backup is not it.
        done = self.users(app, "restore", "--backup-dir", store)
        self.assertEqual(done.returncode, 53, done.stdout + done.stderr)
        self.assertEqual(self.read_file(os.path.join(app, "MORVANE.USE")), new_users)
        # Its pruning keeps to its own backups.
        for n in range(2):
            self.purge(app, "--backup-dir", store, "--keep-backups", "1")
            with open(os.path.join(app, "MORVANE.USE"), "ab") as f:
                # Another user each time: a restore of what the file
                # already holds would have nothing to undo.
                f.write(record(9, days_ago(400), data=(b"new-late-%d" % n).ljust(33)))
        left = sorted(os.listdir(store))
        for name in old_backups:
            self.assertIn(name, left)
        done = self.users(app, "restore", "--backup-dir", store)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"old-", self.read_file(os.path.join(app, "MORVANE.USE")))

    # Backups of the earlier naming say nothing of their folder: in a store
    # that two folders share they are no one's to prune.
    def test_backups_of_the_earlier_naming_in_a_shared_store_are_not_pruned(self):
        a_users = users_of(b"a-gone", b"a-amy", b"a-bo")
        a = self.folder("a", a_users)
        b = self.folder("b", users_of(b"b-gone", b"b-cy", b"b-di"))
        store = self.path("shared")
        os.mkdir(store, 0o700)
        legacy = {"MORVANE-20261101-030000.USE": a_users,
                  "MORVANE-20261101-030000.removed.csv": b"position,number,last_date,age,fate,data\n",
                  "MORVANE-20261102-030000.USE": a_users + a_users[:45]}
        for name, content in legacy.items():
            with open(os.path.join(store, name), "wb") as f:
                f.write(content)
        for n in range(2):
            # A user long gone each time, so that each purge takes a backup.
            with open(os.path.join(b, "MORVANE.USE"), "ab") as f:
                f.write(record(9, days_ago(400), data=b"b-old".ljust(33)))
            self.purge(b, "--backup-dir", store, "--keep-backups", "1")
        for name, content in legacy.items():
            self.assertTrue(os.path.exists(os.path.join(store, name)), name + " was deleted")
            self.assertEqual(self.read_file(os.path.join(store, name)), content)
        # A's operator still puts one back by naming it.
        os.truncate(os.path.join(a, "MORVANE.USE"), 45)
        done = self.users(a, "restore", os.path.join(store, "MORVANE-20261101-030000.USE"), "--backup-dir", store)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read_file(os.path.join(a, "MORVANE.USE")), a_users)

    # A store that another account can write, by its group's bits or an
    # access list: what that account planted there is never put back.
    @unittest.skipUnless(ROOT and shutil.which("setfacl"), "needs root and setfacl")
    def test_a_store_another_account_can_write_is_refused(self):
        cases = [
            ("an access list", ["setfacl", "-m", "u:%d:rwx" % NOBODY[0]], 0o700,
             b"is writable by another account through its access list"),
            ("its group", ["chgrp", str(NOBODY[1])], 0o770, b"is writable by its group"),
        ]
        for what, command, mode, why in cases:
            with self.subTest(what):
                users = users_of(b"gone", b"amy", b"bo")
                app = self.folder(what.replace(" ", "-"), users)
                store = os.path.join(app, BACKUPS)
                os.mkdir(store)
                os.chmod(store, mode)
                subprocess.run(command + [store], check=True)
                planted = os.path.join(store, "MORVANE-29991231-235959.USE")
                source = self.path("planted.USE")
                with open(source, "wb") as f:
                    f.write(record(1, days_ago(1), data=b"planted".ljust(33)))
                os.chmod(source, 0o644)
                subprocess.run(["cp", source, planted], check=True, preexec_fn=as_user(NOBODY))
                self.assertEqual(os.stat(planted).st_uid, NOBODY[0])
                for args in (["restore"], ["restore", "--dry-run"], ["backups"]):
                    done = self.users(app, *args)
                    self.assertEqual(done.returncode, 75, args)
                    self.assertIn(b"the backup folder " + BACKUPS.encode() + b" " + why, done.stderr)
                self.assertEqual(self.read_file(os.path.join(app, "MORVANE.USE")), users)

    # A backup file of a third account, in a store of the folder's own
    # account, is neither put back nor pruned.
    @unittest.skipUnless(ROOT, "needs root to give files other owners")
    def test_a_backup_of_another_account_is_never_restored_or_pruned(self):
        users = users_of(b"gone", b"amy", b"bo")
        app = self.folder("app", users)
        store = os.path.join(app, BACKUPS)
        os.mkdir(store, 0o700)
        planted = os.path.join(store, "MORVANE-29991231-235959.USE")
        with open(planted, "wb") as f:
            f.write(record(1, days_ago(1), data=b"planted".ljust(33)))
        os.chown(planted, *NOBODY)
        done = self.users(app, "restore")
        self.assertEqual(done.returncode, 53, done.stdout + done.stderr)
        self.assertEqual(self.read_file(os.path.join(app, "MORVANE.USE")), users)
        self.purge(app, "--keep-backups", "1")
        self.purge(app, "--keep-backups", "1")
        self.assertTrue(os.path.exists(planted))

    # Someone who may not change the user file (a member of its group) is
    # refused before anything is made.
    @unittest.skipUnless(ROOT, "needs root to run as another user")
    def test_a_run_by_a_member_of_the_folders_group_makes_nothing(self):
        users = users_of(b"gone", b"amy", b"bo")
        app = self.folder("app", users, mode=0o775)
        os.chown(app, 0, NOBODY[1])
        os.chown(os.path.join(app, "MORVANE.USE"), 0, NOBODY[1])
        os.chmod(os.path.join(app, "MORVANE.USE"), 0o664)
        outside = self.path("outside.USE")
        with open(outside, "wb") as f:
            f.write(users_of(b"x-gone", b"x-amy"))
        os.chmod(outside, 0o644)
        for args in (["restore", outside], ["purge", "30", "--max-removed", "100"]):
            done = self.users(app, *args, user=NOBODY)
            self.assertEqual(done.returncode, 70, done.stdout + done.stderr)
            self.assertIn(b"MORVANE.USE", done.stderr)
            self.assertEqual(sorted(os.listdir(app)), ["MORVANE.USE"])
            self.assertEqual(self.read_file(os.path.join(app, "MORVANE.USE")), users)
        # The owner's own purge finds nothing in its way.
        self.purge(app)

    # A store root names outside the folder stays root's: another folder's
    # root run uses it as well.
    @unittest.skipUnless(ROOT, "needs root to give files other owners")
    def test_a_store_root_names_outside_the_folder_stays_roots(self):
        alice = self.folder("alice", users_of(b"a-gone", b"a-amy", b"a-bo"), owner=ALICE)
        bob_users = users_of(b"b-gone", b"b-cy", b"b-di")
        bob = self.folder("bob", bob_users, owner=BOB)
        shared = self.path("shared")
        self.purge(alice, "--backup-dir", shared)
        self.purge(bob, "--backup-dir", shared)
        self.assertEqual(os.stat(shared).st_uid, 0)
        self.assertEqual(stat.S_IMODE(os.stat(shared).st_mode), 0o700)
        done = self.users(bob, "restore", "--backup-dir", shared)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read_file(os.path.join(bob, "MORVANE.USE")), bob_users)
        # The default store inside a folder is still made over to its account.
        with open(os.path.join(alice, "MORVANE.USE"), "ab") as f:
            f.write(record(9, days_ago(400), data=b"a-old".ljust(33)))
        self.purge(alice)
        self.assertEqual(os.stat(os.path.join(alice, BACKUPS)).st_uid, ALICE[0])


if __name__ == "__main__":
    unittest.main()
