# Part of bench/run: what publishing a release costs the publisher. A release
# of a 200 MB client jar and a 150 MB runtime archive (random bytes, which
# compress no better than real ones; the archive a stored zip laid out as
# launchers take it) is published into an empty site, against
# cp of the same two files into an empty folder plus sha256sum of them:
# publish hashes each file (SHA-256 and CRC-32 for the manifest), copies it
# under its digest, hashing the copy again to check it, syncs it and writes
# the manifest; one copy and one digest are its reference (goal: at most 1.5
# times their sum). The files are in the page cache for both, and the
# reference's dirty pages are synced after each of its rounds (untimed), so
# that publish, which syncs its own, does not pay for them.
#
# Then a second publish into the same site with only the jar changed: it
# copies that jar and nothing else (the lines it printed are shown).
pb_dir=$BENCH_DATA/publish
pb_rounds=${PUBLISH_ROUNDS:-3}
pb_tool=$BENCH_BUILD/tools/morv-manifest

rm -rf "$pb_dir"
mkdir -p "$pb_dir/release"
head -c 200M /dev/urandom >"$pb_dir/release/standard.jar"
mkdir -p "$pb_dir/runtime/runtime/lib/server"
head -c 150M /dev/urandom >"$pb_dir/runtime/runtime/lib/modules"
: >"$pb_dir/runtime/runtime/lib/server/libjvm.so"
(cd "$pb_dir/runtime" && zip -qr0 "$pb_dir/release/linux64.zip" runtime)
rm -rf "$pb_dir/runtime"
cat "$pb_dir/release/"* >/dev/null   # both in the page cache

pb_publish() {
  "$pb_tool" publish --site "$pb_dir/site" --base-url http://updates.example.com/ --root "$pb_dir/release" \
    --runtime linux64=linux64.zip --client Standard=standard.jar
}
pb_reference() {
  cp "$pb_dir/release/standard.jar" "$pb_dir/release/linux64.zip" "$pb_dir/copy/" &&
    sha256sum "$pb_dir/release/standard.jar" "$pb_dir/release/linux64.zip"
}

echo "publish: load average before: $(cut -d' ' -f1-3 /proc/loadavg) (on $(nproc) cores)"
pb_ours=() pb_theirs=()
for _ in $(seq "$pb_rounds"); do
  rm -rf "$pb_dir/site" && sync
  pb_ours+=("$(seconds_of pb_publish)")
  rm -rf "$pb_dir/copy" && mkdir -p "$pb_dir/copy" && sync
  pb_theirs+=("$(seconds_of pb_reference)")
  sync
done
report publish "$(median "${pb_ours[@]}")" "$(median "${pb_theirs[@]}")" "cp + sha256sum" 1.5

# One changed jar: only it is copied.
printf 'one more entry' >>"$pb_dir/release/standard.jar"
pb_start=$(date +%s.%N)
pb_second=$(pb_publish)
pb_seconds=$(echo "$(date +%s.%N) - $pb_start" | bc -l)
printf 'publish-2  %.3f s, one jar changed; it copied:\n' "$pb_seconds"
grep '^copied ' <<<"$pb_second" | sed 's/^/             /'
pb_copies=$(grep -c '^copied ' <<<"$pb_second" || true)
if [ "$pb_copies" = 1 ] && grep -q '^copied .*standard.jar' <<<"$pb_second"; then
  echo "publish-2  copied only the changed jar: met"
else
  echo "publish-2  copied $pb_copies files: MISSED"
fi
echo "publish: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$pb_dir"
