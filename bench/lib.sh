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

# bench_launcher_round STAMP FOLDER COMMAND...: seconds from just before
# COMMAND starts to the time (milliseconds since the epoch) it notes in
# STAMP; nothing when COMMAND failed or noted nothing. It runs in the
# launcher's build folder, where the icon file lies as beside a player's
# copy, for 60 s at most. Output goes to FOLDER/out and FOLDER/err.
bench_launcher_round() {
  local stamp=$1 folder=$2 start status=0
  shift 2
  rm -f "$stamp"
  start=$EPOCHREALTIME
  (cd "$BENCH_BUILD/MorvLauncher" && exec timeout 60 "$@") >"$folder/out" 2>"$folder/err" || status=$?
  [ "$status" = 0 ] && [ -s "$stamp" ] || return 0
  echo "$(cat "$stamp") / 1000 - $start" | bc -l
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

# The newest JDK below /usr/lib/jvm by its release file's JAVA_VERSION, or
# MORV_BENCH_JDK when set; nothing when there is none.
bench_newest_jdk() {
  if [ -n "${MORV_BENCH_JDK:-}" ]; then
    echo "$MORV_BENCH_JDK"
    return
  fi
  for release in /usr/lib/jvm/*/release; do
    [ -x "${release%/release}/bin/java" ] || continue
    version=$(sed -n 's/^JAVA_VERSION="\(.*\)"$/\1/p' "$release")
    [ -n "$version" ] && printf '%s %s\n' "$version" "$(readlink -f "${release%/release}")"
  done | sort -V -k1,1 | tail -n 1 | cut -d' ' -f2
}

# bench_jdk_zip JDK SCRATCH: the JDK as an update server would publish it, a
# zip whose top folder is "runtime" (made once per JDK, kept in the build
# folder); prints its path.
bench_jdk_zip() {
  local jdk=$1 scratch=$2
  local zip=$BENCH_BUILD/bench/jdk-runtime-$(basename "$jdk").zip
  if [ ! -s "$zip" ]; then
    rm -rf "$scratch/jdk-zip" && mkdir -p "$scratch/jdk-zip"
    ln -s "$jdk" "$scratch/jdk-zip/runtime"
    (cd "$scratch/jdk-zip" && zip -qr -1 "$zip.part" runtime) && mv "$zip.part" "$zip"
  fi
  echo "$zip"
}
