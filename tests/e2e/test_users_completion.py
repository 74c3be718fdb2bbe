"""The shells complete morvane-users from the scripts the build made out of
its command table. bash is driven for real: an interactive bash on a
pseudo-terminal loads the script, each line is typed and completed with
TAB, and what the script offered is read back. Its backup names are the
ones `backups` lists for the folder the line names (-C, --folder=, quoted,
with a blank), from the store the line names. fish answers `complete -C`
for a line; zsh's script must at least load."""

import os
import pty
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import users_common  # sets the binary first
from e2e_common import FolderTest, days_ago, record, run

SCRIPTS = os.path.join(os.path.dirname(users_common.USERS), "completions")
BASH_SCRIPT = os.path.join(SCRIPTS, "morvane-users")
ZSH_SCRIPT = os.path.join(SCRIPTS, "_morvane-users")
FISH_SCRIPT = os.path.join(SCRIPTS, "morvane-users.fish")

COMMANDS = ["ages", "backups", "check", "help", "history", "list", "preview", "purge", "report", "restore"]
GLOBALS = ["--code-page", "--folder", "--format", "-C"]
PATIENCE = 60


class Bash:
    """An interactive bash on a pseudo-terminal that has loaded the script;
    `offered(line)` types the line, presses TAB and returns what the
    script's function put in COMPREPLY."""

    def __init__(self, folder):
        self.folder = folder
        # What the wrapper writes lives outside the folder the lines complete in.
        self.state = tempfile.TemporaryDirectory(prefix="morvane-bash-")
        self.out = os.path.join(self.state.name, "offered")
        registered = os.path.join(self.state.name, "registered")
        env = dict(os.environ, PS1="$ ", TERM="dumb", INPUTRC="/dev/null", HOME=folder,
                   PATH=os.path.dirname(users_common.USERS) + os.pathsep + os.environ.get("PATH", ""))
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        # The script's own registration is checked, then wrapped, so that
        # each completion also writes what it offered where the test reads it.
        self.type("source %s; complete -p morvane-users > %s; "
                  "_offered() { _morvane_users \"$@\"; printf '%%s\\n' \"${COMPREPLY[@]}\" > %s.new; "
                  "mv %s.new %s; }; complete -F _offered morvane-users; echo ready\n"
                  % (BASH_SCRIPT, registered, self.out, self.out, self.out))
        self.wait_for(lambda: os.path.exists(registered), "the script to load")
        with open(registered) as f:
            self.registered = f.read().strip()

    def type(self, text):
        os.write(self.fd, text.encode())

    def drain(self):
        while select.select([self.fd], [], [], 0)[0]:
            try:
                if not os.read(self.fd, 4096):
                    return
            except OSError:
                return

    def wait_for(self, condition, what):
        deadline = time.monotonic() + PATIENCE
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("bash did not get to " + what)
            self.drain()
            time.sleep(0.02)

    def offered(self, line):
        if os.path.exists(self.out):
            os.unlink(self.out)
        # The line, TAB, and the line taken back (C-u), ready for the next.
        self.type(line + "\t")
        self.wait_for(lambda: os.path.exists(self.out), "complete '%s'" % line)
        self.type("\x15")
        with open(self.out) as f:
            return sorted(word for word in f.read().split("\n") if word)

    def close(self):
        self.type("\x15exit\n")
        os.close(self.fd)
        os.waitpid(self.pid, 0)
        self.state.cleanup()


class Completion(FolderTest):
    def setUp(self):
        super().setUp()
        for script in (BASH_SCRIPT, ZSH_SCRIPT, FISH_SCRIPT):
            self.assertTrue(os.path.exists(script), "the build made no " + script)
        users = b"".join(record(i + 1, days_ago(400 if i % 2 else 5)) for i in range(10))
        for app in ("app", "my app"):
            os.mkdir(self.path(app))
            with open(self.path(app + "/MORVANE.USE"), "wb") as f:
                f.write(users)
        done = run(self.dir, "-C", "app", "purge", "30", "--max-removed", "100")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run(self.dir, "-C", "my app", "purge", "30", "--max-removed", "100", "--backup-dir", "kept")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.app_backups = self.backups("app", "morvane-backups")
        self.kept_backups = self.backups("my app", "kept")
        self.assertEqual((len(self.app_backups), len(self.kept_backups)), (1, 1))

    def backups(self, app, store):
        done = run(self.dir, "-C", app, "backups", "--backup-dir", store, "--format", "csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        return [line.split(b",")[0].decode() for line in done.stdout.splitlines()[1:]]

    def test_bash_completes_commands_options_values_and_backups(self):
        bash = Bash(self.dir)
        self.addCleanup(bash.close)
        self.assertEqual(bash.registered, "complete -F _morvane_users morvane-users")
        purge_options = sorted(GLOBALS + ["--help", "--max-removed", "--no-backup", "--backup-dir",
                                          "--keep-backups", "--removed-list"])
        files_here = ["app", "my app"]
        cases = [
            ("morvane-users ", COMMANDS),
            ("morvane-users pu", ["purge"]),
            ("morvane-users re", ["report", "restore"]),
            ("morvane-users --fo", ["--folder", "--format"]),
            ("morvane-users -", sorted(GLOBALS + ["--generate", "--help", "--version"])),
            ("morvane-users purge --", [o for o in purge_options if o.startswith("--")]),
            ("morvane-users -C app purge 30 -", purge_options),
            ("morvane-users check --s", ["--strict"]),
            ("morvane-users --format ", ["csv", "json", "text"]),
            ("morvane-users list --format=j", ["json"]),
            ("morvane-users --code-page 1", ["1252"]),
            ("morvane-users --generate complete-", ["complete-bash", "complete-fish", "complete-zsh"]),
            ("morvane-users purge 30 --keep-backups ", []),
            ("morvane-users list --today ", []),
            ("morvane-users help re", ["report", "restore"]),
            # Folders only where a folder is wanted.
            ("morvane-users --backup-dir ", files_here),
            # restore: this folder's backups, and files for a backup given by its path.
            ("morvane-users -C app restore ", sorted(self.app_backups + files_here)),
            ("morvane-users --folder=app restore MORVANE", self.app_backups),
            ("morvane-users -C app restore --dry-run MORVANE", self.app_backups),
            ("morvane-users -C 'my app' restore --backup-dir kept MORVANE", self.kept_backups),
            ("morvane-users -C my\\ app restore --backup-dir=kept MORVANE", self.kept_backups),
            ("morvane-users -C \"my app\" restore --backup-dir kept MORVANE", self.kept_backups),
            # Another store, or a folder without users: no names, and no error.
            ("morvane-users -C app restore --backup-dir kept MORVANE", []),
            ("morvane-users -C nowhere restore MORVANE", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(bash.offered(line), sorted(expected))

    def test_bash_dequotes_without_evaluating(self):
        """A folder typed as $(...) or with backquotes is a name, never a command."""
        bash = Bash(self.dir)
        self.addCleanup(bash.close)
        for line in ["morvane-users -C '$(touch planted)' restore M",
                     "morvane-users -C \"`touch planted`\" restore M",
                     "morvane-users -C $(touch\\ planted) restore M"]:
            with self.subTest(line=line):
                self.assertEqual(bash.offered(line), [])
                self.assertFalse(os.path.exists(self.path("planted")))

    def test_fish_completes_from_its_script(self):
        if shutil.which("fish") is None:
            self.skipTest("fish is not installed")
        env = dict(os.environ, HOME=self.dir,
                   PATH=os.path.dirname(users_common.USERS) + os.pathsep + os.environ.get("PATH", ""))
        cases = [
            ("morvane-users pu", ["purge"]),
            ("morvane-users --format ", ["csv", "json", "text"]),
            ("morvane-users check --s", ["--strict"]),
            ("morvane-users -C app restore MORVANE", self.app_backups),
            ("morvane-users -C 'my app' restore --backup-dir kept MORVANE", self.kept_backups),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                done = subprocess.run(["fish", "--no-config", "-c",
                                       "source %s; complete -C %s" % (FISH_SCRIPT, fish_quoted(line))],
                                      cwd=self.dir, env=env, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=PATIENCE)
                self.assertEqual(done.returncode, 0, done.stderr)
                offered = sorted(row.split("\t")[0] for row in done.stdout.splitlines() if row)
                self.assertEqual(offered, sorted(expected), done.stderr)

    def test_zsh_script_loads(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        done = subprocess.run(["zsh", "-f", "-n", ZSH_SCRIPT], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=PATIENCE)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        # Loaded as compinit loads it, the function is defined and names the program.
        with open(ZSH_SCRIPT) as f:
            self.assertEqual(f.readline().strip(), "#compdef morvane-users")
        done = subprocess.run(["zsh", "-f", "-c", "autoload -Uz compinit; compinit -u -d %s/.zcompdump; "
                               "fpath=(%s $fpath); autoload -Uz _morvane-users; whence -w _morvane-users"
                               % (self.dir, SCRIPTS)],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=PATIENCE,
                              env=dict(os.environ, HOME=self.dir))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("_morvane-users: function", done.stdout)


def fish_quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


if __name__ == "__main__":
    unittest.main()
