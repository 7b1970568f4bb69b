# Part of bench/run: a warm start. With the runtime and the client jar in
# the data folder already current, the time from starting the launcher to
# the client's game-phase main, against "java -cp client.jar" running the
# same class with the same runtime (the one the launcher unpacked). Both run
# the benchmark client, whose game phase notes the time and ends the
# process; a round is the time from just before the start to that note.
# The launcher still fetches the manifest from bench/run's server, checks
# the runtime's hash file and the jar's CRC, shows its splash and progress
# dialog (on a private Xvfb) and hosts the VM. Rounds are interleaved.
ws_dir=$BENCH_DATA/warmstart
ws_release=$ws_dir/release
ws_launcher=$BENCH_BUILD/MorvLauncher/MorvLauncher
ws_client_jar=$BENCH_BUILD/bench/warmstart-client.jar
ws_class=com.daderevadu.client.launcherfx.MorvLaunchWrapper
ws_stamp=$ws_dir/stamp
# A start takes a few tenths of a second and varies with what else the
# machine does: at least 21 rounds, so that the medians hold still.
ws_rounds=$((ROUNDS > 21 ? ROUNDS : 21))

rm -rf "$ws_dir"
mkdir -p "$ws_release/runtimes" "$ws_release/clients" "$ws_dir/data"
cp "$BENCH_BUILD/java/runtime.zip" "$ws_release/runtimes/linux64.zip"
cp "$ws_client_jar" "$ws_release/clients/standard.jar"
"$BENCH_BUILD/tools/morv-manifest" generate --root "$ws_release" --base-url "$BENCH_URL/warmstart/release/" \
  --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar --launch-hash bench \
  --output "$ws_release/manifest.php" 2>/dev/null

export XDG_DATA_HOME=$ws_dir/data MORV_MANIFEST_URL=$BENCH_URL/warmstart/release/manifest.php
export MORV_BENCH_STAMP=$ws_stamp
ws_folder="$XDG_DATA_HOME/Morv Radiza"
ws_java=$ws_folder/linux64/runtime/bin/java

# The launcher needs a display: a private Xvfb for this part, kept up
# between rounds like a desktop's X server (-noreset: no reset when the
# launcher disconnects).
exec {ws_display_fd}>"$ws_dir/display"
Xvfb -displayfd "$ws_display_fd" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
ws_xvfb=$!
exec {ws_display_fd}>&-
trap "kill $ws_xvfb 2>/dev/null || true; $(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")" EXIT
for _ in $(seq 100); do [ -s "$ws_dir/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$ws_dir/display")"

# ws_round COMMAND...: seconds from just before COMMAND starts to the game
# phase's note; nothing when COMMAND failed or noted nothing. It runs in the
# launcher's build folder, where the icon file lies as beside a player's
# copy. Output goes to $ws_dir/out and $ws_dir/err.
ws_round() {
  local start status=0
  rm -f "$ws_stamp"
  start=$EPOCHREALTIME
  (cd "$BENCH_BUILD/MorvLauncher" && exec timeout 60 "$@") >"$ws_dir/out" 2>"$ws_dir/err" || status=$?
  [ "$status" = 0 ] && [ -s "$ws_stamp" ] || return 0
  echo "$(cat "$ws_stamp") / 1000 - $start" | bc -l
}

ws_failed=false
# Not timed: the first start installs the runtime and the client.
if [ -z "$(ws_round "$ws_launcher")" ] || [ ! -x "$ws_java" ]; then
  echo "warmstart: the installing start did not reach the game phase:"
  cat "$ws_dir/out" "$ws_dir/err"
  ws_failed=true
fi

if ! $ws_failed; then
  # Evidence that the timed starts find everything current: they must not
  # write the runtime's hash file or the client jar again.
  ws_installed=$(stat -c '%n %Y.%y' "$ws_folder/linux64/runtime/hash" "$ws_folder/client_standard.jar" 2>/dev/null || true)
  ws_ours=() ws_ref=()
  for _ in $(seq "$ws_rounds"); do
    ws_time=$(ws_round "$ws_launcher")
    [ -n "$ws_time" ] || { echo "warmstart: a warm start failed:"; cat "$ws_dir/out" "$ws_dir/err"; ws_failed=true; break; }
    ws_ours+=("$ws_time")
    ws_time=$(ws_round "$ws_java" -cp "$ws_folder/client_standard.jar" "$ws_class" hash=bench)
    [ -n "$ws_time" ] || { echo "warmstart: the reference failed:"; cat "$ws_dir/out" "$ws_dir/err"; ws_failed=true; break; }
    ws_ref+=("$ws_time")
  done
  if ! $ws_failed && [ "$ws_installed" != "$(stat -c '%n %Y.%y' "$ws_folder/linux64/runtime/hash" "$ws_folder/client_standard.jar" 2>/dev/null || true)" ]; then
    echo "warmstart: a warm start wrote the runtime or the client again"
  fi
  if ! $ws_failed; then
    [ "$ws_rounds" = "$ROUNDS" ] || echo "warmstart: median of $ws_rounds rounds"
    report warmstart "$(median "${ws_ours[@]}")" "$(median "${ws_ref[@]}")" "java -cp" 2.5
  fi
fi

kill "$ws_xvfb" 2>/dev/null || true
wait "$ws_xvfb" 2>/dev/null || true
unset MORV_BENCH_STAMP MORV_MANIFEST_URL XDG_DATA_HOME DISPLAY
