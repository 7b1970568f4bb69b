# crc: the CRC-32 text form of a cached 512 MiB file, ours against reading
# it with cat. The goal is half of cat's throughput: time ratio <= 2.
bench_big_file
"$BENCH_BUILD/bench/bench_crc" "$big" >/dev/null || { echo "crc: bench_crc failed" >&2; exit 1; }

ours=() reference=()
for _ in $(seq "$ROUNDS"); do
  ours+=("$(seconds_of "$BENCH_BUILD/bench/bench_crc" "$big")")
  reference+=("$(seconds_of cat "$big")")
done
report crc "$(median "${ours[@]}")" "$(median "${reference[@]}")" "cat > /dev/null" 2.0
