#!/usr/bin/env bash
# End to end: a whole VPN session in two network namespaces with a real
# user-space tunnel, checked at every step (the demo in its checking mode).
# Skipped, saying why, where namespaces or /dev/net/tun cannot be had.
source_dir=$1 binary_dir=$2
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
probe=qv-e2e-probe-$$
ip netns add "$probe" 2>/dev/null || skip "network namespaces cannot be created here"
ip netns del "$probe"
NO_COLOR=1 exec "$source_dir/scripts/demo.sh" "$binary_dir" --check
