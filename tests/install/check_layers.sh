#!/usr/bin/env bash
# The areas of src/ stand on floors (layers.txt, ground first): a file may include headers of its
# own area and of the areas below it, never of one above. An internal header belongs to the area
# directory it sits in under src/; a public header to the area that implements it, which is its
# directory under include/ unless layers.txt names another. Every offending include is printed as
# file:line: from-area -> to-area.
#
# usage: check_layers.sh SRC_DIR INCLUDE_DIR LAYERS_FILE [--matrix]
# --matrix prints the count of includes per (from area, to area) instead of checking; the cells
# above the diagonal (marked *) are includes that run upward.
set -euo pipefail
src=$1 include=$2 layers=$3 mode=${4:-check}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qz_layers.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

(cd "$src" && find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sed 's|^\./||' | sort) \
  >"$tmp/sources"
(cd "$include" && find . -type f -name '*.h' | sed 's|^\./||' | sort) >"$tmp/public"
(cd "$src" && xargs -d '\n' grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' <"$tmp/sources" || true) \
  >"$tmp/includes"
[ -s "$tmp/includes" ] || { echo "check_layers: no #include \"...\" under $src" >&2; exit 1; }

awk -v mode="$mode" -v layers="$layers" '
  function area_of(path) { return index(path, "/") ? substr(path, 1, index(path, "/") - 1) : "" }
  function dir_of(path) { sub(/\/[^\/]*$/, "", path); return path }
  function fail(msg) { print "check_layers: " msg > "/dev/stderr"; status = 1 }
  FILENAME == ARGV[1] {
    sub(/#.*/, "")
    if (NF == 1) { if (!($1 in rank)) { rank[$1] = ++areas; floor[areas] = $1 } }
    else if (NF == 2) { implemented_in[$1] = $2 }
    else if (NF > 2) fail(layers ":" FNR ": expected an area, or a public header and its area")
    next
  }
  FILENAME == ARGV[2] { in_src[$0] = 1; next }
  FILENAME == ARGV[3] {
    in_include[$0] = 1
    if (!index($0, "/") && !($0 in implemented_in)) umbrella[$0] = 1
    next
  }
  {
    # path:line:#include "target"
    path = $0; sub(/:.*/, "", path)
    rest = substr($0, length(path) + 2); line = rest; sub(/:.*/, "", line)
    target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    from = area_of(path)
    # A quoted include is looked up beside the including file first, then in the include roots
    # (the public one ahead of src/, as the build orders them).
    if ((dir_of(path) "/" target) in in_src) to = area_of(dir_of(path) "/" target)
    else if (target in in_include) {
      if (target in umbrella) next
      to = (target in implemented_in) ? implemented_in[target] : area_of(target)
    } else if (target in in_src) to = area_of(target)
    else { fail(path ":" line ": \"" target "\" is in neither root"); next }
    if (!(from in rank)) { unplaced[from] = 1; next }
    if (!(to in rank)) { unplaced[to] = 1; next }
    count[from, to]++
    if (rank[to] > rank[from]) {
      upward++
      if (mode != "--matrix") print path ":" line ": " from " -> " to " (" target ")"
    }
  }
  END {
    for (h in implemented_in) {
      if (!(h in in_include)) fail(layers ": " h " is no public header")
      if (!(implemented_in[h] in rank)) fail(layers ": " h ": " implemented_in[h] " is no area")
    }
    for (a in unplaced) fail("area " a " has no floor in " layers)
    if (mode == "--matrix") {
      printf "%-12s", "from \\ to"
      for (j = 1; j <= areas; j++) printf " %5.5s", floor[j]
      printf "\n"
      for (i = 1; i <= areas; i++) {
        printf "%-12s", floor[i]
        for (j = 1; j <= areas; j++) {
          n = count[floor[i], floor[j]] + 0
          printf " %4s%s", n ? n : ".", (j > i && n) ? "*" : " "
        }
        printf "\n"
      }
      printf "upward includes: %d\n", upward
      exit status
    }
    if (upward) fail(upward " include(s) run from a lower area to a higher one")
    else if (!status) print "check_layers: " areas " areas, no include runs upward"
    exit status
  }
' "$layers" "$tmp/sources" "$tmp/public" "$tmp/includes"
