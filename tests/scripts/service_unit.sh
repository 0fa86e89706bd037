# The systemd unit as installed passes `systemd-analyze verify` without a
# word of complaint. It is checked inside an install tree under a scratch
# prefix, so that ExecStart names a real program and the manual pages named
# by Documentation= are found.
source "$(dirname "$0")/lib/common.bash" "$@"
require_programs_built
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd)"

prefix=$SCRATCH/prefix
for component in programs manuals service; do
  cmake --install "$BINARY_DIR" --prefix "$prefix" --component "$component" >"$SCRATCH/install.log" 2>&1 \
    || { cat "$SCRATCH/install.log" >&2; fail "installing the $component component failed"; }
done
unit=$prefix/lib/systemd/system/quorveld.service
expect_line "$unit" "ExecStart=$prefix/sbin/quorveld"

# verify exits 0 on unknown keys and bad values, which it only reports:
# any output at all is a failure.
MANPATH=$prefix/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$unit" >"$SCRATCH/verify.out" 2>&1 \
  || { cat "$SCRATCH/verify.out" >&2; fail "systemd-analyze verify failed"; }
[ -s "$SCRATCH/verify.out" ] && { cat "$SCRATCH/verify.out" >&2; fail "systemd-analyze verify complains about the unit"; }

# What the daemon needs from the service, each a line of the unit.
for line in \
  "After=network-online.target" \
  "Wants=network-online.target" \
  "Restart=on-failure" \
  "EnvironmentFile=-$prefix/etc/default/quorveld" \
  "StateDirectory=quorvel-client" \
  "StateDirectoryMode=0700" \
  "ReadWritePaths=/etc/amnezia/amneziawg" \
  "DeviceAllow=/dev/net/tun rw"; do
  expect_line "$unit" "$line"
done
# The socket's folder, /run/quorvel, is among the runtime directories.
grep -qE '^RuntimeDirectory=(.* )?quorvel( |$)' "$unit" || fail "the unit does not create /run/quorvel"
grep -qE '^CapabilityBoundingSet=(.* )?CAP_NET_ADMIN( |$)' "$unit" || fail "the unit takes CAP_NET_ADMIN away"
grep -qE '^RestrictAddressFamilies=(.* )?AF_NETLINK( |$)' "$unit" || fail "the unit forbids netlink, which ip and wireguard-go need"
grep -qE '^StartLimit(IntervalSec|Burst)=' "$unit" || fail "the unit has no start limit"

echo "service unit: ok"
