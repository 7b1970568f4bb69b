# Part of bench/run: a runtime download broken at 90 % and resumed. nginx
# (limit_rate 100 MB/s) serves a 200 MB archive; the launcher's download
# (bench_download --resumable, as the runtime archive is fetched) is killed
# once 90 % of the file is on disk, then run again, which asks only for the
# rest. What nginx sent in all, against the archive's size (goal <= 1.02).
resume_work=$BENCH_DATA/resume
resume_rate=$((100 * 1024 * 1024))
if ! [ -x /usr/sbin/nginx ]; then
  echo "resume: nginx is missing (script/bootstrap installs nginx-light)"
else
  mkdir -p "$resume_work/served"
  resume_file=$resume_work/served/runtime.zip
  resume_size=$((200 * 1024 * 1024))
  [ "$(stat -c %s "$resume_file" 2>/dev/null)" = $resume_size ] || head -c $resume_size /dev/urandom >"$resume_file"
  resume_ratios=()
  for _ in $(seq "$ROUNDS"); do
    rm -f "$resume_work/port" "$resume_work/access.log" "$resume_work/got.zip" "$resume_work/got.zip.resume"
    "$BENCH_BUILD/testsupport/morv-nginx" "$resume_work/served" --rate "$resume_rate" \
      --port-file "$resume_work/port" --access-log "$resume_work/access.log" >/dev/null &
    resume_server=$!
    for _ in $(seq 100); do [ -s "$resume_work/port" ] && break; sleep 0.05; done
    resume_url="http://127.0.0.1:$(cat "$resume_work/port")/runtime.zip"
    "$BENCH_BUILD/bench/bench_download" --resumable "$resume_url" "$resume_work/got.zip" 2>/dev/null &
    resume_client=$!
    # Until 90 % arrived, or the client ended by itself (then nothing is
    # killed and the resumed run below has little or nothing left to fetch).
    while kill -0 "$resume_client" 2>/dev/null &&
      [ "$(stat -c %s "$resume_work/got.zip" 2>/dev/null || echo 0)" -lt $((resume_size * 9 / 10)) ]; do sleep 0.01; done
    kill -9 "$resume_client" 2>/dev/null || true
    wait "$resume_client" 2>/dev/null || true
    "$BENCH_BUILD/bench/bench_download" --resumable "$resume_url" "$resume_work/got.zip" ||
      { echo "resume: the resumed download failed" >&2; exit 1; }
    cmp -s "$resume_file" "$resume_work/got.zip" || { echo "resume: the resumed file differs" >&2; exit 1; }
    kill "$resume_server"; wait "$resume_server" 2>/dev/null || true
    sent=$(awk '$2 == "/runtime.zip" { sum += $NF } END { print sum }' "$resume_work/access.log")
    resume_ratios+=("$(echo "$sent / $resume_size" | bc -l)")
  done
  printf '%-10s sent by the server, broken at 90 %% and resumed: %.4f x the archive   goal <= 1.02   %s\n' resume \
    "$(median "${resume_ratios[@]}")" "$( [ "$(echo "$(median "${resume_ratios[@]}") <= 1.02" | bc -l)" = 1 ] && echo met || echo MISSED)"
fi
