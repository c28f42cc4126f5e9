#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, address and undefined
# behaviour checks, a build folder of its own) and runs each of them.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# The default is 60 seconds for every target; several targets run at once
# (QUILLPOST_FUZZ_JOBS, default: the number of cores). What a run learns is
# kept in $build/corpus for the next run. A finding (a crash, a sanitizer
# report, a broken promise, an input slower than 20 s) fails the run; its
# input is left in $build/findings/<target>/ and is replayed with
#   $build/bin/fuzz_<target> <file>
# Keep it, once the fault is mended, in tests/fuzz/findings/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLPOST_FUZZ_BUILD:-$here/build-fuzz}
seconds=${1:-60}
shift || true
jobs=${QUILLPOST_FUZZ_JOBS:-$(nproc)}
all=(readmail address_date diary diary_append xml reg web_html web_page http_date auth_results web_reply
  month_index)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

dict_for() {
  case "$1" in
    readmail | address_date | http_date) echo "$here/fuzz/dict/mime.dict" ;;
    diary | diary_append | xml | web_html | web_page | web_reply | month_index)
      echo "$here/fuzz/dict/xml.dict"
      ;;
    reg) echo "$here/fuzz/dict/reg.dict" ;;
    auth_results) echo "$here/fuzz/dict/auth_results.dict" ;;
  esac
}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLPOST_FUZZ=ON -DBUILD_TESTING=OFF \
  >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

# The checks write their files into a scratch folder: memory when there is some.
scratch=$build/scratch
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm/quillpost-fuzz-$$
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
# Leaks in the libraries' one-time set-up are not findings; every other
# sanitizer report is. Reports name the source lines.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  local corpus=$build/corpus/$t findings=$build/findings/$t log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local seeds=("$here/fuzz/corpus/$t")
  [ -d "$here/tests/fuzz/findings/$t" ] && seeds+=("$here/tests/fuzz/findings/$t")
  # The mails of the component's own tests and of the demo seed the mail target too; the
  # demo's phone photo mail (2 MB) stays out, or it alone would make libFuzzer try inputs of 1 MB.
  if [ "$t" = readmail ]; then
    mkdir -p "$scratch/demo-mails"
    find "$here/dist/demo/mails" -name '*.eml' -size -100k -exec cp {} "$scratch/demo-mails/" \;
    seeds+=("$here/tests/components/basp21/fixtures" "$scratch/demo-mails")
  fi
  if "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -dict="$(dict_for "$t")" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz_$t: no finding in ${seconds}s ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs)"
  else
    echo "fuzz_$t: FINDING, see $log and $findings/" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|'"$t"': |.*runtime error)' "$log" | head -5 >&2 || true
    return 1
  fi
}

failed=0
running=0
for t in "${targets[@]}"; do
  [ -x "$build/bin/fuzz_$t" ] || { echo "no fuzz target $t (known: ${all[*]})" >&2; exit 2; }
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
