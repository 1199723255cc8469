#!/usr/bin/env bash
# The shared library exports exactly the C interface: the dynamic symbols it defines must be the
# functions that the public headers declare with QZ_API, no more (no internal symbol leaks) and
# no fewer (no declared function is missing).
#
# usage: check_exports.sh LIBRARY INCLUDE_DIR
set -euo pipefail
lib=$1 include=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qz_exports.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u >"$tmp/exported"

# A declaration starts with QZ_API at the beginning of a line; the name is the identifier right
# before the first '(' of the declaration, which may be on a later line.
find "$include" -name '*.h' -print0 | sort -z | xargs -0 awk '
  /^[ \t]*QZ_API[ \t]/ { decl = ""; in_decl = 1 }
  in_decl {
    decl = decl " " $0
    if (index(decl, "(") > 0) {
      head = substr(decl, 1, index(decl, "(") - 1)
      sub(/[ \t]+$/, "", head)
      n = split(head, words, /[^A-Za-z0-9_]+/)
      print words[n]
      in_decl = 0
    }
  }' | sort -u >"$tmp/declared"

[ -s "$tmp/exported" ] || { echo "check_exports: no exported symbols in $lib" >&2; exit 1; }
[ -s "$tmp/declared" ] || { echo "check_exports: no QZ_API declarations under $include" >&2; exit 1; }

status=0
leaked=$(comm -23 "$tmp/exported" "$tmp/declared")
missing=$(comm -13 "$tmp/exported" "$tmp/declared")
if [ -n "$leaked" ]; then
  echo "check_exports: exported but declared in no public header:" >&2
  sed 's/^/  /' <<<"$leaked" >&2
  status=1
fi
if [ -n "$missing" ]; then
  echo "check_exports: declared with QZ_API but not exported:" >&2
  sed 's/^/  /' <<<"$missing" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check_exports: $(wc -l <"$tmp/exported") symbols, all declared"
exit $status
