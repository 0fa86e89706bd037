# Shared by the packaging checks in tests/scripts: arguments, a scratch
# folder removed on exit, and failing with a message that says what is wrong.
# Usage: source "$(dirname "$0")/lib/common.bash" "$@"

set -euo pipefail

SOURCE_DIR=$(cd "${1:?source directory}" && pwd)
BINARY_DIR=$(cd "${2:?binary directory}" && pwd)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-$(basename "$0" .sh).XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The version in the top-level project() call.
project_version() {
  sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt"
}

# The value of a cache entry of the build tree, e.g. QUORVEL_INSTALL_STANDINS.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$BINARY_DIR/CMakeCache.txt"
}

is_on() {
  case "${1^^}" in ON|1|YES|TRUE|Y) return 0 ;; *) return 1 ;; esac
}

require_programs_built() {
  local program
  for program in quorveld quorvel-cli; do
    [ -x "$BINARY_DIR/$program" ] || fail "$BINARY_DIR/$program is not built (build the quorveld and quorvel-cli targets first)"
  done
}

# Octal mode of a file, e.g. 644.
mode_of() {
  stat -c %a "$1"
}

# Fails unless the file exists with the given mode.
expect_file() {
  local path=$1 mode=$2
  [ -f "$path" ] || fail "missing: $path"
  [ "$(mode_of "$path")" = "$mode" ] || fail "$path has mode $(mode_of "$path"), expected $mode"
}

# Fails unless the text (a file) has a line that is exactly $2.
expect_line() {
  grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"
}
