#!/usr/bin/env bash
# Installs the built library into a temporary prefix and consumes it as a host would: every
# installed header compiles alone as C11, and all together as C++17, with warnings as errors and
# only <prefix>/include on the path; a small host, including the umbrella both as <quazimbrel.h>
# and as <quazimbrel/quazimbrel.h>, is built through the CMake package (find_package(Quazimbrel))
# and through pkg-config (as C and as C++) and run against the installed library.
#
# usage: consume_installed.sh BUILD_DIR CONSUMER_DIR CMAKE CC CXX GENERATOR [FLAG...]
# FLAGs (the library's sanitizer flags, if any) are passed to every consumer compile and link:
# a sanitized library can only be loaded by a program linked with the same runtime.
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cc=$4 cxx=$5 generator=$6
shift 6
flags=("$@")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qz_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "consume_installed: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libquazimbrel.so' -print -quit)")
[ -n "$libdir" ] && [ -d "$libdir" ] || fail "libquazimbrel.so not installed"
[ -e "$libdir/libquazimbrel.so.0" ] || fail "libquazimbrel.so.0 (soname link) not installed"
[ -e "$libdir/libquazimbrel.so.0.1.0" ] || fail "libquazimbrel.so.0.1.0 not installed"
soname=$(readelf -d "$libdir/libquazimbrel.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libquazimbrel.so.0 ] || fail "soname is '$soname'"

# The headers sit in <prefix>/include/quazimbrel and find each other from there, so a host needs
# only <prefix>/include on its path; <quazimbrel.h> beside the folder forwards to the umbrella.
inc=$prefix/include
[ -f "$inc/quazimbrel/quazimbrel.h" ] || fail "quazimbrel/quazimbrel.h not installed"
[ -f "$inc/quazimbrel.h" ] || fail "quazimbrel.h (forwarding header) not installed"
for dir in "$inc"/quazimbrel/*/; do
  area=$(basename "$dir")
  [ ! -e "$inc/$area" ] || fail "$inc/$area installed: the area folders belong under quazimbrel/"
done

# Each header on its own as C11 (the typedef keeps a header that declares nothing from making an
# empty translation unit), then all of them together as C++17, each with only <prefix>/include on
# the path.
(cd "$inc/quazimbrel" && find . -name '*.h' | sed 's|^\./|quazimbrel/|' | sort) >"$tmp/headers"
export QZ_CC=$cc QZ_INC=$inc
xargs -P 4 -I{} sh -c 'printf "#include <%s>\ntypedef int qz_header_check;\n" "$1" |
  "$QZ_CC" -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$QZ_INC" -x c - ||
  { echo "consume_installed: $1 does not compile alone as C11" >&2; exit 255; }' sh {} \
  <"$tmp/headers" || fail "a header does not compile alone as C11"
sed 's/.*/#include <&>/' "$tmp/headers" |
  "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$inc" -x c++ - ||
  fail "the headers do not compile as C++17"

# Through the CMake package: the consumer is built with each spelling of the umbrella include,
# and the package must put <prefix>/include, and nothing else, on the host's path.
cflags="${flags[*]:-}"
"$cmake" -S "$consumer" -B "$tmp/cmake-build" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DQZ_EXPECTED_INCLUDE_DIR="$inc" \
  >"$tmp/cmake-configure.log" 2>&1 ||
  { cat "$tmp/cmake-configure.log" >&2; fail "consumer configure through find_package failed"; }
"$cmake" --build "$tmp/cmake-build" >"$tmp/cmake-build.log" 2>&1 ||
  { cat "$tmp/cmake-build.log" >&2; fail "consumer build through find_package failed"; }
for program in consumer consumer_folder; do
  needed=$(readelf -d "$tmp/cmake-build/$program" | grep -c 'NEEDED.*\[libquazimbrel.so.0\]' || true)
  [ "$needed" = 1 ] || fail "$program does not link libquazimbrel.so.0 by its soname"
  "$tmp/cmake-build/$program" || fail "$program built through find_package failed"
done

# Through pkg-config: the same flags, as C and as C++, with each spelling.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion quazimbrel)" = 0.1.0 ] || fail "pkg-config version is not 0.1.0"
read -r -a pc_cflags <<<"$(pkg-config --cflags quazimbrel)"
read -r -a pc_libs <<<"$(pkg-config --libs quazimbrel)"
[ "${pc_cflags[*]}" = "-I$inc" ] || fail "pkg-config --cflags is '${pc_cflags[*]}', not -I$inc"
if printf '#include <core/export.h>\n' |
    "$cc" -fsyntax-only "${pc_cflags[@]}" -x c - >/dev/null 2>&1; then
  fail "pkg-config's flags put the area folders (core/, ...) on the include path"
fi
for lang in c c++; do
  std=c11 compiler=$cc
  [ "$lang" = c++ ] && std=c++17 compiler=$cxx
  for spelling in short folder; do
    define=()
    [ "$spelling" = folder ] && define=(-DQZ_CONSUMER_FOLDER_INCLUDE)
    out=$tmp/pc-consumer-$lang-$spelling
    "$compiler" -std=$std -Wall -Wextra -Wpedantic -Werror ${flags[@]+"${flags[@]}"} \
      "${pc_cflags[@]}" ${define[@]+"${define[@]}"} -x "$lang" "$consumer/consumer.c" -o "$out" \
      "${pc_libs[@]}" || fail "consumer build as $lang ($spelling include) through pkg-config failed"
    LD_LIBRARY_PATH=$libdir "$out" ||
      fail "$lang consumer ($spelling include) built through pkg-config failed"
  done
done

echo "consume_installed: ok"
