"""What every end-to-end test of the Windows build shares: the program, its
folder, the other programs a test needs (attrib, a holder of the folder or
of the user file) and runs under a fixed today.

On Linux every Windows program runs under Wine (scripts/wine-run) and today
is fixed with libfaketime; NO_FAKE_STAT keeps file times real, since the run
compares the user file's time at its open and before the replacement. On
Windows the programs run as they are and today is the real one: every date
in the fixtures is counted back from TODAY, so the cases hold either way.
"""

import contextlib
import datetime
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from e2e_common import (BANNER, CLOSING_BLOCK, MESSAGE, NO_USERS, OFFSET, RECORD,  # noqa: E402,F401
                        FolderFiles, ReportAssertions, ZERO_BLOCK, clock_shared_memory,
                        clock_unusable, faked_clock, date_text, record, records_of, renumbered, report_pattern)

ON_WINDOWS = os.name == "nt"
BUILD = os.path.join(HERE, "..", "..", "build-windows")
EXE = os.environ.get("MORVANE_MAINT_EXE") or os.path.join(BUILD, "maintenance", "morvane-maint.exe")
USERS_EXE = os.environ.get("MORVANE_USERS_EXE") or os.path.join(BUILD, "users", "morvane-users.exe")
HOLD = os.environ.get("MORVANE_HOLD_EXE") or os.path.join(
    BUILD, "tests", "e2e-windows", "morvane-e2e-hold.exe")
WINE = os.environ.get("MORVANE_WINE") or os.path.join(HERE, "..", "..", "scripts", "wine-run")

FIXED_TODAY = datetime.date(2026, 12, 12)
TODAY = datetime.date.today() if ON_WINDOWS else FIXED_TODAY


def days_ago(n):
    return date_text(TODAY - datetime.timedelta(days=n))


def windows(program, *args):
    """The command line that runs a Windows program here."""
    return [program, *args] if ON_WINDOWS else [WINE, program, *args]


def run(folder, *args, stdin=subprocess.DEVNULL, timeout=60, program=None):
    command = windows(program or EXE, *args)
    with run_environment() as env:
        return run_to_files(command, cwd=folder, stdin=stdin, timeout=timeout, env=env)


@contextlib.contextmanager
def run_environment():
    if ON_WINDOWS:
        yield dict(os.environ)
        return
    # Noon, so that no run crosses midnight; the clock runs on from there.
    # Wine's processes share the suite's own clock entries, as the Linux
    # runs do, never pairs named after their process ids.
    with clock_shared_memory() as shared:
        env = dict(os.environ)
        env.update(faked_clock(TODAY, no_fake_stat=True))
        env.update(shared)
        yield env


@contextlib.contextmanager
def started(folder, *args, out, program=None):
    """A run that goes on while the test acts as another program; its
    standard output goes to the file `out`, which the test may watch. It is
    waited for (at most a minute, then killed) when the block ends."""
    with run_environment() as env:
        process = subprocess.Popen(windows(program or EXE, *args), cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.DEVNULL, env=env)
        try:
            yield process
        finally:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def run_to_files(command, **kwargs):
    """subprocess.run with the output caught in files rather than pipes: Wine
    may start a helper of its own (a console host) that inherits the
    program's output and outlives it, and a pipe would then stay open, and
    the test waiting, until that helper ends."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(command, stdout=out, stderr=err, **kwargs)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())


class Held:
    """Another program holding the folder's guard ("folder") or a file open
    for writing ("open", name) until the block ends."""

    def __init__(self, folder, *what):
        self.folder = folder
        self.what = what

    def __enter__(self):
        self.process = subprocess.Popen(windows(HOLD, *self.what), cwd=self.folder,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline()
        if line.strip() != b"ready":
            self.process.kill()
            self.process.wait()
            raise AssertionError("the holder did not get hold: %r" % line)
        return self

    def release(self):
        """Lets go now, while the block goes on."""
        self.process.stdin.close()
        self.process.wait(timeout=60)

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=60)

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        return False


class FolderTest(FolderFiles, ReportAssertions, unittest.TestCase):
    """Each test works in a fresh folder of its own."""

    def setUp(self):
        for program in (EXE, HOLD):
            if not os.path.exists(program):
                self.fail("no program at %s (build with scripts/build-windows)" % program)
        if not ON_WINDOWS:
            if shutil.which("wine") is None:
                self.skipTest("wine is not installed")
            if clock_unusable():
                self.skipTest(clock_unusable())
        self._tmp = tempfile.TemporaryDirectory(prefix="morvane-e2e-windows-")
        self.dir = self._tmp.name
        self.addCleanup(self._cleanup)

    def fresh_folder(self):
        """A new empty folder for the next case of a table: cheaper than
        clearing attributes, which takes a program start per attribute."""
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self._tmp.name)

    def _cleanup(self):
        # Read-only entries must not stop the clean-up on Windows.
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), stat.S_IWRITE | stat.S_IREAD | stat.S_IEXEC)
        self._tmp.cleanup()

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def snapshot(self):
        return {name: self.read(name) for name in os.listdir(self.dir)}

    def attrib(self, name, *flags):
        """Sets or clears attributes with Windows's own attrib, one flag per
        call (Wine's attrib takes one at a time)."""
        for flag in flags:
            done = run_to_files(windows("attrib", flag, name), cwd=self.dir,
                                stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def run_binary(self, *args, **kwargs):
        return run(self.dir, *args, **kwargs)


class UserBase(FolderTest):
    """A small user base: two users stay, one is long gone, one has no date."""

    def setUp(self):
        super().setUp()
        self.old = [record(1, days_ago(2)), record(2, days_ago(90)),
                    record(3, days_ago(29)), record(4, b"          ")]
        self.new = renumbered([self.old[0], self.old[2], self.old[3]])

    def write_user_file(self, name="MORVANE.USE"):
        self.write(name, b"".join(self.old))


def main():
    """unittest's main, with ctest's skip status (77) when every test was
    skipped: a run that tested nothing never shows as passed."""
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)
