# Part of bench/run: what a publisher's key costs a player. The same
# launcher built three times, without a key (bench/run's build), with one
# (build-bench-signed, a throw-away key made there once) and with three
# root keys at threshold 2 (build-bench-rooted, throw-away roots made there
# once), against the same release: for the build without a key a manifest
# as deployments without keys serve it (no sha256, unsigned); for the keyed
# builds the same release with serial, expiry and sha256, signed (its
# signature fetched, checked, the serial recorded, every download hashed,
# the installed jar's digest taken from its record); for the build with
# root keys also the keys document beside the manifest, which names the
# key that signed it (fetched at every start, its signatures fetched and
# checked only when its bytes changed: at the first start). Two jobs,
# rounds interleaved, goal 1.05 each:
#  - cold: an empty data folder to the client's game phase (downloads the
#    runtime and the client, unpacks the runtime, starts the game);
#  - warm: everything current, start to the game phase.
# The keyed build is measured against the build without a key, the build
# with root keys against the keyed build (what the keys document adds).
sg_build=${MORV_BENCH_SIGNED_BUILD:-$root/build-bench-signed}
sg_dir=$BENCH_DATA/signed
sg_release=$sg_dir/release
sg_key=$sg_build/bench-key
sg_stamp=$sg_dir/stamp
sg_rounds=$((ROUNDS > 21 ? ROUNDS : 21))

sg_rooted_build=${MORV_BENCH_ROOTED_BUILD:-$root/build-bench-rooted}
sg_roots=$sg_rooted_build/bench-root1-key

morv_keyed_build "$sg_build" bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$sg_build" -j"$(nproc)" --target MorvLauncher >/dev/null
morv_rooted_build "$sg_rooted_build" "bench-root1 bench-root2 bench-root3" 2 -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF
cmake --build "$sg_rooted_build" -j"$(nproc)" --target MorvLauncher >/dev/null

rm -rf "$sg_dir"
mkdir -p "$sg_release/runtimes" "$sg_release/clients" "$sg_dir/plain" "$sg_dir/keyed"
cp "$BENCH_BUILD/java/runtime.zip" "$sg_release/runtimes/linux64.zip"
cp "$BENCH_BUILD/bench/warmstart-client.jar" "$sg_release/clients/standard.jar"
"$BENCH_BUILD/tools/morv-manifest" generate --root "$sg_release" --base-url "$BENCH_URL/signed/release/" \
  --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar --launch-hash bench \
  --serial 1 --valid-for 30 --output "$sg_release/manifest.php" 2>/dev/null
"$BENCH_BUILD/tools/morv-manifest" sign "$sg_release/manifest.php" --secret-key "$sg_key/bench.key" 2>/dev/null
# The release as a deployment without a key serves it: no digests, no signature.
grep -v '"sha256": ' "$sg_release/manifest.php" >"$sg_release/plain.php"
# The keys document beside it, naming the key that signed it, signed by two roots.
"$BENCH_BUILD/tools/morv-manifest" keys make --release-key "$sg_key/bench.pub" --serial 1 --valid-for 30 \
  --output "$sg_dir/keys.json" 2>/dev/null
for sg_signer in bench-root1 bench-root3; do
  "$BENCH_BUILD/tools/morv-manifest" keys sign "$sg_dir/keys.json" --secret-key "$sg_roots/$sg_signer.key" 2>/dev/null
done
"$BENCH_BUILD/tools/morv-manifest" keys publish "$sg_dir/keys.json" --site "$sg_release" --root-threshold 2 \
  --root-key "$sg_roots/bench-root1.pub" --root-key "$sg_roots/bench-root2.pub" --root-key "$sg_roots/bench-root3.pub" \
  >/dev/null

morv_private_xvfb "$sg_dir"
export MORV_BENCH_STAMP=$sg_stamp

# sg_round BUILD DATA MANIFEST [fresh]: seconds from the launcher's start to
# the game phase's note; nothing when it failed.
sg_round() {
  local build=$1 data=$2 manifest=$3 fresh=${4:-} start status=0
  [ -n "$fresh" ] && rm -rf "$data"
  mkdir -p "$data"
  rm -f "$sg_stamp"
  start=$EPOCHREALTIME
  (cd "$build/MorvLauncher" && XDG_DATA_HOME=$data MORV_MANIFEST_URL=$BENCH_URL/signed/release/$manifest \
    exec timeout 120 "$build/MorvLauncher/MorvLauncher") >"$sg_dir/out" 2>"$sg_dir/err" || status=$?
  [ "$status" = 0 ] && [ -s "$sg_stamp" ] || return 0
  echo "$(cat "$sg_stamp") / 1000 - $start" | bc -l
}

sg_failed=false
sg_cold_plain=() sg_cold_keyed=() sg_cold_rooted=() sg_warm_plain=() sg_warm_keyed=() sg_warm_rooted=()
# sg_measure ARRAY WHAT BUILD DATA MANIFEST [fresh]: one round into ARRAY.
sg_measure() {
  local -n sg_into=$1
  local sg_what=$2 sg_t
  shift 2
  sg_t=$(sg_round "$@")
  [ -n "$sg_t" ] || { echo "signed: $sg_what failed:"; cat "$sg_dir/err"; sg_failed=true; return 0; }
  sg_into+=("$sg_t")
}
for _ in $(seq "$ROUNDS"); do
  sg_measure sg_cold_plain "a cold start without a key" "$BENCH_BUILD" "$sg_dir/plain" plain.php fresh
  sg_measure sg_cold_keyed "a cold start with a key" "$sg_build" "$sg_dir/keyed" manifest.php fresh
  sg_measure sg_cold_rooted "a cold start with root keys" "$sg_rooted_build" "$sg_dir/rooted" manifest.php fresh
  $sg_failed && break
done
if ! $sg_failed; then
  for _ in $(seq "$sg_rounds"); do
    sg_measure sg_warm_plain "a warm start without a key" "$BENCH_BUILD" "$sg_dir/plain" plain.php
    sg_measure sg_warm_keyed "a warm start with a key" "$sg_build" "$sg_dir/keyed" manifest.php
    sg_measure sg_warm_rooted "a warm start with root keys" "$sg_rooted_build" "$sg_dir/rooted" manifest.php
    $sg_failed && break
  done
fi
if ! $sg_failed; then
  report signed-cold "$(median "${sg_cold_keyed[@]}")" "$(median "${sg_cold_plain[@]}")" "the same without key" 1.05
  report rooted-cold "$(median "${sg_cold_rooted[@]}")" "$(median "${sg_cold_keyed[@]}")" "the same with one key" 1.05
  [ "$sg_rounds" = "$ROUNDS" ] || echo "signed-warm, rooted-warm: median of $sg_rounds rounds"
  report signed-warm "$(median "${sg_warm_keyed[@]}")" "$(median "${sg_warm_plain[@]}")" "the same without key" 1.05
  report rooted-warm "$(median "${sg_warm_rooted[@]}")" "$(median "${sg_warm_keyed[@]}")" "the same with one key" 1.05
  echo "signed: load $(cut -d' ' -f1-3 /proc/loadavg)"
fi

morv_stop_xvfb
unset MORV_BENCH_STAMP
