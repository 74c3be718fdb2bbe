"""A change of morvane-users stopped at each file call it makes, after an
earlier change, and the way back judged by the next two plain restores.

The folder holds a history first: S0, then a real purge to S1 with its
backup. The change under test (a purge, a restore, a restore of a named file)
runs once traced, which counts its calls of each kind from its own first file
call (the loader's calls before it change nothing); then, in the same folder
laid out again from the saved history, it is killed (SIGKILL) at each counted
call, failed there with EIO, and at each write with ENOSPC. After each stop:

- the user file is whole: the state the change started from, or its result;
- a failed run said so (non-zero) exactly when the change did not happen;
- the first plain restore exits 0 and gives the state before the last change
  that took place (the one before the history's purge when the change did not
  happen, the one the change started from when it did); the second exits 0
  and undoes the first; a plain restore that exits 0 always changes the file.

Every stop that goes wrong is collected, and the test fails once with each
kind of wrong and the stops that showed it, so that the reason reads plainly.
"""

import os
import shutil
import stat
import tempfile

from e2e_common import TRACE_LINE, calls_before_own, run

CALLS = ["openat", "read", "write", "fsync", "rename", "renameat", "renameat2", "link", "linkat", "unlink",
         "unlinkat", "close", "getdents64", "newfstatat", "fstat", "statx", "mkdir", "mkdirat", "flock", "fchown",
         "fchmod", "chdir"]

APP = "app"
USER_FILE = os.path.join(APP, "MORVANE.USE")


class History:
    """Every entry under the test's folder as it stood once the history was
    made, put back before each stop. The application folder itself is never
    made anew, so it stays the folder its backups belong to."""

    def __init__(self, top):
        self.top = top
        self.dirs = []
        self.files = []
        for root, dirs, files in os.walk(top):
            for name in dirs:
                path = os.path.join(root, name)
                self.dirs.append((os.path.relpath(path, top), stat.S_IMODE(os.lstat(path).st_mode)))
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    self.files.append((os.path.relpath(path, top), f.read(), stat.S_IMODE(os.lstat(path).st_mode)))

    def put_back(self):
        app = os.path.join(self.top, APP)
        for name in os.listdir(self.top):
            if name != APP:
                remove(os.path.join(self.top, name))
        for name in os.listdir(app):
            remove(os.path.join(app, name))
        for rel, mode in self.dirs:
            path = os.path.join(self.top, rel)
            if rel != APP:
                os.mkdir(path)
            os.chmod(path, mode)
        for rel, content, mode in self.files:
            path = os.path.join(self.top, rel)
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, mode)

    def top_names(self):
        return {rel for rel, _ in self.dirs if os.sep not in rel} | {rel for rel, _, _ in self.files
                                                                      if os.sep not in rel}


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.chmod(path, 0o700)
        shutil.rmtree(path)
    else:
        os.unlink(path)


def traced_calls(top, args, strace_extra):
    with tempfile.NamedTemporaryFile(prefix="strace-sweep-", suffix=".txt") as out:
        done = run(top, *args, strace=["-f", "-o", out.name, "-e", "trace=" + ",".join(CALLS)] + strace_extra)
        with open(out.name, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    calls = []
    for line in lines:
        m = TRACE_LINE.match(line)
        if m:
            calls.append((m.group(2), m.group(3), m.group(4)))
    return done, calls


def purge_history(test, s0, *extra):
    """The history every sweep starts from: APP holding `s0`, purged by
    `purge 200` (with `extra`, a store of its own); returns S1."""
    os.mkdir(test.path(APP))
    with open(test.path(APP + "/MORVANE.USE"), "wb") as f:
        f.write(s0)
    done = run(test.dir, "-C", APP, "purge", "200", "--max-removed", "100", *extra)
    test.assertEqual(done.returncode, 0, done.stderr)
    s1 = read_user_file(test.dir)
    test.assertNotEqual(s1, s0)
    return s1


class Change:
    """What the sweep needs to know of one change: its arguments (run from
    the test's folder), the states (before the history's purge, before the
    change, after it) as bytes, their names for messages, the strace options
    every run of that file system needs, the calls not to stop at, and a
    check of its own for what else the change leaves (a list of problems)."""

    def __init__(self, label, args, earlier, before, after, names, strace_extra=(), skip_calls=(), check=None,
                 restore_extra=()):
        self.label = label
        self.args = list(args)
        self.earlier = earlier
        self.before = before
        self.after = after
        self.names = names
        self.strace_extra = list(strace_extra)
        self.skip_calls = set(skip_calls)
        self.check = check
        self.restore_extra = list(restore_extra)  # what the plain restores need (a store of its own)

    def name(self, content):
        if content is None:
            return "no user file"
        return self.names.get(content, "a file of %d bytes that is no state of the history" % len(content))


def read_user_file(top):
    try:
        with open(os.path.join(top, USER_FILE), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def plain_restore(top, change):
    strace = None
    if change.strace_extra:
        strace = ["-f", "-o", os.devnull] + change.strace_extra
    return run(top, "-C", APP, "restore", *change.restore_extra, strace=strace)


def judge(test, change, where, done):
    """The problems a stop left, each as (kind, where); and whether the
    change happened (None when the user file is neither state)."""
    problems = []
    top = test.dir
    user = read_user_file(top)
    if user == change.before:
        happened = False
    elif user == change.after:
        happened = True
    else:
        problems.append(("the user file is %s, neither %s nor %s" % (
            change.name(user), change.name(change.before), change.name(change.after)), where))
        return problems, None
    if done is not None:
        if happened and done.returncode != 0:
            problems.append(("the run exited %d after the change was made" % done.returncode, where))
        if not happened and done.returncode == 0:
            problems.append(("the run exited 0 but the change was not made", where))
    if change.check is not None:
        problems += [(kind, where) for kind in change.check(happened)]
    wanted = [change.before, change.after] if happened else [change.earlier, change.before]
    current = user
    for turn, want in enumerate(wanted, start=1):
        which = "the first" if turn == 1 else "the second"
        restored = plain_restore(top, change)
        now = read_user_file(top)
        left = "the change %s" % ("done" if happened else "not done")
        if restored.returncode != 0:
            said = restored.stderr.decode("utf-8", "replace").strip().splitlines()
            problems.append(("%s plain restore exited %d (%s; it said: %s)" % (
                which, restored.returncode, left, said[0][:160] if said else "nothing"), where))
            break
        if now == current:
            problems.append(("%s plain restore exited 0 but did not change the file (%s, the file %s)" % (
                which, left, change.name(now)), where))
            break
        if now != want:
            problems.append(("%s plain restore gave %s, not %s (%s)" % (
                which, change.name(now), change.name(want), left), where))
            break
        current = now
    return problems, happened


def stop_at_every_call(test, change, history, faults=True):
    """The sweep itself; `history` was saved with the folder as the change
    finds it. Every call is a kill point; with `faults`, each also fails
    once with EIO (and a write with ENOSPC)."""
    top = test.dir
    history.put_back()
    done, calls = traced_calls(top, change.args, change.strace_extra)
    test.assertEqual(done.returncode, 0, done.stderr)
    test.assertEqual(read_user_file(top), change.after, "the change, run whole, did not give its result")
    skipped, total = calls_before_own(calls), {}
    for name, _, _ in calls:
        total[name] = total.get(name, 0) + 1
    for name in ("openat", "read", "write", "fsync", "close", "getdents64"):
        test.assertIn(name, total, "no %s call counted: the sweep would show nothing" % name)

    stops = []
    for name in sorted(total):
        if name in change.skip_calls:
            continue
        for n in range(skipped.get(name, 0) + 1, total[name] + 1):
            stops.append((name, n, "signal=SIGKILL", "kill"))
            if not faults:
                continue
            stops.append((name, n, "error=EIO", "EIO"))
            if name == "write":
                stops.append((name, n, "error=ENOSPC", "ENOSPC"))

    problems = []
    sides = {False: 0, True: 0}
    with tempfile.NamedTemporaryFile(prefix="strace-stop-") as log:
        for name, n, what, short in stops:
            where = "%s at %s #%d of %d" % (short, name, n, total[name])
            history.put_back()
            traced = sorted({name} | ({"renameat2"} if change.strace_extra else set()))
            done = run(top, *change.args, strace=[
                "-f", "-o", log.name, "-e", "trace=" + ",".join(traced),
                "-e", "inject=%s:%s:when=%d" % (name, what, n)] + change.strace_extra)
            with open(log.name, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if short == "kill":
                test.assertRegex(text, r"\+\+\+ killed by SIGKILL", where + ": the count went astray")
                done = None
            else:
                test.assertRegex(text, r"(?m)^\d+\s+%s\(.*= -1 %s .*\(INJECTED\)" % (name, short),
                                 where + ": the count went astray")
            found, happened = judge(test, change, where, done)
            problems += found
            if happened is not None:
                sides[happened] += 1

    # Both sides of the change were reached, or the sweep showed little.
    test.assertGreater(sides[False], 0, "no stop came before the change took place")
    test.assertGreater(sides[True], 0, "no stop came after the change took place")
    if problems:
        kinds = {}
        for kind, where in problems:
            kinds.setdefault(kind, []).append(where)
        lines = ["%s: %d of %d stops went wrong:" % (change.label, len({w for _, w in problems}), len(stops))]
        for kind, wheres in sorted(kinds.items(), key=lambda item: -len(item[1])):
            lines.append("  %s: %d stops, e.g. %s" % (kind, len(wheres), "; ".join(wheres[:4])))
        test.fail("\n".join(lines))
