# Part of bench/run: a warm start. With the runtime and the client jar in
# the data folder already current, the time from starting the launcher to
# the client's game-phase main, against its floor: its two unavoidable
# parts run side by side, measured in the same run:
#  - the VM's: "java -cp client.jar" running the same class with the same
#    runtime (the one the launcher unpacked), to the same note;
#  - the toolkit's: a wxWidgets program that shows the same splash and ends
#    (morv-bench-splash), start to exit.
# Started at once, the two compete for the machine's cores as the
# launcher's own toolkit start and VM start do; the later of the two ends
# is what any overlap of them can reach here (on two cores well above the
# longer of the two alone, which is printed too). Goal: at most 1.15 times
# that, on both runtimes.
# Both runtimes: the demo's jlink runtime, and the full JDK runtime (the
# newest JDK below /usr/lib/jvm, or MORV_BENCH_JDK; skipped with a note when
# there is none). The benchmark client's game phase notes the time and ends
# the process; a round is the time from just before the start to that note.
# The launcher still fetches the manifest from bench/run's server, checks
# the runtime's hash file and the jar's CRC, shows its splash and progress
# dialog (on a private Xvfb) and hosts the VM. Rounds are interleaved.
ws_dir=$BENCH_DATA/warmstart
ws_launcher=$BENCH_BUILD/MorvLauncher/MorvLauncher
ws_splash=$BENCH_BUILD/bench/morv-bench-splash
ws_client_jar=$BENCH_BUILD/bench/warmstart-client.jar
ws_class=com.daderevadu.client.launcherfx.MorvLaunchWrapper
ws_stamp=$ws_dir/stamp
# A start takes a few tenths of a second and varies with what else the
# machine does: at least 21 rounds, so that the medians hold still.
ws_rounds=$((ROUNDS > 21 ? ROUNDS : 21))
ws_goal=1.15

rm -rf "$ws_dir"
mkdir -p "$ws_dir"
export MORV_BENCH_STAMP=$ws_stamp

# The launcher needs a display: a private Xvfb for this part, kept up
# between rounds like a desktop's X server.
morv_private_xvfb "$ws_dir"

# ws_round COMMAND...: seconds from just before COMMAND starts to the game
# phase's note; nothing when COMMAND failed or noted nothing. It runs in the
# launcher's build folder, where the icon file lies as beside a player's
# copy. Output goes to $ws_dir/out and $ws_dir/err.
ws_round() { bench_launcher_round "$ws_stamp" "$ws_dir" "$@"; }

# ws_splash_round: seconds the splash program takes, start to exit; nothing
# when it failed.
ws_splash_round() {
  local start end status=0
  start=$EPOCHREALTIME
  (cd "$BENCH_BUILD/MorvLauncher" && exec timeout 60 "$ws_splash") >"$ws_dir/out" 2>"$ws_dir/err" || status=$?
  end=$EPOCHREALTIME
  [ "$status" = 0 ] || return 0
  echo "$end - $start" | bc -l
}

# ws_side_by_side_round COMMAND...: seconds from just before both start to
# the later of COMMAND's game-phase note and the splash program's exit, the
# two floors run at once: what any overlap of the toolkit's and the VM's
# starts can reach on this machine (with fewer free cores than threads, less
# than the sum but more than the longer). Nothing when either failed.
ws_side_by_side_round() {
  local start splash_end status=0 splash_status=0 splash
  rm -f "$ws_stamp"
  start=$EPOCHREALTIME
  (cd "$BENCH_BUILD/MorvLauncher" && exec timeout 60 "$ws_splash") >/dev/null 2>&1 &
  splash=$!
  (cd "$BENCH_BUILD/MorvLauncher" && exec timeout 60 "$@") >"$ws_dir/out" 2>"$ws_dir/err" || status=$?
  wait "$splash" || splash_status=$?
  splash_end=$EPOCHREALTIME
  [ "$status" = 0 ] && [ "$splash_status" = 0 ] && [ -s "$ws_stamp" ] || return 0
  echo "$(cat "$ws_stamp") / 1000 - $start" | bc -l | awk -v s="$(echo "$splash_end - $start" | bc -l)" '{ print ($1 > s ? $1 : s) }'
}

# ws_measure NAME RUNTIME_ZIP: installs RUNTIME_ZIP and the client with one
# start, then times warm starts, "java -cp" and the splash program, and
# reports the warm start against the two floors started side by side.
ws_measure() {
  local name=$1 zip=$2 release=$ws_dir/$1/release
  mkdir -p "$release/runtimes" "$release/clients" "$ws_dir/$name/data"
  ln -f "$zip" "$release/runtimes/linux64.zip" 2>/dev/null || cp "$zip" "$release/runtimes/linux64.zip"
  cp "$ws_client_jar" "$release/clients/standard.jar"
  "$BENCH_BUILD/tools/morv-manifest" generate --root "$release" --base-url "$BENCH_URL/warmstart/$name/release/" \
    --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar --launch-hash bench \
    --output "$release/manifest.php" 2>/dev/null
  export XDG_DATA_HOME=$ws_dir/$name/data MORV_MANIFEST_URL=$BENCH_URL/warmstart/$name/release/manifest.php
  local folder="$XDG_DATA_HOME/Morv Radiza"
  local java=$folder/linux64/runtime/bin/java

  # Not timed: the first start installs the runtime and the client.
  if [ -z "$(ws_round "$ws_launcher")" ] || [ ! -x "$java" ]; then
    echo "warmstart $name: the installing start did not reach the game phase:"
    cat "$ws_dir/out" "$ws_dir/err"
    return 0
  fi
  # Evidence that the timed starts find everything current: they must not
  # write the runtime's hash file or the client jar again.
  local installed time ours=() vm=() toolkit=() both=()
  installed=$(stat -c '%n %Y.%y' "$folder/linux64/runtime/hash" "$folder/client_standard.jar" 2>/dev/null || true)
  for _ in $(seq "$ws_rounds"); do
    time=$(ws_round "$ws_launcher")
    [ -n "$time" ] || { echo "warmstart $name: a warm start failed:"; cat "$ws_dir/out" "$ws_dir/err"; return 0; }
    ours+=("$time")
    time=$(ws_round "$java" -cp "$folder/client_standard.jar" "$ws_class" hash=bench)
    [ -n "$time" ] || { echo "warmstart $name: java -cp failed:"; cat "$ws_dir/out" "$ws_dir/err"; return 0; }
    vm+=("$time")
    time=$(ws_splash_round)
    [ -n "$time" ] || { echo "warmstart $name: the splash program failed:"; cat "$ws_dir/out" "$ws_dir/err"; return 0; }
    toolkit+=("$time")
    time=$(ws_side_by_side_round "$java" -cp "$folder/client_standard.jar" "$ws_class" hash=bench)
    [ -n "$time" ] || { echo "warmstart $name: the floors side by side failed:"; cat "$ws_dir/out" "$ws_dir/err"; return 0; }
    both+=("$time")
  done
  if [ "$installed" != "$(stat -c '%n %Y.%y' "$folder/linux64/runtime/hash" "$folder/client_standard.jar" 2>/dev/null || true)" ]; then
    echo "warmstart $name: a warm start wrote the runtime or the client again"
  fi
  local vm_median toolkit_median longer ours_median
  vm_median=$(median "${vm[@]}")
  toolkit_median=$(median "${toolkit[@]}")
  ours_median=$(median "${ours[@]}")
  longer=$(echo "if ($vm_median >= $toolkit_median) $vm_median else $toolkit_median" | bc -l)
  printf 'warmstart %s: java -cp %.3f s, wx splash %.3f s; ours / the longer alone: %.3f\n' \
    "$name" "$vm_median" "$toolkit_median" "$(echo "$ours_median / $longer" | bc -l)"
  report "ws-$name" "$ours_median" "$(median "${both[@]}")" "floor: side by side" "$ws_goal"
  unset MORV_MANIFEST_URL XDG_DATA_HOME
}

[ "$ws_rounds" = "$ROUNDS" ] || echo "warmstart: median of $ws_rounds rounds"
ws_measure jlink "$BENCH_BUILD/java/runtime.zip"

# The newest JDK on the machine, as an update server would publish it: a zip
# whose top folder is "runtime" (made once per JDK, kept in the build folder).
ws_jdk=${MORV_BENCH_JDK:-}
if [ -z "$ws_jdk" ]; then
  ws_jdk=$(for release in /usr/lib/jvm/*/release; do
             [ -x "${release%/release}/bin/java" ] || continue
             version=$(sed -n 's/^JAVA_VERSION="\(.*\)"$/\1/p' "$release")
             [ -n "$version" ] && printf '%s %s\n' "$version" "$(readlink -f "${release%/release}")"
           done | sort -V -k1,1 | tail -n 1 | cut -d' ' -f2)
fi
if [ -z "$ws_jdk" ] || [ ! -x "$ws_jdk/bin/java" ]; then
  echo "warmstart full: skipped, no JDK found below /usr/lib/jvm (set MORV_BENCH_JDK)"
else
  ws_jdk_zip=$BENCH_BUILD/bench/jdk-runtime-$(basename "$ws_jdk").zip
  if [ ! -s "$ws_jdk_zip" ]; then
    rm -rf "$ws_dir/jdk-zip" && mkdir -p "$ws_dir/jdk-zip"
    ln -s "$ws_jdk" "$ws_dir/jdk-zip/runtime"
    (cd "$ws_dir/jdk-zip" && zip -qr -1 "$ws_jdk_zip.part" runtime) && mv "$ws_jdk_zip.part" "$ws_jdk_zip"
  fi
  echo "warmstart full: $ws_jdk"
  ws_measure full "$ws_jdk_zip"
fi

morv_stop_xvfb
unset MORV_BENCH_STAMP
