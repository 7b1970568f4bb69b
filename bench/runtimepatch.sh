# Part of bench/run: a Java security update by runtime patch, on two real
# Java releases: the two newest versions of Debian's openjdk-17-jre-headless
# that `apt-cache madison` lists (fetched with `apt-get download` and kept
# in the build folder, with the runtime archives made of them: runtime/
# holding the JRE tree, links that leave it dropped, zip -9). Each is
# published in turn into two sites: one whose second publish makes the
# patch from the first release's archive (--keep 3), one whose second
# publish keeps nothing older and so makes none (--keep 1). The launcher,
# holding the first runtime (and the bench client), then starts against
# each site, served by morv-serve at 50 Mbit/s as a player's line, to the
# client's game phase. In the same run it prints:
#  - the bytes the update by patch fetched against the new archive's size
#    (goal <= 0.12);
#  - the update's time against the whole install of the archive (download
#    and unpack), both at 50 Mbit/s (goal <= 0.35);
#  - the apply alone against unpacking the archive, over no network at all
#    (reported, no goal);
#  - the peak memory (RSS) of the launcher's update and of the apply alone
#    (goal <= 384 MiB);
#  - the time of the publish that makes the patch against the one that
#    makes none (reported, no goal).
rp_keep=$BENCH_BUILD/bench/runtimepatch
rp_dir=$BENCH_DATA/runtimepatch
rp_launcher=$BENCH_BUILD/MorvLauncher/MorvLauncher
rp_tool=$BENCH_BUILD/tools/morv-manifest
rp_apply=$BENCH_BUILD/bench/morv-bench-runtimepatch
rp_unzip=$BENCH_BUILD/bench/morv-bench-unzip
rp_client=$BENCH_BUILD/bench/warmstart-client.jar
rp_stamp=$rp_dir/stamp
rp_rate=$((50 * 1000 * 1000 / 8))

# rp_runtime VERSION: the runtime archive of openjdk-17-jre-headless VERSION,
# made once and kept; prints its path, nothing when it cannot be made.
rp_runtime() {
  # A name of URL-safe characters ("+" would be percent-encoded in the
  # manifest, which morv-serve does not decode).
  local version=$1 zip=$rp_keep/jre-${1//[^A-Za-z0-9._~-]/_}.zip work=$rp_keep/work
  if [ ! -s "$zip" ]; then
    rm -rf "$work" && mkdir -p "$work"
    if ! ls "$rp_keep/openjdk-17-jre-headless_${version/:/%3a}_"*.deb >/dev/null 2>&1; then
      (cd "$rp_keep" && apt-get download -q "openjdk-17-jre-headless=$version" >/dev/null 2>&1) || return 0
    fi
    dpkg-deb -x "$(ls "$rp_keep/openjdk-17-jre-headless_${version/:/%3a}_"*.deb | head -n 1)" "$work/tree"
    local jvm
    jvm=$(ls -d "$work/tree/usr/lib/jvm/java-17-openjdk-"*/ | head -n 1)
    mkdir -p "$work/zip" && cp -a "$jvm" "$work/zip/runtime"
    (cd "$work/zip" && find runtime -type l | while read -r link; do
      target=$(readlink "$link")
      case $target in
        /*) rm "$link" ;;
        *) case $(readlink -m "$(dirname "$link")/$target") in "$PWD/runtime/"*) ;; *) rm "$link" ;; esac ;;
      esac
    done)
    (cd "$work/zip" && zip -qry9 "$zip.part" runtime) && mv "$zip.part" "$zip"
    rm -rf "$work"
  fi
  echo "$zip"
}

mkdir -p "$rp_keep"
mapfile -t rp_versions < <(apt-cache madison openjdk-17-jre-headless | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' |
  sort -V -u | tail -n 2)
rp_old=$([ ${#rp_versions[@]} = 2 ] && rp_runtime "${rp_versions[0]}")
rp_new=$([ ${#rp_versions[@]} = 2 ] && rp_runtime "${rp_versions[1]}")
if [ -z "$rp_old" ] || [ -z "$rp_new" ]; then
  echo "runtimepatch: needs two versions of openjdk-17-jre-headless from apt-cache madison (found: ${rp_versions[*]:-none})"
else
  echo "runtimepatch: openjdk-17-jre-headless ${rp_versions[0]} -> ${rp_versions[1]};" \
    "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (on $(nproc) cores)"
  rm -rf "$rp_dir"
  mkdir -p "$rp_dir/served"
  "$BENCH_BUILD/testsupport/morv-serve" "$rp_dir/served" --rate "$rp_rate" --port-file "$rp_dir/port" >/dev/null &
  rp_server=$!
  for _ in $(seq 100); do [ -s "$rp_dir/port" ] && break; sleep 0.05; done
  rp_url="http://127.0.0.1:$(cat "$rp_dir/port")"
  morv_private_xvfb "$rp_dir/x"
  export MORV_BENCH_STAMP=$rp_stamp

  # rp_publish SITE RELEASE RUNTIME KEEP
  rp_publish() {
    "$rp_tool" publish --site "$rp_dir/served/$1" --base-url "$rp_url/$1/" --runtime "linux64=$3" \
      --client "Standard=$rp_client" --launch-hash "release-$2" --keep "$4"
  }
  # rp_start SITE: a start of the launcher holding the first runtime,
  # against SITE: its seconds to the game phase (nothing when it failed).
  rp_start() {
    rm -rf "$rp_dir/data" && cp -al "$rp_dir/template" "$rp_dir/data"
    sync
    XDG_DATA_HOME=$rp_dir/data MORV_MANIFEST_URL=$rp_url/$1/manifest.php \
      bench_launcher_round "$rp_stamp" "$rp_dir" "${@:2}" "$rp_launcher"
  }
  rp_log=$rp_dir/data/"Morv Radiza"/launcher.log

  for site in patched whole; do rp_publish "$site" 1 "$rp_old" 3 >/dev/null; done
  mkdir -p "$rp_dir/template"
  if [ -z "$(XDG_DATA_HOME=$rp_dir/template MORV_MANIFEST_URL=$rp_url/patched/manifest.php \
             bench_launcher_round "$rp_stamp" "$rp_dir" "$rp_launcher")" ]; then
    echo "runtimepatch: the launcher did not install the first runtime:"
    cat "$rp_dir/out" "$rp_dir/err"
  else
    rp_start_time=$EPOCHREALTIME
    rp_publish patched 2 "$rp_new" 3 >"$rp_dir/publish.out"
    rp_publish_patch=$(echo "$EPOCHREALTIME - $rp_start_time" | bc -l)
    rp_start_time=$EPOCHREALTIME
    rp_publish whole 2 "$rp_new" 1 >/dev/null
    rp_publish_plain=$(echo "$EPOCHREALTIME - $rp_start_time" | bc -l)
    { grep '^made the runtime patch' "$rp_dir/publish.out" || echo "made no patch"; } | sed 's/^/runtimepatch /'

    rp_ours=() rp_whole=()
    for _ in $(seq "$ROUNDS"); do
      rp_time=$(rp_start patched)
      if [ -z "$rp_time" ] || ! grep -q 'patched the runtime' "$rp_log"; then
        echo "runtimepatch: an update by patch failed or took the archive:"; cat "$rp_dir/out" "$rp_dir/err" "$rp_log"
        break
      fi
      rp_ours+=("$rp_time")
      rp_fetched=$({ grep -o 'GET [^ ]*: 20[06], [0-9]* bytes' "$rp_log" || true; } |
        awk '{ sum += $(NF - 1) } END { print sum + 0 }')
      rp_time=$(rp_start whole)
      [ -n "$rp_time" ] || { echo "runtimepatch: a whole install failed:"; cat "$rp_dir/out" "$rp_dir/err"; break; }
      rp_whole+=("$rp_time")
    done
    if [ ${#rp_whole[@]} = "$ROUNDS" ]; then
      rp_size=$(stat -c %s "$rp_new")
      rp_share=$(echo "$rp_fetched / $rp_size" | bc -l)
      printf '%-10s fetched %d of %d bytes   share %6.4f   goal 0.12     %s\n' runtimepatch "$rp_fetched" "$rp_size" \
        "$rp_share" "$([ "$(echo "$rp_share <= 0.12" | bc -l)" = 1 ] && echo met || echo MISSED)"
      report rp-update "$(median "${rp_ours[@]}")" "$(median "${rp_whole[@]}")" "whole archive, 50 Mbit" 0.35
    fi

    # The apply alone against unpacking the archive, both over the first
    # runtime as the launcher holds it, with no network in the way.
    rp_patch=$(ls "$rp_dir/served/patched/files/"*/runtime-*.patch 2>/dev/null | head -n 1 || true)
    rp_fresh() { rm -rf "$rp_dir/apply" "$rp_dir/apply.entry" && cp -al "$rp_dir/template/Morv Radiza/linux64" "$rp_dir/apply" && sync; }
    rp_applied=() rp_unzipped=()
    for _ in $(seq "$ROUNDS"); do
      rp_fresh
      rp_applied+=("$(seconds_of "$rp_apply" "$rp_patch" "$rp_dir/apply" "$rp_new")")
      rp_fresh
      rp_unzipped+=("$(seconds_of "$rp_unzip" "$rp_new" "$rp_dir/apply")")
    done
    rp_fresh
    rp_apply_out=$(MORV_BENCH_MEMORY=1 "$rp_apply" "$rp_patch" "$rp_dir/apply" "$rp_new" 2>&1) || rp_apply_out="failed
0"
    rp_apply_peak=$(echo "$rp_apply_out" | tail -n 1)
    printf '%-10s ours %8.3f s   %-22s %8.3f s   ratio %6.3f   no goal (over no network; %s)\n' rp-apply \
      "$(median "${rp_applied[@]}")" "unpacking the archive" "$(median "${rp_unzipped[@]}")" \
      "$(echo "$(median "${rp_applied[@]}") / $(median "${rp_unzipped[@]}")" | bc -l)" "$(echo "$rp_apply_out" | head -n 1)"

    # Peak memory: the launcher's whole update by patch, and the apply alone.
    rp_start patched /usr/bin/time -f %M -o "$rp_dir/peak" >/dev/null
    rp_launcher_peak=$(tail -n 1 "$rp_dir/peak" 2>/dev/null || echo 0)
    printf '%-10s peak memory: the launcher updating %d MiB, the apply alone %d MiB   goal <= 384 MiB   %s\n' \
      runtimepatch "$((rp_launcher_peak / 1024))" "$((rp_apply_peak / 1024))" \
      "$([ "$rp_launcher_peak" -gt 0 ] && [ "$rp_launcher_peak" -le $((384 * 1024)) ] && [ "$rp_apply_peak" -le $((384 * 1024)) ] && echo met || echo MISSED)"

    printf '%-10s publish making the patch %.1f s, making none %.1f s   ratio %.1f   no goal\n' rp-publish \
      "$rp_publish_patch" "$rp_publish_plain" "$(echo "$rp_publish_patch / $rp_publish_plain" | bc -l)"
  fi
  kill "$rp_server" 2>/dev/null || true
  wait "$rp_server" 2>/dev/null || true
  morv_stop_xvfb
  unset MORV_BENCH_STAMP
  echo "runtimepatch: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -rf "$rp_dir"
fi
