# Part of bench/run wan (sourced by bench/wan.sh, with its servers, its
# release and its private display): a first install over a player's line,
# where a long path's loss caps what each TCP connection carries (the relay's
# per-connection rate) below what the line carries. At the same round trip
# (100 ms) and with the same runtime archive (about 30 MB), on three relays
# in front of the same nginx:
#  - a 50 Mbit/s line whose connections get 10 Mbit/s each: the runtime
#    archive's download as the launcher makes it (bench_download, in pieces)
#    against aria2c -x8 -s8 -k1M fetching the same URL through the same relay
#    (goal 1.1); and the launcher's whole runtime step of a first install
#    (download and unpack, "step update the runtime" in launcher.log) against
#    the line's own time for the archive's bytes (goal 1.5);
#  - the same where each connection gets 5 Mbit/s (reported: the bound on
#    connections limits them);
#  - a clean 5 Mbit/s line, no cap per connection: the runtime step in
#    pieces against the same launcher with -single-connection (goal 1.05:
#    several connections must not make a slow line slower);
#  - the whole-file fallbacks on the 10 Mbit/s-per-connection line (the
#    runtime archive a patch falls back to, the 40 MB client jar of the patch
#    part): in pieces against one connection (reported).
# Each figure is the median of MORV_BENCH_WAN_INSTALL_ROUNDS rounds (3); the
# fallbacks run once.
[ -n "${wan_dir:-}" ] || { echo "wan-install: a part of bench/run wan"; return 0; }

wan_install_rounds=${MORV_BENCH_WAN_INSTALL_ROUNDS:-3}
wan_install_archive=$wan_release/runtimes/linux64.zip
wan_install_bytes=$(stat -c %s "$wan_install_archive")
wan_install_goal_aria=1.1
wan_install_goal_line=1.5
wan_install_goal_single=1.05

# wan_install_line NAME RATE_MBIT [PER_CONNECTION_MBIT]: a relay NAME at the
# bench's round trip, and an unsigned manifest of the release whose files
# are fetched through it ($wan_release/install-NAME.php).
wan_install_line() {
  local name=$1 rate=$2 cap=${3:-} options=() url
  [ -n "$cap" ] && options=(--per-connection-mbit "$cap")
  wan_start "$name" "$BENCH_BUILD/testsupport/morv-relay" --upstream "$wan_nginx_port" --rtt-ms "$wan_rtt_ms" \
    --rate-mbit "$rate" "${options[@]}" --stats-file "$wan_dir/$name.events" || return 1
  url=https://127.0.0.1:$(cat "$wan_dir/$name.port")
  "$BENCH_BUILD/tools/morv-manifest" generate --root "$wan_release" --base-url "$url/release/" \
    --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar --launch-hash bench \
    --serial 1 --valid-for 30 --output "$wan_dir/install.php" 2>/dev/null
  grep -v '"sha256": ' "$wan_dir/install.php" >"$wan_release/install-$name.php"
}

# wan_install_url NAME: the base URL of relay NAME.
wan_install_url() { echo "https://127.0.0.1:$(cat "$wan_dir/$1.port")"; }

# wan_install_fetch NAME FILE SIZE [OPTIONS...]: seconds bench_download takes
# to fetch release FILE (SIZE bytes) through relay NAME (the launcher's
# download, in pieces unless OPTIONS say --connections 1); nothing when it
# failed or brought other bytes.
wan_install_fetch() {
  local name=$1 file=$2 size=$3 out=$wan_dir/fetched start status=0 seconds
  shift 3
  rm -f "$out" "$out".*
  sync
  start=$EPOCHREALTIME
  timeout "$wan_cap" "$wan_trust" "$wan_dir/ca.pem" -- "$BENCH_BUILD/bench/bench_download" --resumable --size "$size" \
    "$@" "$(wan_install_url "$name")/release/$file" "$out" >"$wan_dir/out" 2>"$wan_dir/err" || status=$?
  seconds=$(echo "$EPOCHREALTIME - $start" | bc -l)
  if [ "$status" = 0 ] && cmp -s "$out" "$wan_release/$file"; then echo "$seconds"; fi
  rm -f "$out" "$out".*
}

# wan_install_aria NAME: seconds aria2c -x8 takes to fetch the runtime
# archive through relay NAME (pieces of 1 MiB: its default of 20 MiB would
# split a 30 MB file in two); nothing when it failed.
wan_install_aria() {
  local name=$1 folder=$wan_dir/aria start status=0 seconds
  rm -rf "$folder"
  mkdir -p "$folder"
  sync
  start=$EPOCHREALTIME
  timeout "$wan_cap" aria2c -q -x8 -s8 -k1M --file-allocation=none --ca-certificate="$wan_dir/ca.pem" \
    -d "$folder" -o archive.zip "$(wan_install_url "$name")/release/runtimes/linux64.zip" \
    >"$wan_dir/out" 2>"$wan_dir/err" || status=$?
  seconds=$(echo "$EPOCHREALTIME - $start" | bc -l)
  if [ "$status" = 0 ] && cmp -s "$folder/archive.zip" "$wan_install_archive"; then echo "$seconds"; fi
  rm -rf "$folder"
}

# wan_install_start NAME [ARGUMENTS...]: a first install through relay NAME
# (an empty data folder); prints the seconds of its runtime step as its
# launcher.log gives them, and the connections it opened; nothing when it
# did not reach the game.
wan_install_start() {
  local name=$1 data=$wan_dir/data-install-$1 mark step
  shift
  rm -rf "$data"
  sync
  mark=$(wan_lines "$wan_dir/$name.events")
  [ -n "$(wan_start_limit=$wan_cap wan_start_round "$BENCH_BUILD" "install-$name" "$(wan_install_url "$name")" \
    "install-$name.php" "$@")" ] || return 0
  step=$(sed -n 's/.* step update the runtime: done in \([0-9.]*\) s$/\1/p' "$data/Morv Radiza/launcher.log")
  wan_settle "$wan_dir/$name.events" "$mark"
  [ -n "$step" ] && echo "$step $(wan_connections "$wan_dir/$name.events" "$mark")"
}

# wan_install_ratio A B: A / B.
wan_install_ratio() { echo "$1 / $2" | bc -l; }

# wan_install_capped NAME CAP GOALS: the download against aria2c and the
# runtime step against the line on relay NAME (connections capped at CAP
# Mbit/s); GOALS "goals" checks them, anything else reports them.
wan_install_capped() {
  local name=$1 cap=$2 goals=$3 i t ours=() aria=() steps=() connections=() line ours_median aria_median step_median
  for i in $(seq "$wan_install_rounds"); do
    t=$(wan_install_fetch "$name" runtimes/linux64.zip "$wan_install_bytes")
    [ -n "$t" ] || { echo "wan-install $name: bench_download failed:"; cat "$wan_dir/err"; return 0; }
    ours+=("$t")
    t=$(wan_install_aria "$name")
    [ -n "$t" ] || { echo "wan-install $name: aria2c failed:"; cat "$wan_dir/err"; return 0; }
    aria+=("$t")
    t=$(wan_install_start "$name")
    [ -n "$t" ] || { echo "wan-install $name: the first install did not reach the game:"; cat "$wan_dir/err"; return 0; }
    steps+=("${t% *}") connections+=("${t#* }")
  done
  line=$(echo "$wan_install_bytes * 8 / ($wan_mbit * 1000000)" | bc -l)
  ours_median=$(median "${ours[@]}") aria_median=$(median "${aria[@]}") step_median=$(median "${steps[@]}")
  local against_aria against_line verdict_aria=reported verdict_line=reported
  against_aria=$(wan_install_ratio "$ours_median" "$aria_median")
  against_line=$(wan_install_ratio "$step_median" "$line")
  if [ "$goals" = goals ]; then
    verdict_aria="goal $wan_install_goal_aria $(wan_verdict "$against_aria" "$wan_install_goal_aria")"
    verdict_line="goal $wan_install_goal_line $(wan_verdict "$against_line" "$wan_install_goal_line")"
  fi
  printf '%-12s %2s Mbit/s a connection: download %6.2f s vs aria2c -x8 %6.2f s: %5.2f (%s); runtime step %6.2f s vs the line %5.2f s: %5.2f (%s); %s connections a start\n' \
    wan-install "$cap" "$ours_median" "$aria_median" "$against_aria" "$verdict_aria" "$step_median" "$line" \
    "$against_line" "$verdict_line" "$(median "${connections[@]}")"
}

# wan_install_clean NAME RATE: the runtime step of a first install in pieces
# and on one connection on relay NAME, a clean line of RATE Mbit/s.
wan_install_clean() {
  local name=$1 rate=$2 i t pieces=() single=() connections=() ratio
  for i in $(seq "$wan_install_rounds"); do
    t=$(wan_install_start "$name")
    [ -n "$t" ] || { echo "wan-install $name: the first install did not reach the game:"; cat "$wan_dir/err"; return 0; }
    pieces+=("${t% *}") connections+=("${t#* }")
    t=$(wan_install_start "$name" -single-connection)
    [ -n "$t" ] || { echo "wan-install $name: the first install with -single-connection failed:"; cat "$wan_dir/err"; return 0; }
    single+=("${t% *}")
  done
  ratio=$(wan_install_ratio "$(median "${pieces[@]}")" "$(median "${single[@]}")")
  printf '%-12s clean %s Mbit/s line: runtime step in pieces %6.2f s (%s connections a start) vs -single-connection %6.2f s: %5.2f (goal %s %s)\n' \
    wan-install "$rate" "$(median "${pieces[@]}")" "$(median "${connections[@]}")" "$(median "${single[@]}")" \
    "$ratio" "$wan_install_goal_single" "$(wan_verdict "$ratio" "$wan_install_goal_single")"
}

# wan_install_fallback NAME FILE: FILE of the release fetched whole in pieces
# and on one connection through relay NAME, once each.
wan_install_fallback() {
  local name=$1 file=$2 size pieces single
  size=$(stat -c %s "$wan_release/$file")
  pieces=$(wan_install_fetch "$name" "$file" "$size")
  single=$(wan_install_fetch "$name" "$file" "$size" --connections 1)
  if [ -z "$pieces" ] || [ -z "$single" ]; then
    echo "wan-fallback $file: a download failed or was stopped after $wan_cap s:"
    cat "$wan_dir/err"
    return 0
  fi
  printf '%-12s %-22s %9d bytes: in pieces %6.2f s vs one connection %6.2f s: %5.2f (reported)\n' wan-fallback \
    "$file" "$size" "$pieces" "$single" "$(wan_install_ratio "$pieces" "$single")"
}

if ! command -v aria2c >/dev/null; then
  echo "wan-install: aria2c is missing (script/bootstrap installs aria2)"
elif wan_install_line cap10 "$wan_mbit" 10 && wan_install_line cap5 "$wan_mbit" 5 && wan_install_line clean5 5; then
  cp "$wan_jars/new.jar" "$wan_release/clients/fallback.jar"
  echo "wan-install: a first install of a $wan_install_bytes-byte runtime archive, median of $wan_install_rounds rounds"
  wan_install_capped cap10 10 goals
  wan_install_capped cap5 5 reported
  wan_install_clean clean5 5
  wan_install_fallback cap10 runtimes/linux64.zip
  wan_install_fallback cap10 clients/fallback.jar
  rm -f "$wan_release/clients/fallback.jar"
  kill "$wan_pid_cap10" "$wan_pid_cap5" "$wan_pid_clean5" 2>/dev/null || true
  wait "$wan_pid_cap10" "$wan_pid_cap5" "$wan_pid_clean5" 2>/dev/null || true
fi
