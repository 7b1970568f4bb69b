# Part of bench/run: the launcher over a player's line. Over loopback a
# round trip costs nothing; here every connection goes through morv-relay
# (testsupport/LineRelay.h) at 100 ms round trip and 50 Mbit/s
# (MORV_BENCH_WAN_RTT_MS, MORV_BENCH_WAN_MBIT), to nginx serving TLS 1.3 and
# HTTP/2 with a throw-away CA that the launcher trusts through
# testsupport/with-trusted-ca. Each figure is a ratio measured in this run:
#  - warm start, for the build without a key, the keyed build and the build
#    with root keys (build-bench-signed and build-bench-rooted, shared with
#    bench/signed.sh), rounds interleaved with the same start through a relay
#    of 0 ms (median of at least 11 rounds):
#      fetches: from the first connection's open to the last byte of the
#        last answer delivered (the relay's times), in round trips; goal
#        3.5 (a fresh TLS 1.3 request takes 3: TCP, TLS, the request);
#      later: how much later the start reaches the game than at 0 ms, in
#        round trips; goal 3.5;
#    with the connections (relay) and requests (nginx's log) of a start.
#  - client patch: a 40 MB jar (1000 entries, 2 % of them rewritten with
#    another length, so that every later local header moves) patched by
#    morv-bench-patch (the launcher's HttpRangeSource and patchJar, as
#    bench/patch.sh drives them) against curl downloading the whole new jar
#    over the same line; once asking several ranges per request (nginx takes
#    them) and once one range per request (fixture::OneRangePerRequest, the
#    launcher's way with a server that takes one range); goal 0.2 each.
#    Each run is stopped after MORV_BENCH_WAN_CAP seconds (120).
#  - first install: the runtime archive in pieces on lines whose connections
#    are capped, against aria2c and the line's own time, and on a clean slow
#    line against one connection (bench/wan-install.sh says which).
wan_dir=$BENCH_DATA/wan
wan_jars=$BENCH_DATA/wan-jars
wan_rtt_ms=${MORV_BENCH_WAN_RTT_MS:-100}
wan_mbit=${MORV_BENCH_WAN_MBIT:-50}
wan_cap=${MORV_BENCH_WAN_CAP:-120}
wan_rounds=$((ROUNDS > 11 ? ROUNDS : 11))
wan_patch_rounds=${MORV_BENCH_WAN_PATCH_ROUNDS:-3}
wan_goal=3.5
wan_patch_goal=0.2
wan_trust=$root/testsupport/with-trusted-ca
# MORV_BENCH_WAN_PARTS: which of warm, patch and install run (all by default).
wan_parts=" ${MORV_BENCH_WAN_PARTS:-warm patch install} "
wan_stamp=$wan_dir/stamp

wan_keyed_build=${MORV_BENCH_SIGNED_BUILD:-$root/build-bench-signed}
wan_rooted_build=${MORV_BENCH_ROOTED_BUILD:-$root/build-bench-rooted}
wan_key=$wan_keyed_build/bench-key
wan_roots=$wan_rooted_build/bench-root1-key

# wan_wait_for_file FILE: waits (5 s at most) until FILE is not empty.
wan_wait_for_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

# wan_start NAME COMMAND...: starts a server in the background, stopped when
# the shell exits; its port in $wan_dir/NAME.port.
wan_start() {
  local name=$1
  shift
  rm -f "$wan_dir/$name.port"
  "$@" --port-file "$wan_dir/$name.port" >/dev/null 2>"$wan_dir/$name.err" &
  eval "wan_pid_$name=$!"
  morv_on_exit "kill $! 2>/dev/null || true"
  wan_wait_for_file "$wan_dir/$name.port" || { echo "wan: $name did not start:"; cat "$wan_dir/$name.err"; return 1; }
}

# wan_lines FILE: how many lines FILE has (0 when missing): a mark before a
# round, whose events and requests are the lines after it.
wan_lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# wan_settle EVENTS MARK: waits (5 s at most) until every connection opened
# after MARK was closed (the relay notes a close once both ends' closes
# went through the line).
wan_settle() {
  local events=$1 mark=$2
  for _ in $(seq 100); do
    tail -n +"$((mark + 1))" "$events" | awk '$1 == "open" { o++ } $1 == "close" { c++ } END { exit !(o == c) }' && return 0
    sleep 0.05
  done
  return 0
}

# wan_connections EVENTS MARK: the connections opened after MARK.
wan_connections() { tail -n +"$(($2 + 1))" "$1" | awk '$1 == "open" { n++ } END { print n + 0 }'; }

# wan_fetch_span EVENTS MARK: milliseconds from the first open after MARK to
# the last byte delivered to a client (closes after MARK).
wan_fetch_span() {
  tail -n +"$(($2 + 1))" "$1" | awk '$1 == "close" { if (first == "" || $3 < first) first = $3; if ($6 > last) last = $6 }
    END { if (first == "" || last == 0) print ""; else printf "%.3f\n", last - first }'
}

# wan_requests MARK: requests nginx answered after MARK.
wan_requests() { echo $(($(wan_lines "$wan_dir/requests.log") - $1)); }

# wan_verdict VALUE GOAL: "met" when VALUE <= GOAL.
wan_verdict() { [ "$(echo "$1 <= $2" | bc -l)" = 1 ] && echo met || echo MISSED; }

if ! [ -x /usr/sbin/nginx ]; then
  echo "wan: nginx is missing (script/bootstrap installs nginx-light)"
elif ! wan_why=$(unshare --mount --propagation private true 2>&1); then
  echo "wan: skipped, testsupport/with-trusted-ca needs a private mount namespace (unshare: $wan_why)"
else
  morv_keyed_build "$wan_keyed_build" bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cmake --build "$wan_keyed_build" -j"$(nproc)" --target MorvLauncher >/dev/null
  morv_rooted_build "$wan_rooted_build" "bench-root1 bench-root2 bench-root3" 2 -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF
  cmake --build "$wan_rooted_build" -j"$(nproc)" --target MorvLauncher >/dev/null

  rm -rf "$wan_dir"
  mkdir -p "$wan_dir/site/release/runtimes" "$wan_dir/site/release/clients" "$wan_dir/site/patch"
  wan_start nginx "$BENCH_BUILD/testsupport/morv-nginx" "$wan_dir/site" --https --ca-file "$wan_dir/ca.pem" \
    --request-log "$wan_dir/requests.log" || return 0
  wan_nginx_port=$(cat "$wan_dir/nginx.port")
  wan_start line "$BENCH_BUILD/testsupport/morv-relay" --upstream "$wan_nginx_port" --rtt-ms "$wan_rtt_ms" \
    --rate-mbit "$wan_mbit" --stats-file "$wan_dir/line.events" || return 0
  wan_start zero "$BENCH_BUILD/testsupport/morv-relay" --upstream "$wan_nginx_port" --stats-file "$wan_dir/zero.events" ||
    return 0
  wan_line_url=https://127.0.0.1:$(cat "$wan_dir/line.port")
  wan_zero_url=https://127.0.0.1:$(cat "$wan_dir/zero.port")
  echo "wan: $wan_rtt_ms ms round trip, $wan_mbit Mbit/s, TLS 1.3 + HTTP/2 (nginx); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

  # The release as bench/signed.sh publishes it: unsigned (plain.php), signed
  # with a key (manifest.php and its signature) and the keys document beside
  # it. Its files are listed over the line, so that whatever a start fetches
  # beside the manifest goes over it.
  wan_release=$wan_dir/site/release
  cp "$BENCH_BUILD/java/runtime.zip" "$wan_release/runtimes/linux64.zip"
  cp "$BENCH_BUILD/bench/warmstart-client.jar" "$wan_release/clients/standard.jar"
  "$BENCH_BUILD/tools/morv-manifest" generate --root "$wan_release" --base-url "$wan_line_url/release/" \
    --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar --launch-hash bench \
    --serial 1 --valid-for 30 --output "$wan_release/manifest.php" 2>/dev/null
  "$BENCH_BUILD/tools/morv-manifest" sign "$wan_release/manifest.php" --secret-key "$wan_key/bench.key" 2>/dev/null
  grep -v '"sha256": ' "$wan_release/manifest.php" >"$wan_release/plain.php"
  "$BENCH_BUILD/tools/morv-manifest" keys make --release-key "$wan_key/bench.pub" --serial 1 --valid-for 30 \
    --output "$wan_dir/keys.json" 2>/dev/null
  for wan_signer in bench-root1 bench-root3; do
    "$BENCH_BUILD/tools/morv-manifest" keys sign "$wan_dir/keys.json" --secret-key "$wan_roots/$wan_signer.key" \
      2>/dev/null
  done
  "$BENCH_BUILD/tools/morv-manifest" keys publish "$wan_dir/keys.json" --site "$wan_release" --root-threshold 2 \
    --root-key "$wan_roots/bench-root1.pub" --root-key "$wan_roots/bench-root2.pub" \
    --root-key "$wan_roots/bench-root3.pub" >/dev/null

  morv_private_xvfb "$wan_dir"
  export MORV_BENCH_STAMP=$wan_stamp

  # wan_start_round BUILD NAME BASE_URL MANIFEST: seconds from the launcher's
  # start (through with-trusted-ca) to the game phase's note; nothing when
  # it failed. Its data folder is $wan_dir/data-NAME.
  # ARGUMENTS... after MANIFEST go to the launcher; the start is stopped
  # after $wan_start_limit seconds (60 unless set).
  wan_start_round() {
    local build=$1 name=$2 base=$3 manifest=$4 start status=0
    shift 4
    mkdir -p "$wan_dir/data-$name"
    rm -f "$wan_stamp"
    start=$EPOCHREALTIME
    (cd "$build/MorvLauncher" && XDG_DATA_HOME=$wan_dir/data-$name MORV_MANIFEST_URL=$base/release/$manifest \
      exec env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy \
      timeout "${wan_start_limit:-60}" "$wan_trust" "$wan_dir/ca.pem" -- "$build/MorvLauncher/MorvLauncher" "$@") \
      >"$wan_dir/out" 2>"$wan_dir/err" || status=$?
    [ "$status" = 0 ] && [ -s "$wan_stamp" ] || return 0
    echo "$(cat "$wan_stamp") / 1000 - $start" | bc -l
  }

  # wan_warm NAME BUILD MANIFEST: installs with one start, then times warm
  # starts through the line and at 0 ms, interleaved, and reports.
  wan_warm() {
    local name=$1 build=$2 manifest=$3 i t mark requests_mark span
    local line=() zero=() spans=() line_connections=() line_requests=() zero_connections=() zero_requests=()
    if [ -z "$(wan_start_round "$build" "$name" "$wan_line_url" "$manifest")" ]; then
      echo "wan-warm $name: the installing start did not reach the game phase:"
      cat "$wan_dir/err"
      return 0
    fi
    for i in $(seq "$wan_rounds"); do
      mark=$(wan_lines "$wan_dir/zero.events")
      requests_mark=$(wan_lines "$wan_dir/requests.log")
      t=$(wan_start_round "$build" "$name" "$wan_zero_url" "$manifest")
      [ -n "$t" ] || { echo "wan-warm $name: a start at 0 ms failed:"; cat "$wan_dir/err"; return 0; }
      zero+=("$t")
      wan_settle "$wan_dir/zero.events" "$mark"
      zero_connections+=("$(wan_connections "$wan_dir/zero.events" "$mark")")
      zero_requests+=("$(wan_requests "$requests_mark")")

      mark=$(wan_lines "$wan_dir/line.events")
      requests_mark=$(wan_lines "$wan_dir/requests.log")
      t=$(wan_start_round "$build" "$name" "$wan_line_url" "$manifest")
      [ -n "$t" ] || { echo "wan-warm $name: a start over the line failed:"; cat "$wan_dir/err"; return 0; }
      line+=("$t")
      wan_settle "$wan_dir/line.events" "$mark"
      span=$(wan_fetch_span "$wan_dir/line.events" "$mark")
      [ -n "$span" ] || { echo "wan-warm $name: the relay saw no answer"; return 0; }
      spans+=("$span")
      line_connections+=("$(wan_connections "$wan_dir/line.events" "$mark")")
      line_requests+=("$(wan_requests "$requests_mark")")
    done
    local fetches later
    fetches=$(echo "$(median "${spans[@]}") / $wan_rtt_ms" | bc -l)
    later=$(echo "($(median "${line[@]}") - $(median "${zero[@]}")) * 1000 / $wan_rtt_ms" | bc -l)
    printf '%-10s %-9s fetches %5.2f RTT (goal <= %s) %-6s  game %5.2f RTT later than at 0 ms (%.3f s vs %.3f s; goal <= %s) %-6s  connections %s, requests %s (at 0 ms: %s, %s)\n' \
      wan-warm "$name" "$fetches" "$wan_goal" "$(wan_verdict "$fetches" "$wan_goal")" "$later" \
      "$(median "${line[@]}")" "$(median "${zero[@]}")" "$wan_goal" "$(wan_verdict "$later" "$wan_goal")" \
      "$(median "${line_connections[@]}")" "$(median "${line_requests[@]}")" \
      "$(median "${zero_connections[@]}")" "$(median "${zero_requests[@]}")"
  }

  if [[ $wan_parts == *" warm "* ]]; then
    echo "wan-warm: median of $wan_rounds rounds"
    wan_warm unsigned "$BENCH_BUILD" plain.php
    wan_warm keyed "$wan_keyed_build" manifest.php
    wan_warm root-key "$wan_rooted_build" manifest.php
  fi

  # The client patch's jars, made once: 1000 entries of 40 kB of random
  # bytes (zip -X, as build tools write jars); 20 of them rewritten 1 kB
  # longer, so that every local header after the first moves.
  if ! [ -f "$wan_jars/new.jar" ]; then
    rm -rf "$wan_jars"
    mkdir -p "$wan_jars/tree/data"
    head -c 40000000 /dev/urandom | (cd "$wan_jars/tree/data" && split -b 40000 -a 4 -d - e)
    (cd "$wan_jars/tree" && zip -q -X -1 -r ../old.jar .)
    for wan_i in $(seq 0 19); do
      head -c 41000 /dev/urandom >"$wan_jars/tree/data/$(printf 'e%04d' $((wan_i * 50 + 25)))"
    done
    (cd "$wan_jars/tree" && zip -q -X -1 -r ../new.jar .)
    rm -rf "$wan_jars/tree"
  fi
  ln -f "$wan_jars/new.jar" "$wan_dir/site/patch/new.jar" 2>/dev/null || cp "$wan_jars/new.jar" "$wan_dir/site/patch/new.jar"

  # wan_patch_run OUTPUT COMMAND...: runs COMMAND through with-trusted-ca over
  # the line, stopped after $wan_cap s; sets wan_seconds ("" when it failed
  # or was stopped; wan_stopped=true then), wan_connections and wan_requests.
  wan_patch_run() {
    local output=$1 mark requests_mark start status=0
    shift
    rm -f "$output"
    sync
    mark=$(wan_lines "$wan_dir/line.events")
    requests_mark=$(wan_lines "$wan_dir/requests.log")
    start=$EPOCHREALTIME
    timeout "$wan_cap" "$wan_trust" "$wan_dir/ca.pem" -- "$@" >"$wan_dir/out" 2>"$wan_dir/err" || status=$?
    wan_seconds=$(echo "$EPOCHREALTIME - $start" | bc -l)
    wan_stopped=false
    [ "$status" = 124 ] && wan_stopped=true
    if [ "$status" != 0 ] || ! cmp -s "$output" "$wan_jars/new.jar"; then
      $wan_stopped || { echo "wan-patch: $1 failed ($status):"; cat "$wan_dir/err"; }
      wan_seconds=
    fi
    wan_settle "$wan_dir/line.events" "$mark"
    wan_connections=$(wan_connections "$wan_dir/line.events" "$mark")
    wan_requests=$(wan_requests "$requests_mark")
  }

  wan_patch_url=$wan_line_url/patch/new.jar
  wan_ref=() wan_multi=() wan_single=() wan_single_stopped=false wan_failed=false
  [[ $wan_parts == *" patch "* ]] || wan_patch_rounds=0 wan_failed=true
  for _ in $(seq "$wan_patch_rounds"); do
    wan_patch_run "$wan_dir/ref.jar" curl -sf -o "$wan_dir/ref.jar" "$wan_patch_url"
    [ -n "$wan_seconds" ] || { wan_failed=true; break; }
    wan_ref+=("$wan_seconds") wan_ref_counts="$wan_connections connections, $wan_requests requests"
    wan_patch_run "$wan_dir/ours.jar" "$BENCH_BUILD/bench/morv-bench-patch" "$wan_jars/old.jar" "$wan_patch_url" \
      "$wan_dir/ours.jar"
    if [ -n "$wan_seconds" ]; then
      wan_multi+=("$wan_seconds")
    elif $wan_stopped; then
      wan_multi=(stopped)
    else
      wan_failed=true
      break
    fi
    wan_multi_counts="$wan_connections connections, $wan_requests requests"
    # One range per request: once, as it may well be stopped.
    if [ ${#wan_single[@]} = 0 ]; then
      wan_patch_run "$wan_dir/ours.jar" "$BENCH_BUILD/bench/morv-bench-patch" "$wan_jars/old.jar" "$wan_patch_url" \
        "$wan_dir/ours.jar" --single-range
      if [ -n "$wan_seconds" ]; then
        wan_single+=("$wan_seconds")
      elif $wan_stopped; then
        wan_single=(stopped)
      else
        wan_failed=true
        break
      fi
      wan_single_counts="$wan_connections connections, $wan_requests requests"
    fi
    if [ "${wan_multi[0]}" = stopped ]; then break; fi
  done
  if ! $wan_failed; then
    wan_ref_median=$(median "${wan_ref[@]}")
    printf '%-10s curl, whole jar (%d bytes): %.3f s  %s\n' wan-patch "$(stat -c %s "$wan_jars/new.jar")" \
      "$wan_ref_median" "$wan_ref_counts"
    # wan_patch_report NAME TIMES COUNTS
    wan_patch_report() {
      local name=$1 times=$2 counts=$3 ours ratio
      if [ "$times" = stopped ]; then
        printf '%-10s %-14s ours > %s s (stopped)   goal %s   MISSED   %s (when stopped)\n' wan-patch "$name" \
          "$wan_cap" "$wan_patch_goal" "$counts"
        return
      fi
      # shellcheck disable=SC2086
      ours=$(median $times)
      ratio=$(echo "$ours / $wan_ref_median" | bc -l)
      printf '%-10s %-14s ours %8.3f s   ratio %6.3f   goal %s   %s   %s\n' wan-patch "$name" "$ours" "$ratio" \
        "$wan_patch_goal" "$(wan_verdict "$ratio" "$wan_patch_goal")" "$counts"
    }
    [ ${#wan_multi[@]} = "$wan_patch_rounds" ] || [ "${wan_multi[0]}" = stopped ] ||
      echo "wan-patch: several ranges per request: median of ${#wan_multi[@]} rounds"
    wan_patch_report "several ranges" "${wan_multi[*]}" "$wan_multi_counts"
    wan_patch_report "one range" "${wan_single[*]}" "$wan_single_counts"
  fi
  rm -f "$wan_dir/ours.jar" "$wan_dir/ref.jar"

  [[ $wan_parts != *" install "* ]] || . bench/wan-install.sh
  morv_stop_xvfb
  unset MORV_BENCH_STAMP

  echo "wan: load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  kill "$wan_pid_line" "$wan_pid_zero" "$wan_pid_nginx" 2>/dev/null || true
  wait "$wan_pid_line" "$wan_pid_zero" "$wan_pid_nginx" 2>/dev/null || true
fi
