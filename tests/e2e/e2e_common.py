"""What every end-to-end test of morvane-maint shares: the binary, its folder,
user files built byte by byte, and runs under a fixed "today".

The binary comes from MORVANE_MAINT (CMake passes $<TARGET_FILE:morvane-maint>).
Every run gets standard input from /dev/null unless a test says otherwise, so
that the closing prompt never waits on a terminal the suite happens to have.
"""

import atexit
import contextlib
import datetime
import glob
import itertools
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("MORVANE_MAINT") or os.path.join(
    HERE, "..", "..", "build", "maintenance", "morvane-maint")

RECORD = 45
DATE_AT = 35
CHUNK_RECORDS = 1456  # records the program moves per host call

# Noon, so that no run crosses midnight.
TODAY = datetime.date(2026, 12, 12)

PATIENCE = 60  # seconds before a wait for a state gives up; never a measure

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


def find_libfaketime():
    """The clock library itself, preloaded straight into the program. The
    `faketime` command is not used: it keeps a semaphore and a shared memory
    entry per process id in /dev/shm, leaves them behind when the faked
    process is killed, and then refuses every later start that happens to get
    the same process id ("sem_open: File exists"). The library is given a
    pair of the suite's own instead (clock_shared_memory)."""
    given = os.environ.get("MORVANE_LIBFAKETIME")
    if given:
        return given if os.path.exists(given) else None
    patterns = ["/usr/lib/*/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
                "/usr/lib64/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1",
                "/usr/lib*/libfaketime.so.1"]
    for pattern in patterns:
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


LIBFAKETIME = find_libfaketime()


def strace_works():
    """strace is there and may trace here (some containers forbid ptrace)."""
    if not have_tool("strace"):
        return False
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def faked_clock(today=TODAY, no_fake_stat=False):
    """The variables that give the program `today` at noon, its clock running
    on from there. File times are shifted with the clock unless
    `no_fake_stat`, which keeps them as the file system has them."""
    reason = clock_unusable()
    if reason:
        raise unittest.SkipTest(reason)
    preload = os.environ.get("LD_PRELOAD", "")
    variables = {
        "LD_PRELOAD": LIBFAKETIME + (" " + preload if preload else ""),
        "FAKETIME": "@" + today.strftime("%Y-%m-%d") + " 12:00:00",
    }
    if no_fake_stat:
        variables["NO_FAKE_STAT"] = "1"
    return variables


_clock_verdict = []


def clock_unusable():
    """Why no run here can be given the fixed today, or None when it can.
    That the library's file exists says little: it may be built for another
    architecture or be broken, and the loader then ignores it with a warning
    and the program sees the real day. So one run with the library preloaded,
    the first time a test asks, must print the faked day."""
    if _clock_verdict:
        return _clock_verdict[0]
    if LIBFAKETIME is None:
        reason = "libfaketime is not installed"
    else:
        reason = _probe_clock(LIBFAKETIME)
    _clock_verdict.append(reason)
    return reason


def _probe_clock(library, probe_day=datetime.date(2001, 2, 3)):
    date = shutil.which("date")
    if date is None:
        return "no date command to probe libfaketime with"
    with clock_shared_memory() as shared:
        environment = dict(os.environ)
        environment.update(shared)
        preload = environment.get("LD_PRELOAD", "")
        environment["LD_PRELOAD"] = library + (" " + preload if preload else "")
        environment["FAKETIME"] = "@" + probe_day.strftime("%Y-%m-%d") + " 12:00:00"
        try:
            done = subprocess.run([date, "+%Y-%m-%d"], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=PATIENCE, env=environment)
        except (OSError, subprocess.TimeoutExpired) as e:
            return "libfaketime %s could not be probed: %s" % (library, e)
    seen = done.stdout.decode(errors="replace").strip()
    if done.returncode == 0 and seen == probe_day.isoformat():
        return None
    said = " ".join(done.stderr.decode(errors="replace").split())[:200]
    return ("libfaketime %s cannot be preloaded here: a run with it saw %s, not %s%s"
            % (library, seen or "nothing", probe_day.isoformat(), "; " + said if said else ""))


SHM = "/dev/shm"
_shared_runs = itertools.count(1)


@contextlib.contextmanager
def clock_shared_memory(user=None):
    """A semaphore and a shared memory entry of the suite's own for one run,
    named in FAKETIME_SHARED and removed by the suite afterwards, killed run
    or not. Without them the library makes a pair named after the process id
    of each run, leaves it when the run is killed, and takes a different
    number of system calls whenever a stale pair of that id is there, which
    would throw off every count of calls the kill and fault tests rely on.
    The pair belongs to `user` (uid, gid), the one the run switches to, when
    given: a run that cannot open the suite's pair falls back to the pair of
    its process id, and dies when a stale one of another owner holds that
    name."""
    if not os.path.isdir(SHM) or not os.access(SHM, os.W_OK):
        yield {}
        return
    stem = "morvane-e2e-%d-%06d" % (os.getpid(), next(_shared_runs))
    semaphore = os.path.join(SHM, "sem." + stem + "-sem")
    memory = os.path.join(SHM, stem + "-shm")
    made = []
    try:
        # A named POSIX semaphore on Linux is a 32-byte file holding sem_t;
        # a count of 1 in its first word is a free semaphore.
        for path, content in ((semaphore, (1).to_bytes(4, "little") + bytes(28)),
                              (memory, bytes(4096))):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            made.append(path)
            with os.fdopen(fd, "wb") as f:
                if user is not None:
                    os.fchown(f.fileno(), user[0], user[1])
                f.write(content)
        yield {"FAKETIME_SHARED": "/%s-sem /%s-shm" % (stem, stem)}
    finally:
        for path in made:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


STALE_PIDS = 3000  # process ids ahead of the current one that get a stale entry


@contextlib.contextmanager
def stale_clock_entries(count=STALE_PIDS):
    """What the faketime command leaves behind when the faked process is
    killed, a semaphore and a shared memory entry of root's (or the suite
    user's), mode 0600, for each of the next `count` process ids; removed
    afterwards. Entries that are there already are not ours and stay."""
    if not os.access(SHM, os.W_OK):
        raise unittest.SkipTest("%s is not writable here" % SHM)
    with open("/proc/sys/kernel/ns_last_pid") as f:
        start = int(f.read())
    made = []
    try:
        for pid in range(start + 1, start + 1 + count):
            for name in ("faketime_shm_%d" % pid, "sem.faketime_sem_%d" % pid):
                path = os.path.join(SHM, name)
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                except FileExistsError:
                    continue
                os.close(fd)
                made.append(path)
        yield made
    finally:
        for path in made:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def as_user(user, then=None):
    """A preexec_fn that makes the child `user` (uid, gid), with no
    supplementary groups, then runs `then`."""
    def switch():
        os.setgroups([])
        os.setgid(user[1])
        os.setuid(user[0])
        if then is not None:
            then()
    return switch


def staying_as(uid, preexec_fn):
    """preexec_fn, then a check that the child is still `uid`: a run that
    switches users must say so through run(user=...), which gives it the
    suite's clock entries; one that switched by its own preexec_fn would use
    pairs named after its process id and fail now and then for that."""
    def check():
        if preexec_fn is not None:
            preexec_fn()
        if os.geteuid() != uid:
            raise RuntimeError("the run switched to uid %d behind run(user=...)" % os.geteuid())
    return check


_copies_for_others = {}


def reachable_copy(binary):
    """A copy of `binary` that any user can run: the tree it was built in
    may lie below a folder that only its owner may enter (a private clone,
    a home folder). Made once per binary, removed at exit."""
    if binary not in _copies_for_others:
        folder = tempfile.mkdtemp(prefix="morvane-e2e-bin-")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(binary))
        shutil.copy2(binary, copy)
        os.chmod(copy, 0o755)
        _copies_for_others[binary] = copy
    return _copies_for_others[binary]


def run(folder, *args, today=TODAY, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        strace=None, timeout=120, no_fake_stat=True, env=None, preexec_fn=None, user=None):
    """Runs the binary in `folder` with today fixed; `strace` is a list of
    strace options, which then traces the binary itself; `env` holds extra
    environment variables for the program; `user` (uid, gid) is whom the run
    switches to (strace too): its clock entries are made theirs, and it runs
    a copy of the binary that they can reach. The clock library is preloaded
    into the program only: under strace it goes in by strace's -E, so that
    strace itself keeps the real clock. File times stay
    real unless a test asks otherwise: the run compares the user file's
    modification time at its open and before the replacement, and faked times
    move with the real clock between the two."""
    with clock_shared_memory(user) as shared:
        clock = faked_clock(today, no_fake_stat)
        clock.update(shared)
        environment = dict(os.environ)
        environment.update(env or {})
        command = []
        if strace is not None:
            command += ["strace"]
            for name, value in clock.items():
                command += ["-E", "%s=%s" % (name, value)]
            command += strace
        else:
            environment.update(clock)
        command += [BINARY if user is None else reachable_copy(BINARY)] + list(args)
        if user is not None:
            preexec_fn = as_user(user, preexec_fn)
        if preexec_fn is not None:
            preexec_fn = staying_as(user[0] if user else os.geteuid(), preexec_fn)
        return subprocess.run(command, cwd=folder, stdin=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=timeout, env=environment,
                              preexec_fn=preexec_fn)


def is_program(pid):
    """Whether process `pid` is the binary under test, told by what it runs
    rather than by its place among a wrapper's children: strace, for one,
    starts short-lived helpers of its own before the program."""
    try:
        return os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(BINARY)
    except OSError:
        return False


def descendants(pid):
    """Every live process below `pid`, nearest first."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop(0)
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        found += children
        todo += children
    return found


def wait_for(condition, what, patience=PATIENCE):
    """Polls `condition` until it holds; the bound is generous and only there
    so that a broken run fails instead of hanging."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def program_below(pid, patience=PATIENCE):
    """The process id of the binary under test started by the wrapper `pid`."""
    found = []

    def seen():
        found[:] = [p for p in descendants(pid) if is_program(p)]
        return bool(found)
    wait_for(seen, "the program to start under process %d" % pid, patience)
    return found[0]


TRACE_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\w+)")


def trace(folder, *args, calls, today=TODAY, no_fake_stat=True, env=None):
    """The binary's calls of the kinds in `calls`, in order, as (name, arguments,
    result) from a real run. The preloaded clock library and the loader make
    calls of their own; they are in this list as they are in every run under
    the same command, so an index into it is the `when` of an injection."""
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt") as out:
        done = run(folder, *args, today=today, no_fake_stat=no_fake_stat, env=env,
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


# What the loader opens (a shared library, its cache) and the preloaded clock
# library (its entries in /dev/shm) before the program's own first call.
BEFORE_MAIN_OPEN = re.compile(r'AT_FDCWD, "(/etc/ld\.so\.cache|/dev/shm/[^"]*|[^"]*\.so(\.[0-9]+)*)"')
# The calls the loader and the clock library make on what they opened.
BEFORE_MAIN_CALLS = {"read", "pread64", "newfstatat", "fstat", "lseek", "close"}


def own_first_call(calls):
    """The index in `calls` (as trace() gives them) of the program's first
    call of its own: the first that neither opens what the loader and the
    clock library open nor works on what they opened. Every call from there
    on is the program's, the C library's on its behalf included (the time
    zone it reads, the user database it looks up)."""
    for i, (name, arguments, _) in enumerate(calls):
        if name == "openat":
            if not BEFORE_MAIN_OPEN.match(arguments):
                return i
        elif name not in BEFORE_MAIN_CALLS:
            return i
    raise AssertionError("the program's own first call is not in the trace")


def calls_before_own(calls):
    """How many calls of each kind come before own_first_call()."""
    before = {}
    for name, _, _ in calls[:own_first_call(calls)]:
        before[name] = before.get(name, 0) + 1
    return before


def kill_at_every_call(test, label, args, calls, must_see, lay_out, judge, first_run=None):
    """A first traced run counts the calls of the kinds in `calls`, each of
    `must_see` among them (the run's own file work must be in the count, or
    nothing is shown); then one run per counted call of the program's own
    (the loader's and the clock library's before it change nothing) is killed
    by SIGKILL just as it makes it, in a folder laid out afresh by lay_out().
    judge(where) says "old" or "new" of what a kill left; both sides must be
    reached. `first_run`, if given, checks the first run's folder."""
    lay_out()
    done, traced = trace(test.dir, *args, calls=calls)
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
    if first_run is not None:
        first_run()
    counts = {}
    for name, _, _ in traced:
        counts[name] = counts.get(name, 0) + 1
    for name in must_see:
        test.assertIn(name, counts)
    before = calls_before_own(traced)
    outcomes = {"old": 0, "new": 0}
    with tempfile.NamedTemporaryFile(prefix="strace-kill-") as log:
        for name, count in sorted(counts.items()):
            for n in range(before.get(name, 0) + 1, count + 1):
                where = "%s: kill at %s #%d of %d" % (label, name, n, count)
                with test.subTest(call=name, n=n):
                    lay_out()
                    run(test.dir, *args, strace=[
                        "-f", "-o", log.name, "-e", "trace=" + name,
                        "-e", "inject=%s:signal=SIGKILL:when=%d" % (name, n)])
                    with open(log.name, encoding="utf-8", errors="replace") as f:
                        test.assertRegex(f.read(), r"\+\+\+ killed by SIGKILL",
                                         where + ": the count went astray")
                    outcomes[judge(where)] += 1
    # Both sides of the replacement were reached by some kill.
    test.assertGreater(outcomes["old"], 0)
    test.assertGreater(outcomes["new"], 0)


class FolderFiles:
    """A test's own folder, `self.dir`, and the plain files in it."""

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def names(self):
        return sorted(os.listdir(self.dir))


class ReportAssertions:
    """How a test reads a run's output: a failure's report, or a normal end's
    closing block, byte for byte. Shared by the Linux and Windows suites."""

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


class FolderTest(FolderFiles, ReportAssertions, unittest.TestCase):
    """Each test works in a fresh folder of its own. A class whose tests
    never run the binary under the fixed today sets needs_clock = False and
    then runs without libfaketime too."""

    needs_clock = True

    def setUp(self):
        if not os.path.exists(BINARY):
            self.fail("no binary at %s (set MORVANE_MAINT)" % BINARY)
        if self.needs_clock and clock_unusable():
            self.skipTest(clock_unusable())
        self._tmp = tempfile.TemporaryDirectory(prefix="morvane-e2e-")
        self.dir = self._tmp.name
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        # Read-only entries and folders must not stop the clean-up.
        for root, dirs, files in os.walk(self.dir):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
        self._tmp.cleanup()

    def write(self, name, content, mode=None):
        # A fresh file, so that a read-only one left by an earlier case is
        # replaced whoever runs the tests.
        if os.path.lexists(self.path(name)):
            os.unlink(self.path(name))
        with open(self.path(name), "wb") as f:
            f.write(content)
        if mode is not None:
            os.chmod(self.path(name), mode)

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


def can_mount():
    return os.geteuid() == 0 and shutil.which("mount") is not None and shutil.which("umount") is not None


def mount_small_disk(test, disk, options, users):
    """A small tmpfs at `disk` (an empty folder) for the test's life, holding
    the user file `users` and a stale index: a real full disk."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0755", "tmpfs", disk], check=True)
    test.addCleanup(unmount, disk)
    with open(os.path.join(disk, "MORVANE.USE"), "wb") as f:
        f.write(users)
    with open(os.path.join(disk, "MORVANE.NDX"), "wb") as f:
        f.write(b"stale index")


def unmount(disk):
    if os.path.ismount(disk) and subprocess.run(["umount", disk]).returncode != 0:
        subprocess.run(["umount", "-l", disk])
