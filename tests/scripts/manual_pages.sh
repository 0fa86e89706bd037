# The manual pages render without a single warning, carry the project's
# version, and keep up with the programs: every environment variable the
# daemon or the client reads is documented, and so is every form of the
# client's usage line.
source "$(dirname "$0")/lib/common.bash" "$@"

pages=("$SOURCE_DIR/man/quorveld.8" "$SOURCE_DIR/man/quorvel-cli.1")
version=$(project_version)
[ -n "$version" ] || fail "no version found in CMakeLists.txt"

for page in "${pages[@]}"; do
  name=$(basename "$page")
  # groff's own check with all warnings on, then the page as man shows it.
  groff -ww -z -man "$page" 2>"$SCRATCH/groff.err" || fail "groff failed on $name"
  [ -s "$SCRATCH/groff.err" ] && { cat "$SCRATCH/groff.err" >&2; fail "groff warns about $name"; }
  MANWIDTH=80 man --warnings -l -E UTF-8 "$page" >"$SCRATCH/$name.txt" 2>"$SCRATCH/man.err" \
    || { cat "$SCRATCH/man.err" >&2; fail "man failed on $name"; }
  [ -s "$SCRATCH/man.err" ] && { cat "$SCRATCH/man.err" >&2; fail "man warns about $name"; }
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$SCRATCH/$name.txt" || fail "$name has no $section section"
  done
  grep -q "^\.TH .* \"quorvel $version\"" "$page" || fail "$name does not name version $version in its .TH line"
done

# Names of the variables a program's own code reads: the literal first
# argument of getenv() or of a helper named like one (text_variable_or(...),
# env_or_empty(...)), or a constant named for a variable (kFilterVariable).
variables_read_by() {
  { grep -rhoE --include='*.cpp' --include='*.hpp' \
      '([A-Za-z_]*(getenv|_variable|env_)[A-Za-z_]*\(|[A-Za-z_]*Variable[A-Za-z_]* = )"[A-Z][A-Z0-9_]*"' \
      "$@" || true; } \
    | sed -E 's/^.*"([^"]*)"$/\1/' | LC_ALL=C sort -u
}
# groff escapes hyphens and underscores are literal: compare against the
# rendered text, where an escaped name reads as typed.
documented_in() {  # rendered page, variable
  grep -qw -- "$2" "$1"
}
daemon_variables=$(variables_read_by "$SOURCE_DIR/src")
client_variables=$(variables_read_by "$SOURCE_DIR/cli")
[ -n "$daemon_variables" ] || fail "found no getenv() in src/: has the layout changed?"
for variable in $daemon_variables; do
  documented_in "$SCRATCH/quorveld.8.txt" "$variable" || fail "quorveld.8 does not document $variable, which the daemon reads"
done
for variable in $client_variables; do
  documented_in "$SCRATCH/quorvel-cli.1.txt" "$variable" || fail "quorvel-cli.1 does not document $variable, which the client reads"
done

# The client's usage line, e.g. "usage: quorvel-cli <status|login USER PASS|...>":
# each form's command word has a synopsis line of its own.
if [ -x "$BINARY_DIR/quorvel-cli" ]; then
  status=0
  "$BINARY_DIR/quorvel-cli" >/dev/null 2>"$SCRATCH/usage" || status=$?
  [ "$status" -eq 2 ] || fail "quorvel-cli without arguments exited with $status, not 2"
  forms=$(sed -n 's/^usage: quorvel-cli <\(.*\)>$/\1/p' "$SCRATCH/usage")
  [ -n "$forms" ] || fail "unexpected usage message: $(cat "$SCRATCH/usage")"
  synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' "$SCRATCH/quorvel-cli.1.txt")
  IFS='|' read -ra form_list <<<"$forms"
  for form in "${form_list[@]}"; do
    command_word=${form%% *}
    grep -qE "^ +quorvel-cli $command_word( |$)" <<<"$synopsis" \
      || fail "quorvel-cli.1's synopsis lacks the form '$form' of the usage message"
  done
else
  fail "$BINARY_DIR/quorvel-cli is not built (build the quorvel-cli target first)"
fi

echo "manual pages: ok"
