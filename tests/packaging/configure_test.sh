#!/usr/bin/env bash
# Configures the project in scratch folders with one dependency hidden at a
# time, as on a machine that lacks its Debian package: a product that is on
# fails the configuration naming the package, and the same configuration
# with that product's option off succeeds without it. Every configuration is
# a product build (no tests), which defines no helper of the tests, but for
# those of what the tests and the benchmarks need. Builds nothing.
#
# usage: configure_test.sh CMAKE SOURCE_DIR CXX
set -u
cmake=${1:?usage: configure_test.sh CMAKE SOURCE_DIR CXX}
source_dir=${2:?usage: configure_test.sh CMAKE SOURCE_DIR CXX}
cxx=${3:?usage: configure_test.sh CMAKE SOURCE_DIR CXX}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# pkg-config looking only here finds no libfuse3.
mkdir "$scratch/no-pc"
# A machine without the command openssl: the folders that hold it are
# ignored by CMake's searches, and everything else in them is found here,
# first on PATH.
mkdir "$scratch/no-openssl"
ignored=""
for dir in $(printf '%s' "$PATH" | tr ':' ' ') /bin /sbin /usr/bin /usr/sbin /usr/local/bin /usr/local/sbin; do
  [ -e "$dir/openssl" ] || continue
  ignored="$ignored;$dir"
  for file in "$dir"/*; do
    [ "${file##*/}" = openssl ] || [ -e "$scratch/no-openssl/${file##*/}" ] || ln -s "$file" "$scratch/no-openssl/"
  done
done
no_openssl=(PATH="$scratch/no-openssl:$PATH" -- "-DCMAKE_IGNORE_PATH=${ignored#;}")

failed=0
count=0
# configure NAME WANT_STATUS WANT_TEXT TARGETS_WANTED TARGETS_UNWANTED [ENV=VALUE...] -- [CMAKE ARGS...]
# WANT_TEXT must appear in the output (empty: anything); the targets, given
# as space-separated names, must or must not be defined.
configure() {
  local name=$1 status=$2 want=$3 wanted=$4 unwanted=$5
  shift 5
  local envs=()
  while [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  count=$((count + 1))
  local dir="$scratch/build-$count" got code problem=""
  got=$(env "${envs[@]}" "$cmake" -S "$source_dir" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DTDX_EVIDENCE_TESTS=OFF "$@" 2>&1)
  code=$?
  # CMake breaks long messages over lines: compare the words alone.
  local flat
  flat=$(printf '%s' "$got" | tr -s ' \n' '  ')
  if [ "$code" != "$status" ]; then
    problem="exit status $code, want $status"
  elif [ -n "$want" ] && [[ "$flat" != *"$want"* ]]; then
    problem="no \"$want\" in the output"
  elif [ "$status" = 0 ]; then
    local targets
    targets=" $(ninja -C "$dir" -t targets all 2>/dev/null | sed -n 's/^\([^:/]*\): .*/\1/p' | tr '\n' ' ') "
    for t in $wanted; do
      [[ "$targets" == *" $t "* ]] || problem="$problem no target $t;"
    done
    for t in $unwanted; do
      [[ "$targets" != *" $t "* ]] || problem="$problem a target $t;"
    done
  fi
  if [ -z "$problem" ]; then
    printf 'ok    %s\n' "$name"
  else
    printf 'FAIL  %s: %s\n%s\n' "$name" "$problem" "$got"
    failed=$((failed + 1))
  fi
}

helpers="tdx_testing tdx_quote_encoder make_sample_quote make_sample_ccel"
ssl="the register replay needs OpenSSL's libcrypto: install the Debian package libssl-dev, or configure with \
-DTDX_EVIDENCE_REPLAY=OFF to build without it"
json_verify="the quote verification needs nlohmann-json: install the Debian package nlohmann-json3-dev, or \
configure with -DTDX_EVIDENCE_VERIFY=OFF to build without it"
tests="the test suite needs"
tests_off="or configure with -DTDX_EVIDENCE_TESTS=OFF to build without it"
fuse="tdx-emulated-td needs libfuse3: install the Debian package libfuse3-dev, or configure with \
-DTDX_EVIDENCE_EMULATOR=OFF to build without it"

configure "every product, nothing hidden" 0 "" \
  "tdx-evidence tdx-evidence-check tdx-evidence-measure tdx-emulated-td tdx_replay tdx_verify" "$helpers" --
configure "without nlohmann-json3-dev the verification, which the companion needs, fails the configuration" 1 \
  "$json_verify" "" "" -- -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
configure "without nlohmann-json3-dev and with the companion on, the verification off" 1 \
  "tdx-evidence-check needs the quote verification" "" "" -- -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DTDX_EVIDENCE_VERIFY=OFF -DTDX_EVIDENCE_MEASURE=OFF
configure "without nlohmann-json3-dev and with the companion off the verification fails the configuration" 1 \
  "$json_verify" "" "" -- -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DTDX_EVIDENCE_CHECK=OFF
configure "without nlohmann-json3-dev and with the companion and the verification off" 0 "" \
  "tdx-evidence tdx-emulated-td" "tdx-evidence-check tdx_verify $helpers" -- \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DTDX_EVIDENCE_CHECK=OFF -DTDX_EVIDENCE_VERIFY=OFF \
  -DTDX_EVIDENCE_MEASURE=OFF
configure "without nlohmann-json3-dev and with the measurement writer on, the companion and the verification off" 1 \
  "tdx-evidence-measure needs nlohmann-json: install the Debian package nlohmann-json3-dev, or configure with \
-DTDX_EVIDENCE_MEASURE=OFF to build without it" "" "" -- -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DTDX_EVIDENCE_CHECK=OFF -DTDX_EVIDENCE_VERIFY=OFF
curl="tdx-evidence-check needs libcurl: install the Debian package libcurl4-openssl-dev, or configure with \
-DTDX_EVIDENCE_CHECK=OFF to build without it"
configure "without libcurl4-openssl-dev the companion fails the configuration" 1 "$curl" "" "" -- \
  -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
configure "without libcurl4-openssl-dev and with the companion off" 0 "" "tdx-evidence tdx_verify" \
  "tdx-evidence-check tdx_collateral" -- -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON -DTDX_EVIDENCE_CHECK=OFF
configure "without libssl-dev the replay fails the configuration" 1 "$ssl" "" "" -- \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
configure "without libssl-dev and with the replay, the companion and the emulator off" 0 "" "tdx-evidence" \
  "tdx_replay tdx_verify tdx-evidence-check tdx-emulated-td $helpers" -- -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
  -DTDX_EVIDENCE_REPLAY=OFF -DTDX_EVIDENCE_VERIFY=OFF -DTDX_EVIDENCE_CHECK=OFF -DTDX_EVIDENCE_EMULATOR=OFF \
  -DTDX_EVIDENCE_MEASURE=OFF
configure "without libfuse3-dev the emulator asked for fails the configuration" 1 "$fuse" "" "" \
  PKG_CONFIG_LIBDIR="$scratch/no-pc" PKG_CONFIG_PATH= -- -DTDX_EVIDENCE_EMULATOR=ON
configure "without libfuse3-dev the emulator is off by default" 0 "libfuse3 not found (install libfuse3-dev)" \
  "tdx-evidence tdx-evidence-check" "tdx-emulated-td $helpers" PKG_CONFIG_LIBDIR="$scratch/no-pc" PKG_CONFIG_PATH= --
configure "without libgtest-dev the tests fail the configuration" 1 \
  "$tests GoogleTest: install the Debian package libgtest-dev, $tests_off" "" "" -- \
  -DTDX_EVIDENCE_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
configure "without the command openssl the tests fail the configuration" 1 \
  "$tests the command openssl: install the Debian package openssl, $tests_off" "" "" "${no_openssl[@]}" \
  -DTDX_EVIDENCE_TESTS=ON
configure "without the command openssl and with the tests off" 0 "" \
  "tdx-evidence tdx-evidence-check tdx-emulated-td tdx_replay tdx_verify" "$helpers" "${no_openssl[@]}"
configure "without libbenchmark-dev the benchmarks fail the configuration" 1 \
  "the benchmark suite needs Google Benchmark: install the Debian package libbenchmark-dev, or configure with \
-DTDX_EVIDENCE_BENCH=OFF to build without it" "" "" -- -DTDX_EVIDENCE_BENCH=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON

if [ "$failed" -gt 0 ]; then
  echo "$failed case(s) failed"
  exit 1
fi
