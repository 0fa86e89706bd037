# Shared by the tool fakes in this folder: escaping and the run record.
# Sourced, not run.

# One record field: backslash, line feed, tab, carriage return and blank are
# written as \\ \n \t \r \s, so that a record stays on one line.
fake_escape() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  s=${s// /\\s}
  printf '%s' "$s"
}

# fake_record PROGRAM STDIN_WAS_READ STDIN ARGS...
# Appends one line to $QUORVEL_FAKE_LOG (nothing when it is unset).
fake_record() {
  local program=$1 read_input=$2 input=$3
  shift 3
  [ -n "${QUORVEL_FAKE_LOG:-}" ] || return 0
  local line arg
  line=$(fake_escape "$program")
  for arg in "$@"; do line+=" $(fake_escape "$arg")"; done
  if [ "$read_input" = yes ]; then line+=$'\t'"stdin=$(fake_escape "$input")"; fi
  if [ -n "${WG_QUICK_USERSPACE_IMPLEMENTATION+set}" ]; then
    line+=$'\t'"WG_QUICK_USERSPACE_IMPLEMENTATION=$(fake_escape "$WG_QUICK_USERSPACE_IMPLEMENTATION")"
  fi
  # One write of a short line with O_APPEND: concurrent runs do not interleave.
  printf '%s\n' "$line" >> "$QUORVEL_FAKE_LOG"
}

# All of standard input, trailing line feeds included.
fake_read_all_input() {
  local input
  input=$(cat; printf x)
  printf '%s' "${input%x}"
}
