#!/bin/sh
# machprint explain in a container made here: a new pid and mount namespace
# whose root is an overlay of this machine's root, with procfs mounted inside.
# The verdict must be "container", on the pid namespace and the overlay root.
# Needs root, unshare (util-linux) and overlayfs; exits 77 (skipped) and says
# which is missing otherwise.
#
# namespace_explain.sh TOOL BUILD_DIR
#   TOOL       the machprint tool
#   BUILD_DIR  the build tree, bound into the new root at the same path so
#              that the tool and the libraries it finds there are reachable
set -eu
tool=$1
build=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to make namespaces and mount an overlay"
command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is missing"
command -v chroot >/dev/null 2>&1 || skip "chroot is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/machprint-namespace.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work" "$work/root"

# Everything happens inside the new mount namespace: the mounts vanish with it.
inside='
set -eu
work=$1 build=$2 tool=$3
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" || exit 77
mount -t proc proc "$work/root/proc"
mount --rbind /sys "$work/root/sys"
mkdir -p "$work/root$build"
mount --bind "$build" "$work/root$build"
exec chroot "$work/root" "$tool" explain --json
'
status=0
unshare --pid --mount --fork --mount-proc sh -c "$inside" sh "$work" "$build" "$tool" >"$work/out" 2>"$work/err" ||
  status=$?
if [ "$status" = 77 ]; then
  skip "cannot mount an overlay of / here: $(cat "$work/err")"
fi
if [ "$status" != 0 ]; then
  unshare --pid --fork true 2>/dev/null || skip "cannot make a pid namespace here: $(cat "$work/err")"
  echo "FAIL: explain in the namespace exited $status"
  cat "$work/err"
  exit 1
fi

for expected in '"verdict": "container"' '"pid namespace"' '"overlay root"'; do
  if ! grep -q "$expected" "$work/out"; then
    echo "FAIL: the output lacks $expected"
    cat "$work/out"
    exit 1
  fi
done
echo "container: $(tr -d '\n' <"$work/out" | sed 's/.*"evidence": *\(\[[^]]*\]\).*/\1/' | tr -s ' ')"
