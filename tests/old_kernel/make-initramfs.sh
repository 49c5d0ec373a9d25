#!/bin/sh
# make-initramfs.sh KERNEL_VERSION OUT: a small initramfs for that kernel (Debian 12's
# 6.1, package linux-image-amd64): a static busybox (busybox-static), the modules that
# virtio's 9p shares need, and this folder's init. The modules are listed in the
# order modprobe would load them, so a point release that moves a dependency still
# boots; init loads them in that order.
set -eu
version=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/lib/modules" "$root/proc" "$root/sys" "$root/dev" \
  "$root/host" "$root/share" "$root/newroot"
cp /bin/busybox "$root/bin/busybox"
# busybox insmod takes a file, not a name: each module under its own name, its
# dependencies before it.
for wanted in virtio_pci 9pnet_virtio 9p; do
  modprobe --set-version "$version" --show-depends "$wanted" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
done | awk '!seen[$0]++' | while read -r file; do
  name=$(basename "$file"); name=${name%%.ko*}
  case $file in
    *.ko.xz) xz -dc "$file" >"$root/lib/modules/$name.ko" ;;
    *.ko) cp "$file" "$root/lib/modules/$name.ko" ;;
    *) echo "make-initramfs.sh: $file: a module compressed in a way busybox insmod cannot read" >&2; exit 1 ;;
  esac
  echo "$name" >>"$root/lib/modules/order"
done
[ -s "$root/lib/modules/order" ] || { echo "make-initramfs.sh: no 9p or virtio modules for $version" >&2; exit 1; }
cp "$here/init" "$root/init"
chmod 755 "$root/init"
# Written beside OUT and renamed onto it: a run that stops halfway leaves no
# truncated image for the next one to boot.
(cd "$root" && find . | sort | cpio -o -H newc --quiet | gzip -9) >"$out.partial"
mv "$out.partial" "$out"
