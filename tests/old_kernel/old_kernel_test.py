"""Boots Debian 12's own kernel (6.1: Landlock ABI 2, 32-bit programs run natively)
under qemu-system-x86_64 with software emulation, and runs the built host there
against the built modules, confined: in_guest.py's steps. Passes only if every
step inside passed; prints each step, and what failed with the guest's output.

The guest sees this machine's root read-only (but /tmp) and WORK/share writable;
the initramfs is made once into WORK and made again only when its sources or the
kernel change.

Skips (exit 77) where the kernel, qemu-system-x86 or busybox-static is not
installed: test.sh installs them.

usage: old_kernel_test.py DIST FIXTURES WORK ESCAPE_TEST
"""
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
# Only a guard against a hang (7 s of booting, a few minutes of commands on a busy
# machine); CTest's own limit is above it.
GUEST_SECONDS = 1500
PACKAGES = "linux-image-amd64 qemu-system-x86 busybox-static"
BUSYBOX = "/bin/busybox"  # what make-initramfs.sh puts in the initramfs
CONSOLE_TAIL_LINES = 40
# The guest's processors, each a thread here: the escape tests run four cases at a
# time, and more emulated processors than this machine lets the test use would only
# take turns.
MOST_PROCESSORS = 4
# The escape cases run in the guest: every attempt, each once through a command's
# child (preview's) and once through the engine's worker, which may fork and runs
# module code at every moment: the two ways the launcher confines.
ESCAPE_COMMANDS = "preview,engine"


def installed_kernel():
    """(version, image) of an installed 6.1 kernel with its modules, or None."""
    for image in sorted(glob.glob("/boot/vmlinuz-6.1.*-amd64"), reverse=True):
        version = image.removeprefix("/boot/vmlinuz-")
        if os.path.isdir(f"/lib/modules/{version}/kernel/fs/9p"):
            return version, image
    return None


def runs_without_loader(program):
    """Whether the 64-bit ELF program runs without a loader (the initramfs has
    none): it has no PT_INTERP program header."""
    try:
        with open(program, "rb") as f:
            elf = f.read(1 << 16)
    except OSError:
        return False
    if elf[:5] != b"\x7fELF\x02":
        return False
    table, entry_size, entries = (int.from_bytes(elf[at:at + size], "little")
                                  for at, size in ((0x20, 8), (0x36, 2), (0x38, 2)))
    interpreter = 3
    return all(int.from_bytes(elf[table + i * entry_size:table + i * entry_size + 4], "little") != interpreter
               for i in range(entries))


def missing_tools(kernel):
    missing = []
    if kernel is None:
        missing.append("Debian 12's kernel (linux-image-amd64, a /boot/vmlinuz-6.1.*-amd64 with its modules)")
    if shutil.which("qemu-system-x86_64") is None:
        missing.append("qemu-system-x86_64 (qemu-system-x86)")
    if not runs_without_loader(BUSYBOX):
        missing.append("a static /bin/busybox (busybox-static)")
    return missing


def initramfs(work, version):
    """The initramfs for version, made now only if none made from the same sources
    (its maker, init, busybox) is in work."""
    digest = hashlib.sha256(version.encode())
    for source in (os.path.join(HERE, "init"), os.path.join(HERE, "make-initramfs.sh"), BUSYBOX):
        with open(source, "rb") as f:
            digest.update(f.read())
    image = os.path.join(work, f"initramfs-{version}-{digest.hexdigest()[:16]}.cpio.gz")
    if not os.path.exists(image):
        for stale in glob.glob(os.path.join(work, "initramfs-*.cpio.gz")):
            os.remove(stale)
        subprocess.run(["sh", os.path.join(HERE, "make-initramfs.sh"), version, image], check=True)
    return image


def fresh_share(work, dist, fixtures, escape_test):
    """WORK/share, emptied, with the script the guest runs."""
    share = os.path.join(work, "share")
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(share)
    words = [os.path.join(HERE, "in_guest.py"), dist, fixtures, share, escape_test, ESCAPE_COMMANDS]
    with open(os.path.join(share, "guest.sh"), "w") as f:
        f.write("exec /usr/bin/python3 " + " ".join(shlex.quote(word) for word in words) + "\n")
    return share


def folders_in_tmp(paths):
    """Of the folders the guest must read, those in this machine's /tmp (a clone or a
    build there), none inside another: the guest has a /tmp of its own, and is given
    these over it, read-only, at their paths."""
    inside = sorted({path for path in paths if path.startswith("/tmp/")})
    return [path for path in inside if not any(path.startswith(other + "/") for other in inside)]


def boot(kernel_image, image, share, console_path, seen):
    """Boots the guest, its console into console_path: the seconds it took."""
    started = time.monotonic()
    with open(console_path, "wb") as console:
        processors = min(MOST_PROCESSORS, len(os.sched_getaffinity(0)))
        subprocess.run(["sh", os.path.join(HERE, "boot.sh"), kernel_image, image, share,
                        os.path.join(share, "guest.sh"), str(GUEST_SECONDS), str(processors), ":".join(seen)],
                       stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
    return time.monotonic() - started


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def console_tail(console_path):
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", read_text(console_path) or "")
    return "\n".join(text.splitlines()[-CONSOLE_TAIL_LINES:])


def report(steps):
    """Prints every step, and the output of those that failed."""
    for step in steps:
        print(f"{'ok  ' if step['ok'] else 'FAIL'} {step['step']} ({step['seconds']} s)")
    for step in steps:
        if not step["ok"]:
            print(f"\n== FAIL {step['step']}: {'; '.join(step['problems'])}\n{step['output']}")


def main():
    dist, fixtures, work, escape_test = (os.path.realpath(path) for path in sys.argv[1:5])
    kernel = installed_kernel()
    if missing := missing_tools(kernel):
        print(f"old_kernel_test: skipped: not installed: {'; '.join(missing)}. "
              f"test.sh installs them (tools/install-deps.sh {PACKAGES}).")
        return SKIP
    version, kernel_image = kernel
    seen = folders_in_tmp([HERE, os.path.dirname(escape_test), dist, fixtures])
    if spaced := [path for path in [work, *seen] if any(character.isspace() for character in path)]:
        print(f"old_kernel_test: {spaced[0]}: the guest is told this path on the kernel's command line, "
              "whose words cannot hold a space: build in a folder without one")
        return 1
    os.makedirs(work, exist_ok=True)
    try:
        image = initramfs(work, version)
    except subprocess.CalledProcessError as error:
        print(f"old_kernel_test: make-initramfs.sh ended with exit status {error.returncode} (its message above)")
        return 1
    share = fresh_share(work, dist, fixtures, escape_test)
    console_path = os.path.join(work, "console.log")
    seconds = boot(kernel_image, image, share, console_path, seen)
    print(f"old_kernel_test: kernel {version}, guest ran {seconds:.0f} s; its console: {console_path}")
    status = read_text(os.path.join(share, "guest-status"))
    steps = json.loads(read_text(os.path.join(share, "results.json")) or "[]")
    report(steps)
    if status is None or status.strip() != "0":
        ended = "never finished" if status is None else f"ended with exit status {status.strip()}"
        print(f"\nold_kernel_test: the guest's script {ended}; the console's last lines:\n{console_tail(console_path)}")
        return 1
    # The script's status says it all; an empty or failed list is a fault of its own.
    if not steps or not all(step["ok"] for step in steps):
        print("\nold_kernel_test: the guest's script ended with exit status 0, its steps say otherwise")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
