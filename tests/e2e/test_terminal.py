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
import struct
import subprocess
import termios
import time
import unittest

from e2e_common import (BANNER, BINARY, PATIENCE, ZERO_BLOCK, FolderTest,
                        is_program, record, renumbered, report_pattern, wait_for)

PROMPT = b"\r\nHit any key to return to system"
CSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


class TerminalTest(FolderTest):
    needs_clock = False  # nothing here depends on the date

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
        # Blocked in its read with nothing left to read: the early key was
        # thrown away, not taken as the answer. The pause only gives a wrong
        # program the chance to show itself; a slow machine cannot fail here.
        self.assertEqual(struct.unpack("i", fcntl.ioctl(
            self.slave, termios.TIOCINQ, b"\0\0\0\0"))[0], 0)
        time.sleep(0.5)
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


class BreakKeys(FolderTest):
    needs_clock = False  # its records are kept or dropped whatever the date

    def test_sigint_and_sigquit_do_not_stop_a_run(self):
        old = [record(1, b"          "), record(2, b"01-01-1980"), record(3, b"          ")]
        self.write("MORVANE.USE", b"".join(old))
        # The run is held at its first write to standard output by a pipe
        # that is full before it starts: it is then inside the frame that
        # ignores the break keys, and it stays there until the test reads the
        # pipe, however slow the machine.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        size = fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        os.set_blocking(write_end, False)
        filler = 0
        try:
            while True:
                filler += os.write(write_end, b"\0" * size)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        try:
            proc = subprocess.Popen([BINARY, "30"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                    stdout=write_end, stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        self.addCleanup(self.stop, proc)
        # The watched process is the program itself, never a wrapper's child.
        self.assertTrue(is_program(proc.pid), "process %d is not %s" % (proc.pid, BINARY))
        wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1))

        def held_ignoring_break_keys():
            if proc.poll() is not None:
                return True  # ended already: what follows tells why
            try:
                with open("/proc/%d/status" % proc.pid) as f:
                    ignored = next(int(line.split()[1], 16) for line in f
                                   if line.startswith("SigIgn:"))
                with open("/proc/%d/syscall" % proc.pid) as f:
                    fields = f.read().split()
            except OSError:
                return False
            # write, pwrite64 or writev on descriptor 1, blocked.
            return ignored & wanted == wanted and fields[:2] in (
                ["1", "0x1"], ["18", "0x1"], ["20", "0x1"])
        wait_for(held_ignoring_break_keys, "the run held at its output with the break keys ignored")
        self.assertIsNone(proc.poll(), "the run ended before it wrote its output")
        os.kill(proc.pid, signal.SIGINT)
        os.kill(proc.pid, signal.SIGQUIT)
        out = bytearray()
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            out += chunk
        proc.wait(timeout=PATIENCE)
        err = proc.stderr.read()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(bytes(out[:filler]), b"\0" * filler)
        self.assertTrue(bytes(out[filler:]).startswith(BANNER), out[filler:])
        self.assertEqual(self.read("MORVANE.USE"), renumbered([old[0], old[2]]))

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
