# sha256: the SHA-256 text of a cached 512 MiB file, ours (libcrypto, with the
# processor's SHA instructions) against coreutils' sha256sum. The goal: no
# slower than sha256sum (ratio <= 1.0). For scale, measured in the same run:
# libsodium's portable SHA-256 (the engine not chosen) and the file's CRC-32
# (what every launcher computes anyway), and the warm start's check of an
# unchanged file that has a digest record.
bench_big_file
expected=$(sha256sum "$big" | cut -d' ' -f1)
for engine in "" --libsodium --recorded; do
  [ "$("$BENCH_BUILD/bench/bench_sha256" $engine "$big")" = "$expected" ] ||
    { echo "sha256: bench_sha256 $engine failed or differs from sha256sum" >&2; exit 1; }
done

ours=() reference=() sodium=() crc=() recorded=()
for _ in $(seq "$ROUNDS"); do
  ours+=("$(seconds_of "$BENCH_BUILD/bench/bench_sha256" "$big")")
  reference+=("$(seconds_of sha256sum "$big")")
  sodium+=("$(seconds_of "$BENCH_BUILD/bench/bench_sha256" --libsodium "$big")")
  crc+=("$(seconds_of "$BENCH_BUILD/bench/bench_crc" "$big")")
  recorded+=("$(seconds_of "$BENCH_BUILD/bench/bench_sha256" --recorded "$big")")
done
report sha256 "$(median "${ours[@]}")" "$(median "${reference[@]}")" "sha256sum" 1.0
mbps() { echo "536.870912 / $1" | bc -l; }
printf '%-10s MB/s: ours %.0f, libsodium %.0f, sha256sum %.0f; CRC-32 %.0f\n' sha256 \
  "$(mbps "$(median "${ours[@]}")")" "$(mbps "$(median "${sodium[@]}")")" \
  "$(mbps "$(median "${reference[@]}")")" "$(mbps "$(median "${crc[@]}")")"
printf '%-10s an unchanged file with its digest record: %.3f s (the whole process)\n' sha256 \
  "$(median "${recorded[@]}")"
