# Part of bench/run: a client update over a 50 MB/s link (nginx, limit_rate)
# for a 200 MB jar (2000 entries of random bytes) and a patch that rewrites
# 20 of them (~1 % of the bytes). Ours: the launcher's patch (the new jar's
# tail, its changed ranges in multi-range requests, the rest copied from the
# old jar), against curl downloading the whole new jar at the same rate,
# rounds interleaved. Then the peak memory of patching a jar of 100,000
# entries. The jars are made once (zip -X, as build tools write jars: no
# extra fields) and kept in the bench data folder.
patch_driver=$BENCH_BUILD/bench/morv-bench-patch
patch_nginx=$BENCH_BUILD/testsupport/morv-nginx
patch_work=$BENCH_DATA/patch
patch_rate=$((50 * 1024 * 1024))

if ! [ -x /usr/sbin/nginx ]; then
  echo "patch: nginx is missing (script/bootstrap installs nginx-light)"
else
  # patch_make NAME BYTES ENTRIES CHANGED: NAME/old.jar and NAME/new.jar,
  # BYTES of random data in ENTRIES entries, CHANGED of them rewritten.
  patch_make() {
    local dir=$patch_work/$1 bytes=$2 entries=$3 changed=$4
    [ -f "$dir/new.jar" ] && return 0
    rm -rf "$dir"
    mkdir -p "$dir/tree/data"
    head -c "$bytes" /dev/urandom | (cd "$dir/tree/data" && split -b $((bytes / entries)) -a 6 -d - e)
    (cd "$dir/tree" && zip -q -X -1 -r ../old.jar .)
    local step=$((entries / changed)) i
    for i in $(seq 0 $((changed - 1))); do
      head -c $((bytes / entries)) /dev/urandom > "$dir/tree/data/$(printf 'e%06d' $((i * step + step / 2)))"
    done
    (cd "$dir/tree" && zip -q -X -1 -r ../new.jar .)
    rm -rf "$dir/tree"
  }
  patch_make big $((200 * 1024 * 1024)) 2000 20
  patch_make many $((20 * 1000 * 1000)) 100000 10

  rm -f "$patch_work/port"
  "$patch_nginx" "$patch_work" --rate "$patch_rate" --port-file "$patch_work/port" >/dev/null &
  patch_server=$!
  for _ in $(seq 100); do [ -s "$patch_work/port" ] && break; sleep 0.05; done
  patch_url="http://127.0.0.1:$(cat "$patch_work/port")"

  # Each timed run starts with the previous round's 200 MB written out
  # (sync), so that neither pays for the other's writeback.
  patch_ours=() patch_ref=()
  for _ in $(seq "$ROUNDS"); do
    rm -f "$patch_work/ours.jar" "$patch_work/ref.jar"
    sync
    patch_ours+=("$(seconds_of "$patch_driver" "$patch_work/big/old.jar" "$patch_url/big/new.jar" "$patch_work/ours.jar")")
    sync
    patch_ref+=("$(seconds_of curl -sf -o "$patch_work/ref.jar" "$patch_url/big/new.jar")")
  done
  # A fast result only counts when it is the new jar, byte for byte.
  cmp -s "$patch_work/ours.jar" "$patch_work/big/new.jar" || echo "patch: the assembled jar differs from the new jar"
  cmp -s "$patch_work/ref.jar" "$patch_work/big/new.jar" || echo "patch: curl's copy differs from the new jar"
  report patch "$(median "${patch_ours[@]}")" "$(median "${patch_ref[@]}")" "curl, whole jar" 0.1

  # Bytes fetched (tail, ranges and multipart framing) against the new jar's
  # size, and the peak memory of that run.
  patch_big_out=$(MORV_BENCH_MEMORY=1 "$patch_driver" "$patch_work/big/old.jar" "$patch_url/big/new.jar" \
      "$patch_work/ours.jar")
  read -r _ patch_fetched _ patch_size _ patch_requests _ <<<"$(echo "$patch_big_out" | head -n 1)"
  patch_peak_big=$(echo "$patch_big_out" | tail -n 1)
  patch_share=$(echo "$patch_fetched / $patch_size" | bc -l)
  printf '%-10s fetched %d of %d bytes in %d requests   share %6.4f   goal 0.02     %s\n' patch \
    "$patch_fetched" "$patch_size" "$patch_requests" "$patch_share" \
    "$([ "$(echo "$patch_share <= 0.02" | bc -l)" = 1 ] && echo met || echo MISSED)"

  # Peak memory: 100,000 entries.
  patch_many_out=$(MORV_BENCH_MEMORY=1 "$patch_driver" "$patch_work/many/old.jar" "$patch_url/many/new.jar" \
      "$patch_work/ours.jar")
  cmp -s "$patch_work/ours.jar" "$patch_work/many/new.jar" || echo "patch: the 100,000-entry jar differs"
  patch_peak_many=$(echo "$patch_many_out" | tail -n 1)
  printf '%-10s peak memory: 2000 entries, 200 MB %s KiB   100,000 entries %s KiB   goal <= 65536 KiB   %s\n' patch \
    "$patch_peak_big" "$patch_peak_many" "$([ "$patch_peak_many" -le 65536 ] && [ "$patch_peak_big" -le 65536 ] && echo met || echo MISSED)"
  echo "patch      100,000 entries: $(echo "$patch_many_out" | head -n 1)"

  kill "$patch_server" 2>/dev/null || true
  wait "$patch_server" 2>/dev/null || true
  rm -f "$patch_work/ours.jar" "$patch_work/ref.jar"
fi
