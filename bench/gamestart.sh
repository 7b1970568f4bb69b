# Part of bench/run: the game's first window, with and without the class
# cache. The benchmark client (bench/gamestart-client) builds a frame with a
# table, a tree and buttons in its game phase, shows it, notes the time the
# window opened and ends the process. A round is the time from just before
# a start to that note. Measured in the same run, rounds interleaved:
#  - cached: our warm start with the class cache in place (the manifest
#    asks for it with "class-cache": true and the cache has been made);
#  - java -cp: "java -cp client.jar" of the same class on the same runtime
#    (the one the launcher unpacked), the reference;
#  - plain: our warm start with a manifest without the member;
#  - recording: our start that records the cache (its record set back to
#    "probed" before each round; the cache is made after the game, and the
#    next round waits for that job to end, untimed).
# Goals: cached / java -cp <= 0.75 on runtimes with an ahead-of-time cache
# (Java 24 and later); with a dynamic CDS archive (Java 13 to 23) <= 1.0,
# the cache making up for the launcher's own work (Java 17 takes the
# runtime's classes from the archive, but not the client jar's own when its
# path holds a blank, as the data folder's does); recording / plain <= 1.1. Both runtimes: the demo's jlink runtime, and the
# newest JDK below /usr/lib/jvm (or MORV_BENCH_JDK). The cache's size is
# printed too.
gs_dir=$BENCH_DATA/gamestart
gs_launcher=$BENCH_BUILD/MorvLauncher/MorvLauncher
gs_client_jar=$BENCH_BUILD/bench/gamestart-client.jar
gs_class=com.daderevadu.client.launcherfx.MorvLaunchWrapper
gs_stamp=$gs_dir/stamp
gs_rounds=$((ROUNDS > 15 ? ROUNDS : 15))

rm -rf "$gs_dir"
mkdir -p "$gs_dir"
export MORV_BENCH_STAMP=$gs_stamp

# A private Xvfb for this part, kept up between rounds.
morv_private_xvfb "$gs_dir"

# gs_round COMMAND...: seconds from just before COMMAND starts to the
# window's note; nothing when COMMAND failed or noted nothing.
gs_round() { bench_launcher_round "$gs_stamp" "$gs_dir" "$@"; }

# gs_record_stage RECORD: the first word of the class cache's record.
gs_record_stage() { cut -d' ' -f1 "$1" 2>/dev/null || true; }

# gs_wait_for_stage RECORD STAGE...: waits (at most 5 min) until the job
# after a game has left the record at one of STAGE; false otherwise.
gs_wait_for_stage() {
  local record=$1 stage
  shift
  for _ in $(seq 3000); do
    stage=$(gs_record_stage "$record")
    for wanted in "$@"; do [ "$stage" = "$wanted" ] && return 0; done
    sleep 0.1
  done
  return 1
}

# gs_measure NAME RUNTIME_ZIP
gs_measure() {
  local name=$1 zip=$2 release=$gs_dir/$1/release
  mkdir -p "$release/runtimes" "$release/clients" "$gs_dir/$name/data"
  ln -f "$zip" "$release/runtimes/linux64.zip" 2>/dev/null || cp "$zip" "$release/runtimes/linux64.zip"
  cp "$gs_client_jar" "$release/clients/standard.jar"
  local base=$BENCH_URL/gamestart/$name/release
  for manifest in manifest.php manifest-plain.php; do
    "$BENCH_BUILD/tools/morv-manifest" generate --root "$release" --base-url "$base/" \
      --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar --launch-hash bench \
      $([ "$manifest" = manifest.php ] && echo --class-cache) --output "$release/$manifest" 2>/dev/null
  done
  export XDG_DATA_HOME=$gs_dir/$name/data
  local folder="$XDG_DATA_HOME/Morv Radiza"
  local java=$folder/linux64/runtime/bin/java
  local cached_url=$base/manifest.php plain_url=$base/manifest-plain.php

  # Not timed: the install, then the probe after the first game with the
  # cache asked for, the recording start and the cache made after it.
  if [ -z "$(MORV_MANIFEST_URL=$plain_url gs_round "$gs_launcher")" ] || [ ! -x "$java" ]; then
    echo "gamestart $name: the installing start did not reach the window:"
    cat "$gs_dir/out" "$gs_dir/err"
    return 0
  fi
  MORV_MANIFEST_URL=$cached_url gs_round "$gs_launcher" >/dev/null
  # The probe's record appears once its job after the game has run.
  local record=
  for _ in $(seq 3000); do
    record=$(compgen -G "$folder/client_standard.jar.class-cache-*.state" | head -n 1 || true)
    [ -n "$record" ] && break
    sleep 0.1
  done
  if [ -z "$record" ] || ! gs_wait_for_stage "$record" probed failed || [ "$(gs_record_stage "$record")" != probed ]; then
    echo "gamestart $name: no class cache for this runtime:"
    cat "$record" 2>/dev/null
    grep 'class cache' "$folder/launcher.log" || true
    return 0
  fi
  local probed
  probed=$(cat "$record")
  local cache
  restore_probed() {
    printf '%s\n' "$probed" >"$record.bench" && mv "$record.bench" "$record"
    rm -f "${record%.state}.aot" "${record%.state}.jsa"
  }

  local time cached=() reference=() plain=() recording=()
  for round in $(seq "$gs_rounds"); do
    # The recording start (from the second round on, the first makes the cache).
    if [ "$round" -gt 1 ]; then
      restore_probed
    fi
    time=$(MORV_MANIFEST_URL=$cached_url gs_round "$gs_launcher")
    [ -n "$time" ] || { echo "gamestart $name: a recording start failed:"; cat "$gs_dir/out" "$gs_dir/err"; return 0; }
    recording+=("$time")
    if ! gs_wait_for_stage "$record" ready failed || [ "$(gs_record_stage "$record")" != ready ]; then
      echo "gamestart $name: the cache was not made:"
      cat "$record"
      grep 'class cache' "$folder/launcher.log" || true
      return 0
    fi
    time=$(MORV_MANIFEST_URL=$cached_url gs_round "$gs_launcher")
    [ -n "$time" ] || { echo "gamestart $name: a cached start failed:"; cat "$gs_dir/out" "$gs_dir/err"; return 0; }
    if ! grep -q "class cache: using" "$folder/launcher.log"; then
      echo "gamestart $name: a cached start did not use the cache:"
      grep 'class cache' "$folder/launcher.log" || true
      return 0
    fi
    cached+=("$time")
    time=$(gs_round "$java" -cp "$folder/client_standard.jar" "$gs_class" hash=bench)
    [ -n "$time" ] || { echo "gamestart $name: java -cp failed:"; cat "$gs_dir/out" "$gs_dir/err"; return 0; }
    reference+=("$time")
    time=$(MORV_MANIFEST_URL=$plain_url gs_round "$gs_launcher")
    [ -n "$time" ] || { echo "gamestart $name: a plain start failed:"; cat "$gs_dir/out" "$gs_dir/err"; return 0; }
    plain+=("$time")
  done
  cache=$(compgen -G "${record%.state}.[aj][os][ta]" | head -n 1 || true)
  local goal=1.0 kind="dynamic CDS archive"
  case $cache in *.aot) goal=0.75 kind="ahead-of-time cache" ;; esac
  printf 'gamestart %s: %s, %.1f MiB; java -cp %.3f s, cached %.3f s, plain %.3f s, recording %.3f s\n' \
    "$name" "$kind" "$(echo "$(stat -c %s "$cache") / 1048576" | bc -l)" "$(median "${reference[@]}")" \
    "$(median "${cached[@]}")" "$(median "${plain[@]}")" "$(median "${recording[@]}")"
  report "gs-$name" "$(median "${cached[@]}")" "$(median "${reference[@]}")" "java -cp" "$goal"
  report "gs-$name-rec" "$(median "${recording[@]}")" "$(median "${plain[@]}")" "start without cache" 1.1
  unset XDG_DATA_HOME
}

echo "gamestart: median of $gs_rounds rounds; load before: $(uptime | sed 's/.*load average/load average/')"
gs_measure jlink "$BENCH_BUILD/java/runtime.zip"

gs_jdk=$(bench_newest_jdk)
if [ -z "$gs_jdk" ]; then
  echo "gamestart full: skipped, no JDK found below /usr/lib/jvm (set MORV_BENCH_JDK)"
else
  echo "gamestart full: $gs_jdk"
  gs_measure full "$(bench_jdk_zip "$gs_jdk" "$gs_dir")"
fi
echo "gamestart: load after: $(uptime | sed 's/.*load average/load average/')"

morv_stop_xvfb
unset MORV_BENCH_STAMP
