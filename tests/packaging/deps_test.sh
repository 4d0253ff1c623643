#!/usr/bin/env bash
# Runs scripts/deps on a list of its own beside a copy of the script: which
# packages each use counts, what counts as missing (a package dpkg has never
# seen, one dpkg has installed but TDX_DEPS_MISSING names), and what it does
# then: the commands it would run as root (--dry-run), the one apt-get line
# for anyone else, nothing when nothing is missing. Installs nothing.
#
# usage: deps_test.sh SCRIPTS_DEPS
set -u
deps=${1:?usage: deps_test.sh SCRIPTS_DEPS}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp "$deps" "$scratch/deps"
# dpkg is installed wherever this runs; the other two names exist nowhere.
cat >"$scratch/packages.txt" <<'LIST'
# comment, then a blank line

dpkg                          demo
tdx-evidence-none-a           test
tdx-evidence-none-b           ci
LIST

failed=0
# expect NAME WANT_STATUS WANT_OUTPUT COMMAND...: standard output and error together.
expect() {
  local name=$1 status=$2 want=$3 got code
  shift 3
  got=$("$@" 2>&1)
  code=$?
  if [ "$code" = "$status" ] && [ "$got" = "$want" ]; then
    printf 'ok    %s\n' "$name"
  else
    printf 'FAIL  %s\n      want %s: %s\n      got  %s: %s\n' "$name" "$status" "$want" "$code" "$got"
    failed=$((failed + 1))
  fi
}
as_root() { [ "$(id -u)" -eq 0 ]; }
install_line() { printf 'apt-get install -y --no-install-recommends %s' "$*"; }

if as_root; then
  expect "demo: nothing missing" 0 "" "$scratch/deps" --dry-run demo
  expect "test: the demo packages and its own" 0 "apt-get update
$(install_line tdx-evidence-none-a)" "$scratch/deps" --dry-run test
  expect "ci: every package of the list" 0 "apt-get update
$(install_line tdx-evidence-none-a tdx-evidence-none-b)" "$scratch/deps" --dry-run ci
  expect "TDX_DEPS_MISSING counts an installed package as missing" 0 "apt-get update
$(install_line dpkg)" env TDX_DEPS_MISSING="dpkg" "$scratch/deps" --dry-run demo
  # Not root: the line to run, status 1, whatever --dry-run says.
  if command -v setpriv >/dev/null; then
    expect "not root: the one apt-get line, status 1" 1 "scripts/deps: missing Debian packages; as root, run:
  apt-get update && $(install_line tdx-evidence-none-a)" \
      setpriv --reuid=65534 --regid=65534 --clear-groups "$scratch/deps" --dry-run test
  fi
else
  expect "demo: nothing missing" 0 "" "$scratch/deps" demo
  expect "not root: the one apt-get line, status 1" 1 "scripts/deps: missing Debian packages; as root, run:
  apt-get update && $(install_line tdx-evidence-none-a)" "$scratch/deps" test
fi
usage="usage: scripts/deps [--dry-run] demo|test|ci"
expect "no use named" 2 "$usage" "$scratch/deps"
expect "an unknown use" 2 "$usage" "$scratch/deps" --dry-run all

if [ "$failed" -gt 0 ]; then
  echo "$failed case(s) failed"
  exit 1
fi
