"""Debian's own checker on the .deb: `lintian --pedantic` reports no error
and no warning. What it says at the info level (I:, P:, X:) is printed, for
the record, and does not fail the test."""
import os
import subprocess
import sys
import tempfile

from common import pack_deb, require, skip

CPACK = os.environ["MORVANE_CPACK"]
CPACK_CONFIG = os.environ["MORVANE_CPACK_CONFIG"]


def main():
    if not os.path.exists(CPACK_CONFIG):
        skip(f"no {CPACK_CONFIG}")
    require(CPACK, "lintian", "dpkg-shlibdeps")
    with tempfile.TemporaryDirectory(prefix="morvane-lintian.") as work:
        deb, fault = pack_deb(CPACK, CPACK_CONFIG, os.path.join(work, "out"))
        if deb is None:
            print(f"FAILED: {fault}")
            sys.exit(1)
        # --no-cfg: the tags are this package's, whatever an operator's
        # ~/.lintianrc or /etc/lintianrc suppresses or adds.
        done = subprocess.run(["lintian", "--no-cfg", "--pedantic", "--display-info", "--display-experimental",
                               "--tag-display-limit", "0", deb],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    tags = [line for line in done.stdout.splitlines() if line[1:3] == ": "]
    bad = [line for line in tags if line[0] in "EW"]
    for line in tags:
        print(("FAILED: " if line in bad else "info: ") + line)
    if bad:
        sys.exit(1)
    # Without an error tag a status other than 0 means lintian could not check.
    if done.returncode != 0:
        print(f"FAILED: lintian exited {done.returncode}:\n{done.stdout}{done.stderr}")
        sys.exit(1)
    print(f"ok: lintian --pedantic reports no error and no warning on {os.path.basename(deb)}"
          f" ({len(tags)} tags at the info level)")


if __name__ == "__main__":
    main()
