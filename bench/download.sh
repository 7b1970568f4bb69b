# download: a 512 MiB file from the loopback server, ours against curl.
big=$BENCH_DATA/bench-512m.bin
[ "$(stat -c %s "$big" 2>/dev/null)" = 536870912 ] || head -c 536870912 /dev/urandom >"$big"
cat "$big" >/dev/null  # the server sends it from the page cache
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
