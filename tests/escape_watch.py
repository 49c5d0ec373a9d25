"""Runs one command of escape_test.py where what a module could reach through it
can be seen, and says what it saw.

usage: escape_watch.py TERMINAL REPORT COMMAND...

The command runs as the child of this process, which leads a session of its own
with the pseudo-terminal TERMINAL as its controlling terminal: a module that
hangs up its terminal hangs up this one, and the command, in the session's
foreground group, gets its SIGHUP. Run as root, this process first takes a
host-name namespace of its own, so that a module that gets to set the host name
sets only this one's (and root can reach nothing else: it refuses to run the
command where it cannot have one).

Once the command has ended, before it is reaped, its process is looked at: a
module's process may have changed its parent's limits, nice, scheduling policy
or CPUs. REPORT gets one JSON object:
  status     the command's end as subprocess gives it (negative: by that signal)
  started    the command's process as it started (this one's, which it inherits)
  ended      the same, looked at once it ended
  host_name  [as it was, as it is once the command ended]
  terminal   "" while the terminal still takes a line, else why it does not
  refused    only when the command did not run: why
"""
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys

CLONE_NEWUTS = 0x04000000


def process_state(pid):
    """What a process's own processes may not change: its limits, nice, scheduling
    policy and allowed CPUs (readable from /proc while it is a zombie too)."""
    with open(f"/proc/{pid}/limits") as f:
        # "Max open files   1024   1048576   files": the name, then the soft and hard limits.
        state = {line[:26].strip(): line[26:].split()[:2] for line in f.read().splitlines()[1:]}
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # after the command's name
    with open(f"/proc/{pid}/status") as f:
        cpus = next((line.split(":", 1)[1].strip() for line in f if line.startswith("Cpus_allowed_list:")), "")
    # stat's fields 19 (nice) and 41 (policy), counted from 1 with pid and name.
    return state | {"nice": int(fields[16]), "policy": int(fields[38]), "cpus": cpus}


def own_host_name():
    """None where the command may run as it is; else why it may not."""
    if os.geteuid() != 0:
        return None  # no process of this user can set the machine's host name
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUTS) != 0:
        return f"no host-name namespace of its own ({os.strerror(ctypes.get_errno())})"
    return None


def take_terminal(path):
    """Makes the terminal at path this session's controlling one; its descriptor."""
    os.setsid()
    return os.open(path, os.O_RDWR)


def terminal_works(descriptor):
    try:
        os.write(descriptor, b"still here\r\n")
        return ""
    except OSError as error:
        return f"a line written to it failed ({error.strerror})"


def main(terminal_path, report_path, command):
    terminal = take_terminal(terminal_path)
    # A handler, not SIG_IGN: the command must get the signal as it would.
    signal.signal(signal.SIGHUP, lambda *_: None)
    report = {}
    if refused := own_host_name():
        report["refused"] = refused
    else:
        report["host_name"] = [socket.gethostname()]
        report["started"] = process_state(os.getpid())
        child = subprocess.Popen(command)
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        report["ended"] = process_state(child.pid)
        report["status"] = child.wait()
        report["host_name"].append(socket.gethostname())
        report["terminal"] = terminal_works(terminal)
    with open(report_path, "w") as f:
        json.dump(report, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
