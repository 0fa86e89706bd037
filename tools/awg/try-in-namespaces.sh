#!/usr/bin/env bash
# Tries the stand-ins for real, as root: two network namespaces joined by a
# veth pair, a tunnel between them brought up with `awg-quick up`, a ping
# through it, `awg show`, and `awg-quick down`. Everything it makes (the
# namespaces, the interfaces, a private folder for the keys) is removed at
# the end, also on failure. Exit status 0 when the ping went through.
set -u
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
export PATH="$here:$PATH"

id=$$
ns_a=qv-try-a-$id ns_b=qv-try-b-$id
if_a=qva$id if_b=qvb$id
work=$(mktemp -d /tmp/qv-try-XXXXXX)

cleanup() {
  ip netns exec "$ns_a" awg-quick down "$work/$if_a.conf" >/dev/null 2>&1
  ip netns exec "$ns_b" awg-quick down "$work/$if_b.conf" >/dev/null 2>&1
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "try-in-namespaces: $*" >&2; exit 1; }

ip netns add "$ns_a" && ip netns add "$ns_b" || die "cannot create network namespaces (root needed)"
ip link add "veth-a$id" netns "$ns_a" type veth peer name "veth-b$id" netns "$ns_b"
ip -n "$ns_a" addr add 10.77.0.1/24 dev "veth-a$id"
ip -n "$ns_b" addr add 10.77.0.2/24 dev "veth-b$id"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "veth-a$id" up
ip -n "$ns_b" link set "veth-b$id" up

# Keys go from tool to tool through pipes and into 0600 files only.
umask 077
key_a=$(awg genkey) && key_b=$(awg genkey) || die "awg genkey failed"
pub_a=$(printf %s "$key_a" | awg pubkey)
pub_b=$(printf %s "$key_b" | awg pubkey)

# Side a has the daemon's own nine-line form.
printf '[Interface]\nPrivateKey = %s\nAddress = 10.78.0.1/32\n\n[Peer]\nPublicKey = %s\nEndpoint = 10.77.0.2:51820\nAllowedIPs = 10.78.0.2/32\nPersistentKeepalive = 25\n' \
  "$key_a" "$pub_b" >"$work/$if_a.conf"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.78.0.2/32\nListenPort = 51820\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.78.0.1/32\n' \
  "$key_b" "$pub_a" >"$work/$if_b.conf"

export WG_QUICK_USERSPACE_IMPLEMENTATION=amneziawg-go
ip netns exec "$ns_b" awg-quick up "$work/$if_b.conf" || die "awg-quick up failed (side b)"
ip netns exec "$ns_a" awg-quick up "$work/$if_a.conf" || die "awg-quick up failed (side a)"
ip netns exec "$ns_a" ping -c 2 -W 2 10.78.0.2 || die "no ping through the tunnel"
ip netns exec "$ns_a" awg show "$if_a"
ip netns exec "$ns_a" awg-quick down "$work/$if_a.conf" || die "awg-quick down failed"
echo "try-in-namespaces: the tunnel worked"
