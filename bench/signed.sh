# Part of bench/run: what a publisher's key costs a player. The same
# launcher built twice, without a key (bench/run's build) and with one
# (build-bench-signed, a throw-away key made there once), against the same
# release: for the build without a key a manifest as deployments without
# keys serve it (no sha256, unsigned); for the keyed build the same release
# with serial, expiry and sha256, signed (its signature fetched, checked,
# the serial recorded, every download hashed, the installed jar's digest
# taken from its record). Two jobs, rounds interleaved, goal 1.05 each:
#  - cold: an empty data folder to the client's game phase (downloads the
#    runtime and the client, unpacks the runtime, starts the game);
#  - warm: everything current, start to the game phase.
sg_build=${MORV_BENCH_SIGNED_BUILD:-$root/build-bench-signed}
sg_dir=$BENCH_DATA/signed
sg_release=$sg_dir/release
sg_key=$sg_build/bench-key
sg_stamp=$sg_dir/stamp
sg_rounds=$((ROUNDS > 21 ? ROUNDS : 21))

morv_keyed_build "$sg_build" bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$sg_build" -j"$(nproc)" --target MorvLauncher >/dev/null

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
sg_cold_plain=() sg_cold_keyed=() sg_warm_plain=() sg_warm_keyed=()
for _ in $(seq "$ROUNDS"); do
  sg_t=$(sg_round "$BENCH_BUILD" "$sg_dir/plain" plain.php fresh)
  [ -n "$sg_t" ] || { echo "signed: a cold start without a key failed:"; cat "$sg_dir/err"; sg_failed=true; break; }
  sg_cold_plain+=("$sg_t")
  sg_t=$(sg_round "$sg_build" "$sg_dir/keyed" manifest.php fresh)
  [ -n "$sg_t" ] || { echo "signed: a cold start with a key failed:"; cat "$sg_dir/err"; sg_failed=true; break; }
  sg_cold_keyed+=("$sg_t")
done
if ! $sg_failed; then
  for _ in $(seq "$sg_rounds"); do
    sg_t=$(sg_round "$BENCH_BUILD" "$sg_dir/plain" plain.php)
    [ -n "$sg_t" ] || { echo "signed: a warm start without a key failed:"; cat "$sg_dir/err"; sg_failed=true; break; }
    sg_warm_plain+=("$sg_t")
    sg_t=$(sg_round "$sg_build" "$sg_dir/keyed" manifest.php)
    [ -n "$sg_t" ] || { echo "signed: a warm start with a key failed:"; cat "$sg_dir/err"; sg_failed=true; break; }
    sg_warm_keyed+=("$sg_t")
  done
fi
if ! $sg_failed; then
  report signed-cold "$(median "${sg_cold_keyed[@]}")" "$(median "${sg_cold_plain[@]}")" "the same without key" 1.05
  [ "$sg_rounds" = "$ROUNDS" ] || echo "signed-warm: median of $sg_rounds rounds"
  report signed-warm "$(median "${sg_warm_keyed[@]}")" "$(median "${sg_warm_plain[@]}")" "the same without key" 1.05
fi

morv_stop_xvfb
unset MORV_BENCH_STAMP
