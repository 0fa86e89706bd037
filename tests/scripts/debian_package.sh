# The Debian package: built by cpack from this build tree into a scratch
# folder, then its control fields, its file list, and the programs and unit
# unpacked from it into a throwaway root.
source "$(dirname "$0")/lib/common.bash" "$@"
require_programs_built
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages cmake, dpkg-dev)"
done

version=$(project_version)
architecture=$(dpkg --print-architecture)
standins=$(cache_value QUORVEL_INSTALL_STANDINS)

cpack -G DEB --config "$BINARY_DIR/CPackConfig.cmake" -B "$SCRATCH/out" >"$SCRATCH/cpack.log" 2>&1 \
  || { cat "$SCRATCH/cpack.log" >&2; fail "cpack failed"; }
deb=$SCRATCH/out/quorvel_${version}_${architecture}.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$SCRATCH/out")"

# --- Control fields. ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "Maintainer is not 'name <address>': $(field Maintainer)"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long text"
depends=$(field Depends)
# What the programs link against (found by dpkg-shlibdeps), and what
# awg-quick runs.
for package in libc6 libcurl4 libstdc++6 iproute2; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done
if is_on "$standins"; then
  for package in wireguard-tools wireguard-go; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package, which the stand-ins run: $depends"
  done
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$SCRATCH/conffiles" 2>/dev/null \
  || fail "the package has no conffiles"
expect_line "$SCRATCH/conffiles" /etc/default/quorveld

# --- Contents: names, modes, owners. ---
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6, $1, $2 }' | LC_ALL=C sort >"$SCRATCH/actual"
{
  echo "./etc/default/quorveld -rw------- root/root"
  echo "./usr/bin/quorvel-cli -rwxr-xr-x root/root"
  echo "./usr/lib/systemd/system/quorveld.service -rw-r--r-- root/root"
  if is_on "$standins"; then
    for tool in amneziawg-go awg awg-quick; do echo "./usr/libexec/quorvel/awg/$tool -rwxr-xr-x root/root"; done
  fi
  echo "./usr/sbin/quorveld -rwxr-xr-x root/root"
  echo "./usr/share/man/man1/quorvel-cli.1.gz -rw-r--r-- root/root"
  echo "./usr/share/man/man8/quorveld.8.gz -rw-r--r-- root/root"
} >"$SCRATCH/expected"
diff -u "$SCRATCH/expected" "$SCRATCH/actual" >&2 || fail "the package's files differ from the expected ones (- expected, + packaged)"

# --- Unpacked into a throwaway root: the unit names the packaged daemon,
# and the packaged (stripped) programs run. ---
root=$SCRATCH/root
dpkg -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/quorveld.service
expect_line "$unit" "ExecStart=/usr/sbin/quorveld"
expect_line "$unit" "EnvironmentFile=-/etc/default/quorveld"
[ -x "$root/usr/sbin/quorveld" ] || fail "ExecStart's /usr/sbin/quorveld is not in the package"
if LC_ALL=C ldd "$root/usr/sbin/quorveld" "$root/usr/bin/quorvel-cli" | grep 'not found'; then
  fail "the packaged programs need libraries that are not there"
fi

status=0
"$root/usr/bin/quorvel-cli" >/dev/null 2>"$SCRATCH/cli.err" || status=$?
[ "$status" -eq 2 ] && grep -q '^usage: quorvel-cli' "$SCRATCH/cli.err" \
  || fail "packaged quorvel-cli without arguments: exit $status, $(cat "$SCRATCH/cli.err")"

# Without CONTROL_URL the daemon stops before touching anything, which makes
# it safe to run here.
status=0
(cd "$SCRATCH" && env -u CONTROL_URL STATE_DIR="$SCRATCH/state" SOCKET_PATH="$SCRATCH/sock" \
  timeout 10 "$root/usr/sbin/quorveld" >/dev/null 2>"$SCRATCH/daemon.err") || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] && grep -q CONTROL_URL "$SCRATCH/daemon.err" \
  || fail "packaged quorveld without CONTROL_URL: exit $status, $(cat "$SCRATCH/daemon.err")"
[ ! -e "$SCRATCH/state" ] || fail "quorveld without CONTROL_URL created its state directory"

echo "debian package: ok ($(basename "$deb"), $(stat -c %s "$deb") bytes)"
