# Part of bench/run: unpacking the Java runtime archive that the build makes
# (a jlink image, ~31 MB zipped), ours against Info-ZIP's "unzip -q", each
# into an empty folder, rounds interleaved. The archive stays in the page
# cache for both; removing the previous round's files is not timed.
unzip_archive=$BENCH_BUILD/java/runtime.zip
unzip_driver=$BENCH_BUILD/bench/morv-bench-unzip
unzip_work=$BENCH_DATA/unzip

if ! command -v unzip >/dev/null; then
  echo "unzip: the reference tool unzip is missing"
else
  unzip_fresh() { rm -rf "$unzip_work"; mkdir -p "$unzip_work/ours" "$unzip_work/ref"; }
  unzip_ours=() unzip_ref=()
  for _ in $(seq "$ROUNDS"); do
    unzip_fresh
    unzip_ours+=("$(seconds_of "$unzip_driver" "$unzip_archive" "$unzip_work/ours")")
    unzip_ref+=("$(seconds_of unzip -q "$unzip_archive" -d "$unzip_work/ref")")
  done
  # A fast result only counts when it is the same tree.
  if ! diff -r --no-dereference "$unzip_work/ours" "$unzip_work/ref" >/dev/null; then
    echo "unzip: our tree differs from unzip's"
  fi
  report unzip "$(median "${unzip_ours[@]}")" "$(median "${unzip_ref[@]}")" "unzip -q" 0.7

  # Peak resident memory of one more run each: it must not grow with the
  # archive's entries (the largest here is ~48 MB unpacked).
  unzip_fresh
  unzip_peak_ours=$(MORV_BENCH_MEMORY=1 "$unzip_driver" "$unzip_archive" "$unzip_work/ours")
  unzip_peak_ref="n/a"
  if [ -x /usr/bin/time ]; then
    unzip_peak_ref=$(/usr/bin/time -f %M unzip -q "$unzip_archive" -d "$unzip_work/ref" 2>&1 >/dev/null | tail -n 1)
  fi
  printf '%-10s peak memory: ours %s KiB   unzip -q %s KiB\n' unzip "$unzip_peak_ours" "$unzip_peak_ref"
  rm -rf "$unzip_work"
fi
