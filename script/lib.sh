# Shell helpers shared by script/test, script/demo and bench/run (sourced
# from the project's root folder).

# morv_on_exit COMMAND: runs COMMAND when the shell exits, before what was
# set to run then already.
morv_on_exit() {
  local previous
  previous=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")
  trap "$1${previous:+; $previous}" EXIT
}

# morv_compiler_cache: builds configured from now on compile through ccache
# when it is installed. The suite's builds (usual, keyed, root-key) compile
# mostly the same sources with the same flags in different folders: with
# paths taken relative to the source tree and the build folder left out of
# the hash, each one after the first takes its objects from the cache.
# (Not for script/package: its packages must come from their own compile.)
morv_compiler_cache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
}

# morv_key_pairs FOLDER "NAME...": one throw-away minisign key pair per
# NAME (FOLDER/NAME.pub and NAME.key), made there once (unencrypted, -W: for
# tests, the demo and benchmarks, never shipped); prints their key lines
# joined by blanks, in that order.
morv_key_pairs() {
  local folder=$1 names=$2 name keys=
  mkdir -p "$folder"
  for name in $names; do
    if [ ! -s "$folder/$name.pub" ] || [ ! -s "$folder/$name.key" ]; then
      rm -f "$folder/$name.pub" "$folder/$name.key"
      minisign -G -W -p "$folder/$name.pub" -s "$folder/$name.key" >/dev/null
    fi
    keys="$keys${keys:+ }$(sed -n 2p "$folder/$name.pub")"
  done
  printf '%s\n' "$keys"
}

# morv_keyed_build BUILD "NAME..." [CMAKE OPTIONS...]: configures BUILD as
# a deployment built with a publisher's keys, one throw-away key pair per
# NAME (morv_key_pairs in BUILD/FIRST-key/, FIRST the first NAME), their
# public keys in MANIFEST_PUBLIC_KEY in that order. The pairs are made once,
# so that the keyed build is not rebuilt from scratch at every run.
morv_keyed_build() {
  local build=$1 names=$2 keys
  shift 2
  keys=$(morv_key_pairs "$build/${names%% *}-key" "$names")
  cmake -S . -B "$build" -DMANIFEST_PUBLIC_KEY="$keys" -DMANIFEST_ROOT_KEYS= -DMANIFEST_ROOT_THRESHOLD=1 "$@" >/dev/null
}

# morv_rooted_build BUILD "NAME..." THRESHOLD [CMAKE OPTIONS...]: configures
# BUILD as a deployment built with offline root keys, one throw-away pair
# per NAME (morv_key_pairs in BUILD/FIRST-key/), in MANIFEST_ROOT_KEYS, and
# THRESHOLD in MANIFEST_ROOT_THRESHOLD.
morv_rooted_build() {
  local build=$1 names=$2 threshold=$3 keys
  shift 3
  keys=$(morv_key_pairs "$build/${names%% *}-key" "$names")
  cmake -S . -B "$build" -DMANIFEST_PUBLIC_KEY= -DMANIFEST_ROOT_KEYS="$keys" -DMANIFEST_ROOT_THRESHOLD="$threshold" \
    "$@" >/dev/null
}

# morv_private_xvfb FOLDER [SCREEN]: a private X server (Xvfb, screen SCREEN,
# 1024x768x24 by default) for this shell, kept up between windows like a
# desktop's (-noreset), stopped when the shell exits. Exports DISPLAY; its
# number is also in FOLDER/display.
morv_private_xvfb() {
  local folder=$1 screen=${2:-1024x768x24} fd
  mkdir -p "$folder"
  rm -f "$folder/display"
  exec {fd}>"$folder/display"
  Xvfb -displayfd "$fd" -screen 0 "$screen" -nolisten tcp -noreset >/dev/null 2>&1 &
  MORV_XVFB_PID=$!
  exec {fd}>&-
  morv_on_exit "kill $MORV_XVFB_PID 2>/dev/null || true"
  for _ in $(seq 100); do [ -s "$folder/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$folder/display")"
}

# Stops the X server of morv_private_xvfb before the shell ends.
morv_stop_xvfb() {
  kill "$MORV_XVFB_PID" 2>/dev/null || true
  wait "$MORV_XVFB_PID" 2>/dev/null || true
  unset DISPLAY
}
