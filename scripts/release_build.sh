# Sourced by scripts/demo and scripts/demo_server: configures build/release (Release, no tests) and
# builds the targets named, saying what it does, since a first build on a fresh machine takes
# minutes: a line per stage, then the build's progress in tenths (ninja's "[n/N]" and make's
# "[ p%]" lines); the build's full output only when it fails.
#   release_build WHO WHAT TARGET...   (WHO prefixes the lines, WHAT names what is built)
release_build() {
  local who=$1 what=$2
  shift 2
  local jobs=${QZ_JOBS:-$(nproc 2>/dev/null || echo 2)}  # QZ_JOBS: parallel jobs on a shared machine
  local log
  log=$(mktemp)
  echo "$who: configuring build/release (Release)..."
  if ! cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$who: configuring build/release failed" >&2
    return 1
  fi
  echo "$who: building $what (Release, $jobs jobs; a first build takes several minutes)..."
  if ! cmake --build build/release -j "$jobs" --target "$@" 2>&1 | tee "$log" | awk -v who="$who" '
      / Built target / { next }  # make reports finished targets even when nothing was to do
      {
        p = -1
        if (match($0, /^\[ *[0-9]+%\]/)) p = substr($0, RSTART + 1, RLENGTH - 3) + 0
        else if (match($0, /^\[[0-9]+\/[0-9]+\]/)) {
          split(substr($0, 2, RLENGTH - 2), n, "/")
          if (n[2] > 0) p = int(n[1] * 100 / n[2])
        }
        step = int(p / 10) * 10
        if (step > last) { printf "%s:   %d%% built\n", who, step; fflush(); last = step }
      }'; then
    cat "$log" >&2
    rm -f "$log"
    echo "$who: building $what failed" >&2
    return 1
  fi
  rm -f "$log"
}
