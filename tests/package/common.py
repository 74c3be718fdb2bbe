"""Helpers shared by the package tests: skipping when a tool is missing, and
reading a manual page the way an operator's man shows it."""
import glob
import os
import re
import shutil
import subprocess
import sys

SKIP = 77

# The sections an operator looks for, in both pages.
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "DAYS", "EXIT STATUS", "FILES",
            "ENVIRONMENT", "EXAMPLES", "SAFETY", "SEE ALSO"]


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def require(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        skip("missing " + ", ".join(missing))


def man_env():
    env = dict(os.environ)
    env.update(MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    env.pop("MANOPT", None)
    return env


def render(*man_args):
    """Runs man without hyphenation or justification, so words and blanks come
    out as written. Returns (status, plain text, standard error)."""
    done = subprocess.run(["man", "--warnings", "--nh", "--nj", *man_args],
                          env=man_env(), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    text = re.sub(".\b", "", done.stdout)  # overstrike bold and underline
    text = text.replace("\u2212", "-").replace("\u2010", "-")
    return done.returncode, text, done.stderr


def sections(text):
    """The page's sections by heading: the unindented lines of the page."""
    found = {}
    heading = None
    for line in text.splitlines():
        if line and not line[0].isspace() and "(1)" not in line:
            heading = line.strip()
            found[heading] = []
        elif heading is not None:
            found[heading].append(line)
    return {name: " ".join(" ".join(lines).split()) for name, lines in found.items()}


def pack_deb(cpack, config, out):
    """Packs the build tree's .deb into `out` with its own CPack configuration,
    so the build tree is left as it was. Returns (the .deb or None, what went
    wrong)."""
    done = subprocess.run([cpack, "--config", config, "-G", "DEB", "-B", out],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=240)
    if done.returncode != 0:
        return None, f"cpack -G DEB exited {done.returncode}:\n{done.stdout}{done.stderr}"
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        return None, f"cpack made {debs}, not one .deb"
    return debs[0], ""
