#!/usr/bin/env bash
# Drives the bash completion of tdx-evidence as bash would: sources the file,
# sets COMP_WORDS and COMP_CWORD for a command line, calls the completion
# function and compares COMPREPLY (sorted) with what is expected.
#
# usage: completion_test.sh COMPLETION_FILE
set -u

# shellcheck source=/dev/null
source "${1:?usage: completion_test.sh COMPLETION_FILE}" || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/quotes"
touch "$scratch/quote.bin" "$scratch/out.json" "$scratch/ccel.bin"
cd "$scratch" || exit 1

passed=0
failed=0

# expect "WORD|WORD|...|" "CANDIDATE CANDIDATE ...": the words of the command
# line separated by "|", the last one being the word under the cursor (empty
# when the cursor follows a blank). Words are given as bash splits them, so
# "--output=x" is "--output|=|x".
expect() {
  local line=$1 want=$2 got
  IFS='|' read -r -a COMP_WORDS <<<"$line"
  [[ $line == *"|" ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tdx_evidence tdx-evidence "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  if [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL  [%s]\n      want: %s\n      got:  %s\n' "$line" "$want" "$got"
  fi
}

# The subcommand.
expect "tdx-evidence|" "attest parse-quote"
expect "tdx-evidence|a" "attest"
expect "tdx-evidence|p" "parse-quote"
expect "tdx-evidence|x" ""
expect "tdx-evidence|--" ""

# Each subcommand's own options.
expect "tdx-evidence|attest|" "--ccel-event-log --output --report-data"
expect "tdx-evidence|attest|--" "--ccel-event-log --output --report-data"
expect "tdx-evidence|attest|--o" "--output"
expect "tdx-evidence|attest|--q" ""
expect "tdx-evidence|parse-quote|" "--output --quote-file"
expect "tdx-evidence|parse-quote|--" "--output --quote-file"
expect "tdx-evidence|parse-quote|--r" ""
expect "tdx-evidence|Attest|" ""

# File names for the path options, in both spellings and after "=".
expect "tdx-evidence|attest|--output|" "ccel.bin out.json quote.bin quotes"
expect "tdx-evidence|attest|--ccel-event-log|c" "ccel.bin"
expect "tdx-evidence|attest|-ccel-event-log|c" "ccel.bin"
expect "tdx-evidence|parse-quote|--quote-file|q" "quote.bin quotes"
expect "tdx-evidence|parse-quote|--quote-file|=|" "ccel.bin out.json quote.bin quotes"
expect "tdx-evidence|parse-quote|--quote-file|=|o" "out.json"
expect "tdx-evidence|parse-quote|--quote-file=o" "--quote-file=out.json"
expect "tdx-evidence|parse-quote|--output|quotes/" ""

# Nothing to offer for hexadecimal report data.
expect "tdx-evidence|attest|--report-data|" ""
expect "tdx-evidence|attest|--report-data|=|" ""

# After an option and its value come the options again, however the value was
# given; a value is taken even when it looks like an option.
expect "tdx-evidence|attest|--output|out.json|--r" "--report-data"
expect "tdx-evidence|attest|--output|=|out.json|--r" "--report-data"
expect "tdx-evidence|attest|--output=out.json|--r" "--report-data"
expect "tdx-evidence|attest|--report-data|--output|--c" "--ccel-event-log"
expect "tdx-evidence|attest|--report-data|--output|" "--ccel-event-log --output --report-data"

# Parsing ends at "--" and at the first argument that is not an option: the
# tool ignores the rest, so nothing is offered.
expect "tdx-evidence|attest|--|" ""
expect "tdx-evidence|attest|--|--o" ""
expect "tdx-evidence|attest|00|--o" ""
expect "tdx-evidence|parse-quote|--output|out.json|extra|--q" ""

# The function is registered for the command.
if [[ $(complete -p tdx-evidence 2>/dev/null) == "complete -F _tdx_evidence tdx-evidence" ]]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL  complete -p tdx-evidence: $(complete -p tdx-evidence 2>&1)"
fi

echo "completion: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
