"""What every end-to-end test of morvane-maint shares: the binary, its folder,
user files built byte by byte, and runs under a fixed "today".

The binary comes from MORVANE_MAINT (CMake passes $<TARGET_FILE:morvane-maint>).
Every run gets standard input from /dev/null unless a test says otherwise, so
that the closing prompt never waits on a terminal the suite happens to have.
"""

import datetime
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("MORVANE_MAINT") or os.path.join(
    HERE, "..", "..", "build", "maintenance", "morvane-maint")

RECORD = 45
DATE_AT = 35
CHUNK_RECORDS = 1456  # records the program moves per host call

# Noon, so that no run crosses midnight.
TODAY = datetime.date(2026, 12, 12)

CRLF = b"\r\n"
BANNER = (b"\r\n"
          b"\r\n"
          b"           *     \r\n"
          b"      * Morvane *  Maintenance Program\r\n"
          b"           *\r\n"
          b"\r\n")
NO_USERS = b"     There are no users in the DataBase\r\n"
# Lines 7 to 13; line 11 is a free-worded hint.
ZERO_BLOCK = re.compile(
    rb"\r\n"
    rb"Number of Days set at Zero, I have nothing to do !!\r\n"
    rb"\r\n"
    rb"\r\n"
    rb"[^\r\n]+\r\n"
    rb"\r\n"
    rb"\r\n\Z")
# Lines 14 to 21; line 18 says how many users were kept and removed.
CLOSING_BLOCK = re.compile(
    rb"\r\n"
    rb"             Update Completed !!\r\n"
    rb"\r\n"
    rb"\r\n"
    rb"[^\r\n]*?kept\D*?(\d+)[^\r\n]*?removed\D*?(\d+)[^\r\n]*\r\n"
    rb"\r\n"
    rb"\r\n"
    rb"\r\n\Z", re.IGNORECASE)

# The fixed offset of each failing step, as the program's step table has them.
OFFSET = {
    "leading_number": 0x0034,
    "convert_keep_days": 0x0039,
    "lock_folder": 0x00A2,
    "leftover_scratch": 0x00B7,
    "open_user_file": 0x00C8,
    "open_scratch_file": 0x00E1,
    "length_user_file": 0x00F6,
    "convert_record_count": 0x00FB,
    "read_record": 0x0131,
    "convert_age": 0x016C,
    "length_scratch_file": 0x0182,
    "convert_scratch_count": 0x0187,
    "write_record": 0x01A0,
    "close_all": 0x01C7,
    "check_user_file": 0x01D6,
    "probe_index": 0x0200,
    "delete_index": 0x0211,
    "rename": 0x0228,
}

MESSAGE = {
    5: b"Illegal function call",
    6: b"Overflow",
    7: b"Out of memory",
    13: b"Type mismatch",
    53: b"File not found",
    57: b"Device I/O error",
    61: b"Disk full",
    67: b"Too many files",
    68: b"Device unavailable",
    70: b"Permission denied",
    71: b"Disk not ready",
    72: b"Disk-media error",
    74: b"Rename across disks",
    75: b"Path/File access error",
    76: b"Path not found",
}


def report_pattern(number, step):
    """The report's exact bytes; only the segment is free (it moves between runs)."""
    return re.compile(
        rb"\A\r\n" + re.escape(MESSAGE[number]) +
        rb" in module M-MAINT  at address ([0-9A-F]{4}):" +
        ("%04X" % OFFSET[step]).encode() + rb"\r\n\Z")


def date_text(day):
    return b"%02d-%02d-%04d" % (day.month, day.day, day.year)


def days_ago(n, today=TODAY):
    return date_text(today - datetime.timedelta(days=n))


def record(number, date, data=None):
    """One 45-byte user record; `data` (33 bytes) defaults to a pattern of the number."""
    if data is None:
        data = (b"user%05d|" % (number & 0xFFFF)).ljust(33, b"#")
    assert len(data) == 33 and len(date) == 10
    return (number & 0xFFFF).to_bytes(2, "little") + data + date


def user_base(count):
    """A user base for the long tests: every fifth user long gone, the others
    seen within the last four weeks."""
    return [record(i + 1, days_ago(400) if i % 5 == 0 else days_ago(i % 29))
            for i in range(count)]


def records_of(content):
    return [content[i:i + RECORD] for i in range(0, len(content), RECORD)]


def renumbered(survivors):
    """The new user file: the survivors in their order, numbered 1..k."""
    return b"".join(k.to_bytes(2, "little") + r[2:]
                    for k, r in enumerate(survivors, start=1))


def have_tool(name):
    return shutil.which(name) is not None


def strace_works():
    """strace is there and may trace here (some containers forbid ptrace)."""
    if not have_tool("strace"):
        return False
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def run(folder, *args, today=TODAY, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        strace=None, timeout=120, preexec_fn=None):
    """Runs the binary in `folder` with today fixed; `strace` is a list of
    strace options, which then traces the binary itself. faketime stays the
    outer wrapper: it owns the fake clock's shared memory and removes it even
    when the run is killed."""
    command = ["faketime", today.strftime("%Y-%m-%d") + " 12:00:00"]
    if strace is not None:
        command += ["strace"] + strace
    command += [BINARY] + list(args)
    # File times stay real: the run compares the user file's modification
    # time at its open and before the replacement, and faked times move with
    # the real clock between the two.
    env = dict(os.environ, NO_FAKE_STAT="1")
    return subprocess.run(command, cwd=folder, stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=timeout, env=env,
                          preexec_fn=preexec_fn)


TRACE_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\w+)")


def trace(folder, *args, calls, today=TODAY):
    """The binary's calls of the kinds in `calls`, in order, as (name, arguments,
    result) from a real run. The preloaded clock library and the loader make
    calls of their own; they are in this list as they are in every run under
    the same command, so an index into it is the `when` of an injection."""
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt") as out:
        done = run(folder, *args, today=today,
                   strace=["-f", "-o", out.name, "-e", "trace=" + ",".join(calls)])
        with open(out.name, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    found = []
    for line in lines:
        m = TRACE_LINE.match(line)
        if m:
            found.append((m.group(2), m.group(3), m.group(4)))
    return done, found


def nth(calls, name, predicate=lambda arguments, result: True, occurrence=1):
    """The `when` of the occurrence-th call `name` that satisfies `predicate`,
    counting every call of that name."""
    count = 0
    seen = 0
    for call, arguments, result in calls:
        if call != name:
            continue
        count += 1
        if predicate(arguments, result):
            seen += 1
            if seen == occurrence:
                return count
    raise AssertionError("no call %s #%d matches in the trace" % (name, occurrence))


def fd_opened(calls, name_fragment):
    """The descriptor that openat gave for the entry named `name_fragment`."""
    for call, arguments, result in calls:
        if call == "openat" and '"%s"' % name_fragment in arguments and result.isdigit():
            return int(result)
    raise AssertionError("%s was not opened" % name_fragment)


class FolderTest(unittest.TestCase):
    """Each test works in a fresh folder of its own."""

    def setUp(self):
        if not os.path.exists(BINARY):
            self.fail("no binary at %s (set MORVANE_MAINT)" % BINARY)
        if not have_tool("faketime"):
            self.skipTest("faketime is not installed")
        self._tmp = tempfile.TemporaryDirectory(prefix="morvane-e2e-")
        self.dir = self._tmp.name
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        # Read-only entries and folders must not stop the clean-up.
        for root, dirs, files in os.walk(self.dir):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content, mode=None):
        # A fresh file, so that a read-only one left by an earlier case is
        # replaced whoever runs the tests.
        if os.path.lexists(self.path(name)):
            os.unlink(self.path(name))
        with open(self.path(name), "wb") as f:
            f.write(content)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def names(self):
        return sorted(os.listdir(self.dir))

    def snapshot(self):
        """Every entry of the folder: its kind and its bytes or link target."""
        state = {}
        for name in os.listdir(self.dir):
            p = self.path(name)
            info = os.lstat(p)
            if stat.S_ISLNK(info.st_mode):
                state[name] = ("link", os.readlink(p))
            elif stat.S_ISDIR(info.st_mode):
                state[name] = ("dir", None)
            elif not stat.S_ISREG(info.st_mode):
                state[name] = ("other", stat.S_IFMT(info.st_mode))
            else:
                state[name] = ("file", self.read(name), stat.S_IMODE(info.st_mode))
        return state

    def run_binary(self, *args, **kwargs):
        return run(self.dir, *args, **kwargs)

    def assertReport(self, done, number, step, after_banner=True):
        """A failed run: exit status = error number, and the output is the
        banner (unless the run stopped before it) and the report, nothing more."""
        self.assertEqual(done.returncode, number, done.stdout + done.stderr)
        out = done.stdout
        if after_banner:
            self.assertTrue(out.startswith(BANNER), out)
            out = out[len(BANNER):]
        self.assertRegex(out, report_pattern(number, step))
        return out

    def assertCompleted(self, done, kept, removed, no_users=False):
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        expected_start = BANNER + (NO_USERS if no_users else b"")
        self.assertTrue(done.stdout.startswith(expected_start), done.stdout)
        m = CLOSING_BLOCK.fullmatch(done.stdout[len(expected_start):])
        self.assertIsNotNone(m, done.stdout)
        self.assertEqual((int(m.group(1)), int(m.group(2))), (kept, removed))
