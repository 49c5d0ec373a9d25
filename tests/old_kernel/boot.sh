#!/bin/sh
# boot.sh KERNEL INITRAMFS SHARE SCRIPT SECONDS [PROCESSORS [SEEN]]: boots KERNEL under qemu-system-x86_64
# with software emulation (no KVM needed) and this machine's root file system
# read-only, the folder SHARE writable at the same path; the guest runs SCRIPT (a
# path it sees, run by /bin/sh in that root) and powers off. The console goes to
# standard output. After SECONDS the machine is stopped, whatever it is doing. SEEN:
# folders of this machine's /tmp, separated by colons, that the guest sees read-only
# over its own /tmp.
set -eu
kernel=$1 initramfs=$2 share=$(realpath "$3") script=$4 seconds=$5 processors=${6:-2} seen=${7:-}
exec timeout --kill-after=10 "$seconds" qemu-system-x86_64 -accel tcg -m 2G -smp "$processors" \
  -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyS0 quiet panic=-1 share=$share script=$script seen=$seen" \
  -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$share",mount_tag=share,security_model=none </dev/null
