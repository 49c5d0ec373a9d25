"""Run inside the guest booted with Debian 12's own kernel: the built host against
the built modules, confined (no --no-sandbox), with 32-bit programs run by that
kernel itself. Each step's outcome goes to SHARE/results.json, which the test on
the machine reads once the guest has powered off.

The steps: the kernel is 6.1; the host program runs natively; `inspect`, `preview`
and `validate` of every gauge in DIST exit 0, with no line on stderr (preview
writes a PNG) and no launcher refuses a call they make; the escape tests pass on
the cases chosen; and at the end, qemu-i386 never ran.

usage: in_guest.py DIST FIXTURES SHARE ESCAPE_TEST ESCAPE_COMMANDS
  ESCAPE_COMMANDS: comma-separated, as escape_subset.py takes them
"""
import concurrent.futures
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import threading
import time

DIST, FIXTURES, SHARE, ESCAPE_TEST, ESCAPE_COMMANDS = sys.argv[1:6]
GAUGE_HOST = os.path.join(DIST, "gauge-host")
HOST_PROGRAM = os.path.join(DIST, "gauge-host-i386")
RESULTS = os.path.join(SHARE, "results.json")
# What the emulator's trap writes when anything runs it.
EMULATOR_CALLS = os.path.join(SHARE, "qemu-i386-calls")
# Only a guard against a hang: the test's own time limit is the real one.
COMMAND_TIMEOUT = 600
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A launcher's line for a call it refused ends with the answer the call got:
# "refused i386 rseq(0x..., ...): ENOSYS (pid 175)".
LOGGED_ANSWER = re.compile(r": (E[A-Z0-9]+) \(pid \d+\)$")
# How much of a failed step's output the results keep, from its start and from its
# end: enough to see what went wrong (the escape tests name the failed cases first
# and explain them after).
KEPT_HEAD, KEPT_TAIL = 6000, 10000


def kept(text):
    if len(text) <= KEPT_HEAD + KEPT_TAIL:
        return text
    left_out = len(text) - KEPT_HEAD - KEPT_TAIL
    return f"{text[:KEPT_HEAD]}\n... ({left_out} characters left out) ...\n{text[-KEPT_TAIL:]}"


class Results:
    """The steps' outcomes, written out whole after each one, so that a guest that
    stops halfway still leaves what it did."""

    def __init__(self):
        self.steps = []
        self.lock = threading.Lock()  # steps end in two threads at once

    def add(self, name, problems, seconds, output=""):
        with self.lock:
            self.steps.append({"step": name, "ok": not problems, "problems": problems, "seconds": round(seconds, 2),
                               "output": kept(output) if problems else ""})
            with open(RESULTS + ".partial", "w") as f:
                json.dump(self.steps, f, indent=1)
            os.replace(RESULTS + ".partial", RESULTS)
            print(f"in_guest: {'ok' if not problems else 'FAIL'} {name} ({seconds:.1f} s)", flush=True)


def decoded(stream):
    return (stream or b"").decode(errors="replace")


def run(command, folder, environment=None):
    """Runs command in folder: (exit status, stdout, stderr, seconds); the status is
    None where it did not end in time."""
    started = time.monotonic()
    try:
        done = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=COMMAND_TIMEOUT, env=environment)
        status, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        status, stdout, stderr = None, expired.stdout, expired.stderr
    return status, decoded(stdout), decoded(stderr), time.monotonic() - started


def transcript(command, status, stdout, stderr):
    return f"$ {' '.join(command)}\nexit status {status}\nstdout:\n{stdout}\nstderr:\n{stderr}"


def trap_the_emulator():
    """Every qemu-i386 on PATH is replaced (in the guest's mounts only) by a script
    that notes its words in the share and fails, so that a host that fell back to
    the emulator shows it, whichever path it took."""
    trap = os.path.join(SHARE, "qemu-i386-trap")
    with open(trap, "w") as f:
        f.write(f'#!/bin/sh\necho "$0 $*" >>{EMULATOR_CALLS}\nexit 126\n')
    os.chmod(trap, 0o755)
    for folder in os.environ["PATH"].split(":"):
        emulator = os.path.join(folder, "qemu-i386")
        if os.path.isfile(emulator):
            subprocess.run(["mount", "--bind", trap, emulator], check=True)


def check_kernel(results):
    release = platform.release()
    problems = [] if release.startswith("6.1.") else [f"the guest runs kernel {release}, not 6.1"]
    results.add(f"kernel {release}", problems, 0)


def check_native_program(results, scratch):
    status, stdout, stderr, seconds = run([HOST_PROGRAM, "--version"], scratch)
    problems = [] if status == 0 else [f"{HOST_PROGRAM} does not run natively here (exit status {status})"]
    results.add("the 32-bit host program runs natively", problems, seconds,
                transcript([HOST_PROGRAM, "--version"], status, stdout, stderr))


def judge_command(verb, status, stdout, stderr, picture):
    problems = []
    if status != 0:
        problems.append(f"exit status {status}" if status is not None else f"no end within {COMMAND_TIMEOUT} s")
    if stderr.strip():
        problems.append("lines on stderr")
    if verb == "preview" and status == 0:
        try:
            with open(picture, "rb") as f:
                if f.read(len(PNG_SIGNATURE)) != PNG_SIGNATURE:
                    problems.append(f"{picture} is no PNG")
        except OSError as error:
            problems.append(f"no picture {picture} ({error.strerror})")
    return problems


def command_line(verb, module, picture):
    words = {"inspect": [], "preview": ["-o", picture], "validate": []}[verb]
    return [GAUGE_HOST, verb, module, *words]


def refused_calls(path):
    """The lines the launchers wrote of the calls they refused, if any."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def refused_by_omission(lines):
    """The refusals that were no design's: the filter answers a call it means to
    hide (rseq, which libc registers at start and goes on without) with ENOSYS, and
    every call its list lacks, or whose arguments it refuses, with EPERM."""
    return [line for line in lines if (answer := LOGGED_ANSWER.search(line)) is None or answer[1] != "ENOSYS"]


def check_gauge_commands(results, scratch):
    """Each command of each gauge, with every call a launcher refuses noted: a
    healthy gauge's command needs none of those the filter refuses as missing from
    its list, so any is a call it lacks for the host run natively."""
    with open(os.path.join(DIST, "gauges.txt")) as f:
        gauges = f.read().split()
    for gauge in gauges:
        module = os.path.join(DIST, gauge + ".gau")
        for verb in ("inspect", "preview", "validate"):
            picture = os.path.join(SHARE, gauge + ".png")
            refusals = os.path.join(SHARE, f"refused-calls-{verb}-{gauge}")
            command = command_line(verb, module, picture)
            status, stdout, stderr, seconds = run(command, scratch,
                                                  dict(os.environ, GAUGE_HOST_REFUSED_CALLS=refusals))
            problems = judge_command(verb, status, stdout, stderr, picture)
            refused = refused_calls(refusals)
            if missing := refused_by_omission(refused):
                problems.append(f"the launcher refused {len(missing)} calls the host needed")
            shown = "".join(f"refused: {line}\n" for line in refused)
            results.add(f"{verb} {gauge}", problems, seconds, transcript(command, status, stdout, stderr) + shown)


def check_escapes(results, scratch):
    subset = os.path.join(os.path.dirname(os.path.abspath(__file__)), "escape_subset.py")
    command = ["/usr/bin/python3", subset, ESCAPE_TEST, ESCAPE_COMMANDS, GAUGE_HOST, DIST, FIXTURES]
    status, stdout, stderr, seconds = run(command, scratch)
    problems = [] if status == 0 else ["the escape tests failed" if status is not None else "no end in time"]
    results.add(f"escape tests, every attempt through {ESCAPE_COMMANDS}", problems, seconds,
                transcript(command, status, stdout, stderr))


def check_emulator_unused(results):
    try:
        with open(EMULATOR_CALLS) as f:
            calls = f.read()
    except FileNotFoundError:
        calls = ""
    problems = [f"qemu-i386 ran {len(calls.splitlines())} times"] if calls else []
    results.add("no program ran under qemu-i386", problems, 0, calls)


def main():
    results = Results()
    scratch = os.path.join("/tmp", "old-kernel")
    os.makedirs(scratch, exist_ok=True)
    trap_the_emulator()
    check_kernel(results)
    check_native_program(results, scratch)
    # The escape tests run beside the gauges' commands: each case keeps to a folder
    # of its own and judges only what it did, and an attempt that reached past its
    # process into a command running beside it would fail that command's step too.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        escapes = pool.submit(check_escapes, results, scratch)
        check_gauge_commands(results, scratch)
        escapes.result()
    check_emulator_unused(results)
    shutil.rmtree(scratch, ignore_errors=True)
    return 0 if all(step["ok"] for step in results.steps) else 1


if __name__ == "__main__":
    sys.exit(main())
