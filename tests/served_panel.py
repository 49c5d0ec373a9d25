"""`gauge-host serve` started for a test script: the panel's address while it runs,
and the server ended however the script ends."""

import contextlib
import subprocess

STOP_SECONDS = 60


@contextlib.contextmanager
def served(command, log_path):
    """Runs COMMAND (a serve on port 0) with its errors in LOG_PATH; yields the
    address it says it listens at."""
    with open(log_path, "w") as log:
        server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        line = server.stdout.readline()
        if "http://127.0.0.1:" not in line:
            with open(log_path) as log:
                raise SystemExit(f"serve did not start: {line!r} {log.read()!r}")
        yield "http://127.0.0.1:" + line.rsplit(":", 1)[1].strip("/\n")
    finally:
        server.terminate()
        try:
            server.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
