# Helpers shared by the benchmark parts (sourced by bench/run, after
# script/lib.sh).

# Seconds (with fractions) that a command takes; its output is discarded.
seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# bench_big_file: the 512 MiB file of random bytes that several parts
# measure, made once in the bench data folder (its path in $big) and read
# into the page cache, where every round then finds it.
bench_big_file() {
  big=$BENCH_DATA/bench-512m.bin
  [ "$(stat -c %s "$big" 2>/dev/null)" = 536870912 ] || head -c 536870912 /dev/urandom >"$big"
  cat "$big" >/dev/null
}

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# report NAME OURS REFERENCE REFERENCE_NAME GOAL
# Prints one result line: our median, the reference's, and the ratio
# ours/reference against the goal (ratio <= goal, or >= for "min:" goals).
report() {
  local name=$1 ours=$2 reference=$3 reference_name=$4 goal=$5
  local ratio verdict
  ratio=$(echo "$ours / $reference" | bc -l)
  case $goal in
    min:*) verdict=$(echo "$ratio >= ${goal#min:}" | bc -l) ;;
    *) verdict=$(echo "$ratio <= $goal" | bc -l) ;;
  esac
  [ "$verdict" = 1 ] && verdict=met || verdict=MISSED
  printf '%-10s ours %8.3f s   %-22s %8.3f s   ratio %6.3f   goal %-8s %s\n' \
    "$name" "$ours" "$reference_name" "$reference" "$ratio" "$goal" "$verdict"
}
