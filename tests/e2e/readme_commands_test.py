#!/usr/bin/env python3
"""Runs the commands the README shows, as a new user on a fresh machine would.

Every command of the README's code blocks (fenced ``sh`` blocks and indented
blocks) runs in order in one shell, in a scratch folder that holds links to
the build and to the source tree's dist/ and scripts/, with a home folder of
its own and no prefix set, so the hive lands where a new user's would. A
command that fails fails the test with its README line.

Commands that cannot run here are named below with the reason; so are the
few rewrites that keep a command inside the scratch folder. A rule that no
longer matches anything fails the test too, so that the lists follow the
README.

    readme_commands_test.py README BUILD_DIR SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (pattern at the start of a command, why it is not run here)
SKIPPED = [
    (r"scripts/setup\.sh ", "installs packages and builds: what the whole suite runs under"),
    (r"systemctl ", "needs the account's systemd manager"),
    (r"loginctl ", "needs a login session"),
    (r"journalctl ", "needs the journal of a running service"),
    (r"sudo cp server\.crt ", "needs the certificate of a real server"),
    (r"build/bin/\w+_bench\b", "benchmarks: their smoke runs are CTest entries of their own"),
    (r"scripts/fuzz\.sh ", "a clang build of its own and minutes of fuzzing: a CI step of its own"),
    (r"sudo (apt |apt-get install |cp /usr/share/doc/quillpost3/|a2enmod |a2ensite |systemctl )",
     "installs the package or changes the machine's Apache: tests/package/package_test.sh "
     "installs the package in a mount namespace of its own and serves it with both servers"),
]


def may_give_to_group(group):
    """True when this account may hand its files to the group (chgrp)."""
    try:
        import grp
        gid = grp.getgrnam(group).gr_gid
    except (ImportError, KeyError):
        return False
    return os.geteuid() == 0 or gid in os.getgroups()


# (pattern, why, whether it cannot run on this machine) for commands that
# can run on a fresh machine set up as CI sets it up (as root), but not on
# every developer's.
SKIPPED_HERE = [
    (r"chgrp www-data ", "this account may not give files to www-data",
     lambda: not may_give_to_group("www-data")),
]

# (pattern, replacement, why)
REWRITES = [
    (r"^(QT_QPA_PLATFORM=\S+ )(build/bin/Quillpost3)\b", r"run_briefly env \1\2",
     "the program runs until it is stopped: it is stopped once start-up has finished"),
    (r"^prefix=/usr/local\b", "prefix=$SCRATCH/install", "installs into the scratch folder"),
    (r"^sudo (cmake --install )", r"\1", "a prefix of one's own needs no root"),
]

# Starts the program, waits for its start-up line, ends it with SIGTERM and
# gives its exit status: 0 when it started and ended as Fin does.
RUN_BRIEFLY = r"""
run_briefly() {
  local out="$SCRATCH/program.txt" pid rc i
  "$@" >"$out" 2>&1 &
  pid=$!
  for i in $(seq 300); do
    grep -q '^Quillpost3: start ' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  cat "$out"
  grep -q '^Quillpost3: start ' "$out" || { echo "the program did not finish its start-up"; return 1; }
  return "$rc"
}
"""


def commands(readme):
    """(line number, command) for every command line of a code block."""
    out = []
    fenced = False
    fence_runs = False
    previous_blank = True
    in_indented = False
    for number, line in enumerate(readme.splitlines(), 1):
        if line.startswith("```"):
            if fenced:
                fenced = False
            else:
                fenced = True
                fence_runs = line[3:].strip() in ("sh", "bash", "shell")
            previous_blank = False
            continue
        if fenced:
            if fence_runs and line.strip() and not line.lstrip().startswith("#"):
                out.append((number, line.strip()))
            continue
        if line.startswith("    ") and (previous_blank or in_indented):
            in_indented = True
            command = line.strip()
            if command and not command.startswith("#"):
                out.append((number, command))
        elif line.strip():
            in_indented = False
        previous_blank = not line.strip()
    return out


def main():
    readme_file, build, source = sys.argv[1:4]
    with open(readme_file, encoding="utf-8") as f:
        listed = commands(f.read())
    if not listed:
        print("no commands found in " + readme_file)
        return 1

    used_skips, used_rewrites = set(), set()
    script = ["set -o pipefail", RUN_BRIEFLY]
    ran = 0
    for number, command in listed:
        skip = next((i for i, (p, _) in enumerate(SKIPPED) if re.match(p, command)), None)
        if skip is not None:
            used_skips.add(skip)
            print("README:%d not run (%s): %s" % (number, SKIPPED[skip][1], command))
            continue
        here = next((why for p, why, cannot in SKIPPED_HERE if re.match(p, command) and cannot()),
                    None)
        if here is not None:
            print("README:%d not run (%s): %s" % (number, here, command))
            continue
        for i, (pattern, replacement, _) in enumerate(REWRITES):
            rewritten = re.sub(pattern, replacement, command)
            if rewritten != command:
                used_rewrites.add(i)
                command = rewritten
        # The command on a line of its own, so that a comment after it stays
        # a comment; its status is looked at on the next line.
        script.append("echo %s" % shlex_quote("+ README:%d: %s" % (number, command)))
        script.append(command)
        script.append('rc=$?; if [ $rc -ne 0 ]; then echo "README:%d failed with status $rc"; '
                      'exit 1; fi' % number)
        ran += 1

    faults = []
    for i, (pattern, why) in enumerate(SKIPPED):
        if i not in used_skips:
            faults.append("the skip rule %r (%s) matches no README command" % (pattern, why))
    for i, (pattern, _, why) in enumerate(REWRITES):
        if i not in used_rewrites:
            faults.append("the rewrite %r (%s) matches no README command" % (pattern, why))

    scratch = tempfile.mkdtemp(prefix="qp-readme-")
    try:
        work = os.path.join(scratch, "work")
        home = os.path.join(scratch, "home")
        os.makedirs(work)
        os.makedirs(home)
        os.symlink(os.path.abspath(build), os.path.join(work, "build"))
        for name in ("dist", "scripts", "docs"):
            os.symlink(os.path.join(os.path.abspath(source), name), os.path.join(work, name))
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUILLPOST_PREFIX", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                            "CURL_CA_BUNDLE")}
        env.update({"HOME": home, "SCRATCH": scratch, "USER": env.get("USER", "writer"),
                    "QT_QPA_PLATFORM": "offscreen",
                    "PATH": os.path.join(work, "build", "bin") + os.pathsep + env["PATH"]})
        result = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=600)
        print(result.stdout)
        if result.returncode != 0:
            faults.append("a README command failed (status %d)" % result.returncode)
        else:
            # What the first steps promise: the hive of a new user, holding
            # the sample's settings and the values set after it.
            hive = os.path.join(home, ".local", "share", "quillpost3", "hive.sqlite")
            if not os.path.exists(hive):
                faults.append("the commands left no hive at " + hive)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print("%d README commands run, %d not run" % (ran, len(listed) - ran))
    for fault in faults:
        print("FAULT: " + fault)
    return 1 if faults else 0


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(main())
