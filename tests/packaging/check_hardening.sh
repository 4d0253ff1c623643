#!/usr/bin/env bash
# Checks the hardening of a built tdx-evidence executable with readelf.
#
# usage: check_hardening.sh [--static] BINARY
#        check_hardening.sh --skip REASON      (exits 77: skipped)
#
# Dynamically linked (the release build):
#   PIE             ELF type DYN and DT_FLAGS_1 with PIE
#   full RELRO      a GNU_RELRO segment and BIND_NOW
#   stack protector __stack_chk_fail imported
#   FORTIFY         a fortified libc entry imported (__*_chk, or __open_2 and
#                   its kin, which _FORTIFY_SOURCE puts in place of open)
#   CET             .note.gnu.property with IBT and SHSTK; see below
#   NX stack        GNU_STACK RW, not RWE
# Fully static (--static): no interpreter and no shared libraries, RELRO, the
# stack protector linked in, NX stack, CET as below.
#
# The linker keeps the IBT and SHSTK marks only when every object it links has
# them. Where the C library's own start-up files lack them (Debian 12's glibc
# is built without CET), no executable linked with them can carry the marks;
# the check then confirms instead that the project's code was compiled for
# CET: main begins with endbr64.
set -uo pipefail

if [ "${1:-}" = "--skip" ]; then
  echo "skipped: ${2:-}"
  exit 77
fi
static=0
if [ "${1:-}" = "--static" ]; then
  static=1
  shift
fi
binary=${1:?usage: check_hardening.sh [--static] BINARY}

failures=0
pass() { printf 'ok    %s\n' "$1"; }
fail() {
  printf 'FAIL  %s\n' "$1"
  failures=$((failures + 1))
}
check() { # check NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then pass "$name"; else fail "$name"; fi
}

header=$(readelf -hW "$binary") || { echo "not an ELF file: $binary"; exit 1; }
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary" 2>/dev/null)
notes=$(readelf -nW "$binary")
symbols=$(readelf -sW "$binary" 2>/dev/null)
dynsyms=$(readelf --dyn-syms -W "$binary" 2>/dev/null)

has() { grep -Eq -- "$2" <<<"$1"; }
lacks() { ! grep -Eq -- "$2" <<<"$1"; }

if [ "$static" = 1 ]; then
  check "static: ELF type EXEC" has "$header" 'Type:[[:space:]]+EXEC'
  check "static: no program interpreter" lacks "$segments" '[[:space:]]INTERP[[:space:]]'
  check "static: no shared libraries" lacks "$dynamic" '\(NEEDED\)'
  # Nothing is bound at run time without a dynamic section, so BIND_NOW has
  # no meaning here; the C library protects the GNU_RELRO range at start-up.
  check "RELRO: GNU_RELRO segment" has "$segments" '[[:space:]]GNU_RELRO[[:space:]]'
  check "stack protector: __stack_chk_fail linked in" has "$symbols" '[[:space:]]__stack_chk_fail$'
else
  check "PIE: ELF type DYN" has "$header" 'Type:[[:space:]]+DYN'
  check "PIE: DT_FLAGS_1 has PIE" has "$dynamic" 'FLAGS_1\).*[[:space:]]PIE'
  check "RELRO: GNU_RELRO segment" has "$segments" '[[:space:]]GNU_RELRO[[:space:]]'
  check "RELRO: BIND_NOW" has "$dynamic" 'BIND_NOW|FLAGS_1\).*[[:space:]]NOW'
  check "stack protector: __stack_chk_fail imported" has "$dynsyms" 'UND[[:space:]]+__stack_chk_fail@'
  check "FORTIFY: a fortified libc entry imported" has "$dynsyms" 'UND[[:space:]]+__([a-z0-9_]+_chk|open(at)?(64)?_2)@'
fi

stack=$(grep -E '[[:space:]]GNU_STACK[[:space:]]' <<<"$segments")
check "NX stack: GNU_STACK present" test -n "$stack"
# The flags, then the alignment: 0x10 from GNU ld, 0 from lld.
check "NX stack: GNU_STACK RW, not executable" has "$stack" '[[:space:]]RW[[:space:]]+(0x[[:xdigit:]]+|0)$'

if has "$notes" 'x86 feature:.*IBT' && has "$notes" 'x86 feature:.*SHSTK'; then
  pass "CET: .note.gnu.property has IBT and SHSTK"
else
  startfile=$(${CXX:-c++} -print-file-name=Scrt1.o 2>/dev/null)
  [ "$static" = 1 ] && startfile=$(${CXX:-c++} -print-file-name=crt1.o 2>/dev/null)
  if [ -f "$startfile" ] && ! readelf -nW "$startfile" | grep -Eq 'x86 feature:.*IBT.*SHSTK|x86 feature:.*SHSTK.*IBT'; then
    printf 'note  CET: %s has no IBT/SHSTK marks, so no executable linked with it can carry them\n' "$startfile"
    # main's address and the first four bytes there: f3 0f 1e fa is endbr64.
    main=$(awk '$4 == "FUNC" && $8 == "main" { print $2; exit }' <<<"$symbols")
    if [ -z "$main" ]; then
      fail "CET: main not found to look for endbr64 (stripped binary?)"
    else
      first=$(objdump -d --start-address=0x"$main" --stop-address=$((0x$main + 4)) "$binary" |
        awk '/^ *[0-9a-f]+:/ { print $2, $3, $4, $5; exit }')
      check "CET: main begins with endbr64 (code built with -fcf-protection)" test "$first" = "f3 0f 1e fa"
    fi
  else
    fail "CET: .note.gnu.property has IBT and SHSTK"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures hardening check(s) failed for $binary"
  exit 1
fi
echo "every hardening check passed for $binary"
