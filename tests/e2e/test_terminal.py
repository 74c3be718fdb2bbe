"""The program at a terminal: the clear-screen sequence, the closing prompt
after a failure and the key that ends it; no prompt when either standard
handle is redirected; break keys that do not stop a run.

The terminal is a pseudo-terminal made the program's controlling terminal,
so that a Ctrl-C typed at it would raise SIGINT unless the program reads keys
raw. Its output post-processing is off, so the bytes read are the program's
own. Nothing here measures time: the tests wait for states (raw mode set, the
program blocked reading the keyboard) with generous timeouts."""

import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import time
import unittest

from e2e_common import (BANNER, BINARY, ZERO_BLOCK, FolderTest, record,
                        renumbered, report_pattern, strace_works)

PROMPT = b"\r\nHit any key to return to system"
PATIENCE = 30  # seconds before a wait for a state gives up
CSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class TerminalTest(FolderTest):
    def spawn(self, *args, tty_in=True, tty_out=True, typed_before=b""):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.master, self.slave = master, slave
        self.output = bytearray()
        os.write(master, typed_before)
        tty_fd = 0 if tty_in else 1
        proc = subprocess.Popen(
            [BINARY] + list(args), cwd=self.dir,
            stdin=slave if tty_in else subprocess.DEVNULL,
            stdout=slave if tty_out else subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(tty_fd, termios.TIOCSCTTY, 0))
        self.addCleanup(self.stop, proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if proc.stdout is not None:
            proc.stdout.close()

    def drain(self):
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def read_until(self, needle):
        def seen():
            self.drain()
            return needle in self.output
        wait_for(seen, repr(needle))

    def type_keys(self, keys):
        os.write(self.master, keys)

    def wait_for_key_read(self, proc):
        """Until the program reads the keyboard raw: canonical mode off and
        the program blocked in read on its standard input."""
        def raw():
            return proc.poll() is not None or not termios.tcgetattr(self.slave)[3] & termios.ICANON
        wait_for(raw, "raw mode")

        def blocked_in_read():
            if proc.poll() is not None:
                return True  # ended already: what follows tells why
            try:
                with open("/proc/%d/syscall" % proc.pid) as f:
                    fields = f.read().split()
            except OSError:
                return False
            return fields[:2] == ["0", "0x0"]  # read(0, ...)
        wait_for(blocked_in_read, "a read of the keyboard")

    def finish(self, proc):
        code = proc.wait(timeout=PATIENCE)
        self.drain()
        return code


class Prompt(TerminalTest):
    def failing_after_banner(self):
        # The index cannot go: 75, after the banner and the pass.
        self.write("MORVANE.USE", record(1, b"          "))
        self.write("MORVANE.NDX", b"index", 0o444)

    def test_report_prompt_and_any_key(self):
        for key in (b"q", b"\r", b"\x03", b"\x1c", b"\x1b"):
            with self.subTest(key=key):
                self.failing_after_banner()
                proc = self.spawn("30")
                self.read_until(PROMPT)
                self.wait_for_key_read(proc)
                self.type_keys(key)
                self.assertEqual(self.finish(proc), 75)
                out = CSI.sub(b"", bytes(self.output))
                self.assertTrue(out.startswith(BANNER), out)
                self.assertTrue(out.endswith(PROMPT + b"\r\n"), out)
                report = out[len(BANNER):-len(PROMPT + b"\r\n")]
                self.assertRegex(report, report_pattern(75, "delete_index"))
                # The terminal is given back as it was found.
                self.assertTrue(termios.tcgetattr(self.slave)[3] & termios.ICANON)

    def test_failure_before_the_screen_is_touched(self):
        proc = self.spawn("32768")
        self.read_until(PROMPT)
        self.wait_for_key_read(proc)
        self.type_keys(b"\x03")
        self.assertEqual(self.finish(proc), 6)
        self.assertEqual(CSI.sub(b"", bytes(self.output)), bytes(self.output))
        out = bytes(self.output)
        self.assertTrue(out.endswith(PROMPT + b"\r\n"), out)
        self.assertRegex(out[:-len(PROMPT + b"\r\n")], report_pattern(6, "convert_keep_days"))

    def test_key_typed_before_the_failure_does_not_answer(self):
        proc = self.spawn("32768", typed_before=b"x")
        self.read_until(PROMPT)
        self.wait_for_key_read(proc)
        time.sleep(1)
        self.assertIsNone(proc.poll(), "the key typed before the failure ended the wait")
        self.type_keys(b"y")
        self.assertEqual(self.finish(proc), 6)

    def test_no_prompt_when_input_is_redirected(self):
        self.failing_after_banner()
        proc = self.spawn("30", tty_in=False)
        self.assertEqual(self.finish(proc), 75)
        out = CSI.sub(b"", bytes(self.output))
        self.assertRegex(out[len(BANNER):], report_pattern(75, "delete_index"))

    def test_no_prompt_when_output_is_redirected(self):
        self.failing_after_banner()
        proc = self.spawn("30", tty_out=False)
        out, _ = proc.communicate(timeout=PATIENCE)
        self.assertEqual(proc.returncode, 75)
        self.assertTrue(out.startswith(BANNER), out)
        self.assertRegex(out[len(BANNER):], report_pattern(75, "delete_index"))
        self.drain()
        self.assertEqual(bytes(self.output), b"")


class Screen(TerminalTest):
    def test_run_at_a_terminal_starts_by_clearing_the_screen(self):
        proc = self.spawn("0", tty_in=False)
        self.assertEqual(self.finish(proc), 0)
        out = bytes(self.output)
        self.assertTrue(out.startswith(b"\x1b["), out)
        self.assertIn(b"\x1b[2J", out[:out.index(b"Morvane")])
        plain = CSI.sub(b"", out)
        self.assertTrue(plain.startswith(BANNER), plain)
        self.assertRegex(plain[len(BANNER):], ZERO_BLOCK)


@unittest.skipUnless(strace_works(), "strace is not installed or may not trace here")
class BreakKeys(FolderTest):
    def test_sigint_and_sigquit_do_not_stop_a_run(self):
        old = [record(1, b"          "), record(2, b"01-01-1980"), record(3, b"          ")]
        self.write("MORVANE.USE", b"".join(old))
        # The run is held for two seconds at its lock, well inside the frame
        # that ignores the break keys.
        proc = subprocess.Popen(
            ["strace", "-o", "/dev/null", "-e", "trace=flock",
             "-e", "inject=flock:delay_enter=2000000", BINARY, "30"],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)

        def child():
            try:
                with open(children) as f:
                    pids = f.read().split()
            except OSError:
                return None
            return int(pids[0]) if pids else None
        wait_for(lambda: child() is not None, "the traced run")
        pid = child()

        def ignoring_break_keys():
            try:
                with open("/proc/%d/status" % pid) as f:
                    ignored = next(int(line.split()[1], 16) for line in f
                                   if line.startswith("SigIgn:"))
            except OSError:
                return False
            wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1))
            return ignored & wanted == wanted
        wait_for(ignoring_break_keys, "the break keys to be ignored")
        os.kill(pid, signal.SIGINT)
        os.kill(pid, signal.SIGQUIT)
        out, err = proc.communicate(timeout=PATIENCE)
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.startswith(BANNER), out)
        self.assertEqual(self.read("MORVANE.USE"), renumbered([old[0], old[2]]))


if __name__ == "__main__":
    unittest.main()
