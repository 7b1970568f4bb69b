# download: a 512 MiB file from the loopback server, ours against curl.
bench_big_file  # the server sends it from the page cache
out=$BENCH_BUILD/bench-out
mkdir -p "$out"

# One checked run first: the bytes must arrive whole.
"$BENCH_BUILD/bench/bench_download" "$BENCH_URL/bench-512m.bin" "$out/ours.bin"
cmp -s "$big" "$out/ours.bin" || { echo "download: bench_download did not deliver the file" >&2; exit 1; }

ours=() reference=()
for _ in $(seq "$ROUNDS"); do
  ours+=("$(seconds_of "$BENCH_BUILD/bench/bench_download" "$BENCH_URL/bench-512m.bin" "$out/ours.bin")")
  reference+=("$(seconds_of curl -s -o "$out/curl.bin" "$BENCH_URL/bench-512m.bin")")
done
rm -f "$out/ours.bin" "$out/curl.bin"
report download "$(median "${ours[@]}")" "$(median "${reference[@]}")" "curl -s -o" 1.1
