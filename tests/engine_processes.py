"""Starting the engine without its launcher script, and looking at the processes of its
session, for the tests of the engine and of serve.

The launcher script chooses how the host's program runs (natively or under the
emulator); serve starts the engine in a session of its own."""
import json
import os
import shutil
import subprocess
import time


def plain_program(gauge_host):
    """The host's program without its launcher script: the command that runs it, and
    the environment that tells it how its children start (the emulator, if one is
    needed)."""
    program = os.path.join(os.path.dirname(gauge_host), "gauge-host-i386")
    try:
        # A checking build's dynamic program runs under the emulator, as the launcher
        # script runs it.
        native = (not os.path.exists(program + ".dynamic")
                  and subprocess.run([program, "--version"], capture_output=True).returncode == 0)
    except OSError:
        native = False
    # As the launcher runs it under qemu.
    emulator = [] if native else [shutil.which("qemu-i386"), "-L", "/", "-R", "0xc0000000"]
    return emulator + [program], dict(os.environ, GAUGE_HOST_EMULATOR=" ".join(emulator))


def process_facts(pid):
    """(state, parent, session, processor ticks) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    fields = text[text.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[1]), int(fields[3]), int(fields[11]) + int(fields[12])


def session_processes(session):
    """The living processes of a session (ended ones waiting to be reaped left out)."""
    living = []
    for entry in os.listdir("/proc"):
        facts = process_facts(entry) if entry.isdigit() else None
        if facts and facts[2] == session and facts[0] not in ("Z", "X"):
            living.append(int(entry))
    return living


def wait_for(condition, what, seconds=120):
    """Polls until the condition holds; a guard against a hang, not a measure."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting, after {seconds} s, for {what}")
        time.sleep(0.05)


def engine_replies(gauge_host, dist, lines, timeout=300):
    """The replies of an engine fed these lines, parsed, and its stderr; it must end
    with exit 0 at EOF."""
    done = subprocess.run([gauge_host, "engine", "--modules", dist], input="\n".join(lines) + "\n",
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr
