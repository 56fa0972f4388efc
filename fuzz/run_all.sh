#!/usr/bin/env bash
# Measured runs of the fuzz targets: each target runs once for a fixed time
# (one job, nice 19, a fresh scratch corpus first and the seed corpus second,
# the dictionary where there is one), a few at once, and the script prints a
# Markdown table of the figures (the last "cov:"/"ft:" line and
# stat::average_exec_per_sec of each log, and the executions per second of
# CPU time the fuzzer got: on a loaded machine a nice-19 fuzzer gets a small
# share of a core, so exec/s says more about the load than the target).
#
#   fuzz/run_all.sh [-b build/fuzz] [-o /tmp/fuzzrun] [-t 300] [-j 4] [-r] [target...]
#
# -r only prints the table again from the logs of an earlier run.
# Without targets it runs every fuzz/<name>_fuzz.cpp that has a built
# program. Logs, scratch corpora and crash inputs stay under the output
# folder (<out>/<name>.log, <out>/<name>/, <out>/<name>-crash-...);
# the table is also written to <out>/table.md.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build/fuzz
out=/tmp/fuzzrun
seconds=300
parallel=4
report_only=0
while getopts b:o:t:j:r opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    o) out=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    r) report_only=1 ;;
    *) echo "usage: $0 [-b build] [-o out] [-t seconds] [-j parallel] [-r] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
mkdir -p "$out"
out=$(cd "$out" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$src"/fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    [ -x "$build/fuzz/${name}_fuzz" ] && targets+=("$name")
  done
fi

# One run: called by xargs with the target's name.
run_one() {
  local name=$1 prog="$build/fuzz/${1}_fuzz" log="$out/$1.log"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$name-")
  [ -f "$src/fuzz/dict/$name.dict" ] && args+=(-dict="$src/fuzz/dict/$name.dict")
  rm -rf "${out:?}/$name" && mkdir -p "$out/$name"
  echo "# start $(date +%s) $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)" > "$log"
  local TIMEFORMAT='%U %S'
  { time nice -n 19 "$prog" "${args[@]}" "$out/$name" "$src/fuzz/corpus/$name" >> "$log" 2>&1 || true; } 2> "$out/$name.cpu"
  echo "# end $(date +%s) $(date -u +%FT%TZ) load: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$log"
  echo "$name done" >&2
}
export -f run_one
export src build out seconds

if [ "$report_only" = 0 ]; then
  printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
fi

# The table: target, run time, exec/s, edges, features, what the run stopped on.
{
  echo "| target | run (s) | exec/s | exec/CPU s | edges (cov) | features | note |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | --- |"
  for name in "${targets[@]}"; do
    log="$out/$name.log"
    last=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
    cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
    ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
    eps=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -1)
    secs=$(( $(sed -nE 's/^# end ([0-9]+).*/\1/p' "$log") - $(sed -nE 's/^# start ([0-9]+).*/\1/p' "$log") ))
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -1)
    cpu=$(awk '{print $1 + $2}' "$out/$name.cpu" 2>/dev/null || true)
    percpu=$(awk -v r="${runs:-0}" -v c="${cpu:-0}" 'BEGIN { if (c > 0 && r > 0) printf "%d", r / c; else print "-" }')
    note=""
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
      note="found: $(grep -m1 -oE '(ERROR: [A-Za-z]+: [a-z-]+[a-z ]*|runtime error: .{0,60})' "$log" || echo fault)"
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "${secs:--}" "${eps:--}" "$percpu" \
      "${cov:--}" "${ft:--}" "$note"
  done
} | tee "$out/table.md"
