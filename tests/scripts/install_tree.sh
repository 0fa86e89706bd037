# The install tree: what `cmake --install` puts where, with which modes, and
# that the stand-ins come only with -DQUORVEL_INSTALL_STANDINS=ON.
source "$(dirname "$0")/lib/common.bash" "$@"
require_programs_built

standins=(amneziawg-go awg awg-quick)
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

install_into() {  # DESTDIR, then further arguments for cmake --install
  local destdir=$1; shift
  DESTDIR=$destdir cmake --install "$@" >"$SCRATCH/install.log" 2>&1 \
    || { cat "$SCRATCH/install.log" >&2; fail "cmake --install $* failed"; }
}

# --- A system install (the package's layout): every file, nothing else. ---
root=$SCRATCH/root
install_into "$root" "$BINARY_DIR" --prefix /usr
{
  echo "etc/default/quorveld 600"
  echo "usr/bin/quorvel-cli 755"
  echo "usr/lib/systemd/system/quorveld.service 644"
  if is_on "$(cache_value QUORVEL_INSTALL_STANDINS)"; then
    for tool in "${standins[@]}"; do echo "usr/libexec/quorvel/awg/$tool 755"; done
  fi
  echo "usr/sbin/quorveld 755"
  echo "usr/share/man/man1/quorvel-cli.1.gz 644"
  echo "usr/share/man/man8/quorveld.8.gz 644"
} >"$SCRATCH/expected"
(cd "$root" && find . -type f -printf '%P %m\n' | LC_ALL=C sort) >"$SCRATCH/actual"
diff -u "$SCRATCH/expected" "$SCRATCH/actual" >&2 || fail "the install tree differs from the expected one (- expected, + installed)"

cmp -s "$BINARY_DIR/quorveld" "$root/usr/sbin/quorveld" || fail "installed quorveld differs from the built one"
cmp -s "$BINARY_DIR/quorvel-cli" "$root/usr/bin/quorvel-cli" || fail "installed quorvel-cli differs from the built one"
zcat "$root/usr/share/man/man8/quorveld.8.gz" | cmp -s - "$SOURCE_DIR/man/quorveld.8" || fail "quorveld.8.gz is not man/quorveld.8"
zcat "$root/usr/share/man/man1/quorvel-cli.1.gz" | cmp -s - "$SOURCE_DIR/man/quorvel-cli.1" || fail "quorvel-cli.1.gz is not man/quorvel-cli.1"
cmp -s "$SOURCE_DIR/packaging/quorveld.default" "$root/etc/default/quorveld" || fail "/etc/default/quorveld is not packaging/quorveld.default"

unit=$root/usr/lib/systemd/system/quorveld.service
expect_line "$unit" "ExecStart=/usr/sbin/quorveld"
expect_line "$unit" "EnvironmentFile=-/etc/default/quorveld"
grep -q '@' "$unit" && fail "unrendered placeholder left in the unit: $(grep '@' "$unit")"

# --- Installing again keeps the administrator's settings. ---
echo "CONTROL_URL=https://control.example.net/api" >>"$root/etc/default/quorveld"
install_into "$root" "$BINARY_DIR" --prefix /usr
expect_line "$root/etc/default/quorveld" "CONTROL_URL=https://control.example.net/api"
expect_file "$root/etc/default/quorveld" 600

# --- A private prefix keeps everything, settings included, under it. ---
private=$SCRATCH/private
install_into "" "$BINARY_DIR" --prefix "$private" --component service
expect_file "$private/etc/default/quorveld" 600
expect_line "$private/lib/systemd/system/quorveld.service" "ExecStart=$private/sbin/quorveld"
expect_line "$private/lib/systemd/system/quorveld.service" "EnvironmentFile=-$private/etc/default/quorveld"

# --- With the stand-ins: all of them, and the unit finds them first. ---
if is_on "$(cache_value QUORVEL_INSTALL_STANDINS)"; then
  with_standins=$BINARY_DIR
else
  # A second, configure-only tree: the stand-ins and the unit need no build.
  with_standins=$SCRATCH/build-with-standins
  cmake -S "$SOURCE_DIR" -B "$with_standins" -G Ninja -DQUORVEL_INSTALL_STANDINS=ON \
    -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF -DQUORVEL_FUZZ=OFF >"$SCRATCH/configure.log" 2>&1 \
    || { cat "$SCRATCH/configure.log" >&2; fail "configuring with QUORVEL_INSTALL_STANDINS=ON failed"; }
fi
root2=$SCRATCH/root-with-standins
install_into "$root2" "$with_standins" --prefix /usr --component standins
install_into "$root2" "$with_standins" --prefix /usr --component service
for tool in "${standins[@]}"; do
  expect_file "$root2/usr/libexec/quorvel/awg/$tool" 755
  cmp -s "$SOURCE_DIR/tools/awg/$tool" "$root2/usr/libexec/quorvel/awg/$tool" || fail "installed $tool differs from tools/awg/$tool"
done
ls "$root2/usr/libexec/quorvel/awg" | grep -vxF -e awg -e awg-quick -e amneziawg-go \
  && fail "more than the three stand-ins installed"
# They work from where they are installed, on their own: a key pair made by
# the installed awg, as the daemon makes it at its first start.
command -v wg >/dev/null || fail "wg is missing (Debian package wireguard-tools), which the stand-ins run"
private_key=$("$root2/usr/libexec/quorvel/awg/awg" genkey)
public_key=$(printf %s "$private_key" | "$root2/usr/libexec/quorvel/awg/awg" pubkey)
[[ "$public_key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "the installed awg made no public key: '$public_key'"
expect_line "$root2/usr/lib/systemd/system/quorveld.service" "Environment=PATH=/usr/libexec/quorvel/awg:$system_path"

echo "install tree: ok"
