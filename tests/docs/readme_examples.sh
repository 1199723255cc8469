#!/usr/bin/env bash
# Compiles and runs every C example of the README, taken from the README itself so that the text
# cannot drift from the library again. Each ```c block is one program, built as strict C11 with
# warnings as errors against the public headers and the built shared library, and run in an
# empty directory of its own: it must build, exit 0 and print at least one line on stdout.
# A block is, by its content or the marker line just before its fence:
#   - a whole program when it defines main;
#   - otherwise the body of main (its #include lines are moved above main, and main returns 0
#     after the block);
#   - after "<!-- example: http-host -->": file-scope code of a host with its own HTTP server. It
#     is built after http_host.h (the imaginary server's declarations: conn_t, http_req_t,
#     send_reply, http_serve) and linked with http_host.c, whose main opens a database and
#     calls the block's serve_rest(db); its http_serve hands the callback a few requests and
#     fails on a status other than expected.
# Compiler messages point at README lines.
#
# usage: readme_examples.sh README CC LIBRARY INCLUDE_DIR [FLAG...]
# FLAGs (the library's sanitizer flags, if any) are passed to every compile and link: a sanitized
# library can only be loaded by a program linked with the same runtime.
set -euo pipefail
readme=$1 cc=$2 lib=$3 inc=$4
shift 4
flags=("$@")
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "readme_examples: $*" >&2; exit 1; }
[ -f "$readme" ] || fail "no README at $readme"
[ -f "$lib" ] || fail "no library at $lib (build the quazimbrel target first)"
libdir=$(cd "$(dirname "$lib")" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qz_readme.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Block i goes to $tmp/i.block with its kind in $tmp/i.kind and the README line of its first
# code line in $tmp/i.line.
awk -v out="$tmp" '
  function fail(msg) { print "readme_examples: " FILENAME ":" NR ": " msg > "/dev/stderr"; bad = 1 }
  !inside && /^```c[[:space:]]*$/ {
    inside = 1; ++n; kind = "plain"
    if (last ~ /^<!-- example: [a-z-]+ -->$/) {
      kind = last; sub(/^<!-- example: /, "", kind); sub(/ -->$/, "", kind)
      if (kind != "http-host") fail("unknown example kind \"" kind "\"")
    }
    print kind > (out "/" n ".kind"); close(out "/" n ".kind")
    print NR + 1 > (out "/" n ".line"); close(out "/" n ".line")
    printf "" > (out "/" n ".block")
    next
  }
  inside && /^```[[:space:]]*$/ { inside = 0; close(out "/" n ".block"); last = ""; next }
  inside { print > (out "/" n ".block"); next }
  /[^[:space:]]/ { last = $0 }
  END {
    if (inside) fail("a ```c block is not closed")
    if (bad) exit 1
    print n + 0 > (out "/count")
  }
' "$readme" || fail "cannot read the examples of $readme"
count=$(cat "$tmp/count")
[ "$count" -gt 0 ] || fail "no \`\`\`c block in $readme"

cflags=(-std=c11 -Wall -Wextra -Wpedantic -Werror ${flags[@]+"${flags[@]}"} -I"$inc")
failed=0
for i in $(seq 1 "$count"); do
  kind=$(cat "$tmp/$i.kind") line=$(cat "$tmp/$i.line")
  name="example $i (README line $line, $kind)"
  src=$tmp/$i.c extra=()
  if [ "$kind" = http-host ]; then
    { echo '#include "http_host.h"'; echo "#line $line \"$readme\""; cat "$tmp/$i.block"; } \
      >"$src"
    extra=(-I"$here" "$here/http_host.c")
  elif grep -Eq '(^|[^[:alnum:]_])main[[:space:]]*\(' "$tmp/$i.block"; then
    { echo "#line $line \"$readme\""; cat "$tmp/$i.block"; } >"$src"
  else
    # The block's includes above main, each at its own README line; blanked in the body so the
    # body's lines keep theirs.
    awk -v first="$line" -v file="$readme" '
      { code[NR] = $0 }
      END {
        for (k = 1; k <= NR; ++k)
          if (code[k] ~ /^[[:space:]]*#[[:space:]]*include/) {
            printf "#line %d \"%s\"\n%s\n", first + k - 1, file, code[k]; code[k] = ""
          }
        printf "int main(void) {\n#line %d \"%s\"\n", first, file
        for (k = 1; k <= NR; ++k) print code[k]
        print "return 0;\n}"
      }' "$tmp/$i.block" >"$src"
  fi
  if ! "$cc" "${cflags[@]}" "$src" ${extra[@]+"${extra[@]}"} -o "$tmp/$i" "$lib" \
      -Wl,-rpath,"$libdir" 2>"$tmp/$i.cc"; then
    cat "$tmp/$i.cc" >&2
    echo "readme_examples: $name does not compile" >&2
    failed=1
    continue
  fi
  mkdir "$tmp/run$i"
  status=0
  (cd "$tmp/run$i" && "$tmp/$i") >"$tmp/$i.out" 2>"$tmp/$i.err" </dev/null || status=$?
  sed "s/^/  [$i] /" "$tmp/$i.out"
  if [ "$status" -ne 0 ]; then
    cat "$tmp/$i.err" >&2
    echo "readme_examples: $name exited with status $status" >&2
    failed=1
  elif [ ! -s "$tmp/$i.out" ]; then
    cat "$tmp/$i.err" >&2
    echo "readme_examples: $name printed nothing" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
echo "readme_examples: $count examples ok"
