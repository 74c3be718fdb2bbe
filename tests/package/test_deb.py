"""The .deb as an operator meets it: made by CPack from this build tree,
installable by apt on this machine, installed with dpkg into a clean root of
its own, listing exactly the files an install puts in place, with stripped
executables that run there and manual pages that man shows, the shells'
completions where each shell looks (also after `cmake --install` and in the
tarball), and the nightly purge's units and wrapper (nightly.py), shipped
disabled."""
import datetime
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from common import SECTIONS, pack_deb, render, require, sections, skip
from nightly import check_nightly, check_shipped_disabled

VERSION = os.environ["MORVANE_VERSION"]
CPACK = os.environ["MORVANE_CPACK"]
CPACK_CONFIG = os.environ["MORVANE_CPACK_CONFIG"]
WITH_USERS = os.environ.get("MORVANE_WITH_USERS") == "1"

PROGRAMS = ["morvane-maint"] + (["morvane-users"] if WITH_USERS else [])
DOC = "/usr/share/doc/morvane-maint"
UNITS = "/usr/lib/systemd/system"
WRAPPER = "/usr/libexec/morvane-maint/morvane-users-purge"
NIGHTLY = [f"{UNITS}/morvane-users-purge@.service", f"{UNITS}/morvane-users-purge@.timer", WRAPPER,
           "/usr/lib/systemd/system-generators/morvane-users-purge-generator",
           f"{DOC}/examples/morvane-users-purge.conf", f"{DOC}/examples/morvane-users.cron"]
# Where each shell looks for a command's completion; zsh's Debian folder is
# for /usr alone, and site-functions under any other prefix.
COMPLETIONS = ["share/bash-completion/completions/morvane-users", "share/zsh/{zsh}/_morvane-users",
               "share/fish/vendor_completions.d/morvane-users.fish"]
EXPECTED = sorted(
    [f"/usr/bin/{p}" for p in PROGRAMS]
    + [f"/usr/share/man/man1/{p}.1.gz" for p in PROGRAMS]
    + [f"{DOC}/README.md.gz", f"{DOC}/copyright", f"{DOC}/changelog.gz"]
    + (NIGHTLY + ["/usr/" + c.format(zsh="vendor-completions") for c in COMPLETIONS] if WITH_USERS else []))

faults = []


def run(args, **kwargs):
    kwargs.setdefault("timeout", 240)
    try:
        return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    except OSError as e:  # a program the package should have installed
        return subprocess.CompletedProcess(args, 127, "", str(e))


def expect(done, what):
    if done.returncode != 0:
        faults.append(f"{what} exited {done.returncode}:\n{done.stdout}{done.stderr}")
        return False
    return True


def tools():
    # dpkg-shlibdeps works out the package's dependencies; CI (root) installs
    # it rather than skip the one test of the package.
    if shutil.which("dpkg-shlibdeps") is None and os.geteuid() == 0 and shutil.which("apt-get"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-upgrade", "dpkg-dev"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    if not os.path.exists(CPACK_CONFIG):
        skip(f"no {CPACK_CONFIG}")
    require(CPACK, "dpkg", "dpkg-deb", "dpkg-shlibdeps", "apt-get", "readelf", "man")
    if WITH_USERS:
        # The nightly run's checks: its units verified by systemd, the
        # wrapper run as root, switching to the user file's owner.
        require("systemd-analyze", "setpriv")


def record(number, name, last_date):
    return struct.pack("<h", number) + name.ljust(33) + last_date


def run_purge(root, work):
    folder = os.path.join(work, "app")
    os.mkdir(folder)
    today = datetime.date.today().strftime("%m-%d-%Y").encode()
    with open(os.path.join(folder, "MORVANE.USE"), "wb") as f:
        # Seen today: kept. Seen in 1990: removed. No readable date: kept.
        f.write(record(7, b"seen today", today) + record(8, b"seen in 1990", b"01-15-1990")
                + record(9, b"no date", b" " * 10))
    with open(os.path.join(folder, "MORVANE.NDX"), "wb") as f:
        f.write(b"stale index")
    done = run([os.path.join(root, "usr/bin/morvane-maint"), "30"], cwd=folder, timeout=60)
    if not expect(done, "the installed morvane-maint 30"):
        return
    if "Users kept: 2, removed: 1" not in done.stdout:
        faults.append(f"morvane-maint 30 did not report 2 kept, 1 removed:\n{done.stdout}")
    with open(os.path.join(folder, "MORVANE.USE"), "rb") as f:
        data = f.read()
    if data != record(1, b"seen today", today) + record(2, b"no date", b" " * 10):
        faults.append(f"the purged user file is not the two kept users renumbered: {data!r}")
    if sorted(os.listdir(folder)) != ["MORVANE.USE"]:
        faults.append(f"the folder holds {sorted(os.listdir(folder))} after the purge")


def check_installed(root):
    listed = run(["dpkg", f"--root={root}", "-L", "morvane-maint"])
    if expect(listed, "dpkg -L"):
        files = sorted(p for p in listed.stdout.split()
                       if not os.path.isdir(os.path.join(root, p.lstrip("/"))))
        if files != EXPECTED:
            faults.append(f"dpkg -L lists files {files}, expected {EXPECTED}")

    for program in PROGRAMS:
        path = os.path.join(root, "usr/bin", program)
        sections_of = run(["readelf", "-S", "-W", path])
        if expect(sections_of, f"readelf {program}"):
            if ".symtab" in sections_of.stdout or ".debug_" in sections_of.stdout:
                faults.append(f"{program} is not stripped")

        page = os.path.join(root, "usr/share/man/man1", f"{program}.1.gz")
        for how, args in (("man -l", ["-l", page]),
                          ("man -M", ["-M", os.path.join(root, "usr/share/man"), program])):
            status, text, errors = render(*args)
            if status != 0 or errors:
                faults.append(f"{how} {program} exited {status}:\n{errors}")
            elif set(SECTIONS) - set(sections(text)) or f"morvane-maint {VERSION}" not in text:
                faults.append(f"{how} {program} does not show the whole page of {VERSION}")

    if WITH_USERS:
        done = run([os.path.join(root, "usr/bin/morvane-users"), "--version"], timeout=60)
        if expect(done, "morvane-users --version") and VERSION not in done.stdout:
            faults.append(f"morvane-users --version printed {done.stdout!r}")
        # bash's completion loader sources the file named after the command.
        script = os.path.join(root, "usr/share/bash-completion/completions/morvane-users")
        done = run(["bash", "--norc", "-c", 'source "$1" && complete -p morvane-users', "bash", script])
        if expect(done, "the installed bash completion") and "-F _morvane_users" not in done.stdout:
            faults.append(f"the installed bash completion registers {done.stdout!r}")


def check_other_installs(work):
    """The completions where the shells look under `cmake --install` to another
    prefix or to /usr, and in the tarball."""
    tree = os.path.dirname(CPACK_CONFIG)
    cmake = os.path.join(os.path.dirname(CPACK), "cmake")
    for prefix, zsh in (("/opt/morvane", "site-functions"), ("/usr", "vendor-completions")):
        stage = os.path.join(work, "stage" + prefix.replace("/", "-"))
        done = run([cmake, "--install", tree, "--prefix", prefix], env=dict(os.environ, DESTDIR=stage))
        if expect(done, f"cmake --install --prefix {prefix}"):
            for completion in COMPLETIONS:
                path = os.path.join(stage + prefix, completion.format(zsh=zsh))
                if not os.path.isfile(path):
                    faults.append(f"cmake --install --prefix {prefix} put no {path}")
    out = os.path.join(work, "tgz")
    done = run([CPACK, "--config", CPACK_CONFIG, "-G", "TGZ", "-B", out])
    if expect(done, "cpack -G TGZ"):
        archives = [os.path.join(out, name) for name in os.listdir(out) if name.endswith(".tar.gz")]
        listed = run(["tar", "-tzf", archives[0]]) if len(archives) == 1 else None
        if listed is None:
            faults.append(f"cpack -G TGZ made {archives}, not one archive")
        elif expect(listed, "tar -t"):
            for completion in COMPLETIONS:
                wanted = completion.format(zsh="site-functions")
                if not any(line.endswith(wanted) for line in listed.stdout.splitlines()):
                    faults.append(f"the tarball holds no {wanted}")


def check_package():
    with tempfile.TemporaryDirectory(prefix="morvane-deb.") as work:
        deb, fault = pack_deb(CPACK, CPACK_CONFIG, os.path.join(work, "out"))
        if deb is None:
            faults.append(fault)
            return

        fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"])
        if expect(fields, "dpkg-deb -f"):
            want = {"Package": "morvane-maint", "Version": VERSION}
            got = dict(line.split(": ", 1) for line in fields.stdout.splitlines())
            for key, value in want.items():
                if got.get(key) != value:
                    faults.append(f"{key} is {got.get(key)!r}, not {value!r}")
            if "libc6" not in got.get("Depends", ""):
                faults.append(f"Depends does not name the C library: {got.get('Depends')!r}")

        # What `apt install ./file.deb` would do here, without doing it.
        simulated = run(["apt-get", "-s", "install", deb])
        if expect(simulated, "apt-get -s install") and "Inst morvane-maint" not in simulated.stdout:
            faults.append(f"apt would not install the package:\n{simulated.stdout}")

        # A clean root: a dpkg database of its own with nothing installed, so
        # its dependencies are known to be missing there; every path is
        # included whatever the host's dpkg excludes (a slim image drops
        # manual pages).
        root = os.path.join(work, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        installed = run(["dpkg", f"--root={root}", f"--log={work}/dpkg.log", "--force-depends",
                         "--force-not-root", "--path-include=*", "-i", deb])
        if expect(installed, "dpkg --root -i"):
            check_installed(root)
            run_purge(root, work)
            if WITH_USERS:
                check_other_installs(work)
                faults.extend(check_shipped_disabled(deb))
                if os.geteuid() == 0:
                    faults.extend(check_nightly(root, work))
            return os.path.basename(deb)
    return None


def main():
    tools()
    deb = check_package()
    if deb is None and not faults:
        faults.append("the package was not made")
    for fault in faults:
        print(f"FAILED: {fault}")
    if not faults and WITH_USERS and os.geteuid() != 0:
        skip("the nightly purge runs as root and is checked as root; the rest of the package passed")
    if not faults:
        print(f"ok: {deb} installs {len(EXPECTED)} files, its programs run and its pages show,"
              " and its nightly purge runs as configured")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
