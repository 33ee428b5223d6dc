#!/bin/sh
# Builds every fuzz/*_fuzz.c and *_fuzz.cpp with clang's libFuzzer plus
# AddressSanitizer/UBSan and runs each for SECONDS (default 20).
#
# A target names the sources it needs (C or C++) on a first-lines comment
#   // sources: platform/libubox/src/blob.c ...
# and optionally the pkg-config modules it links with and flags for every
# compile
#   // pkg-config: json-c
#   // cflags: -DNAME
# Include dirs are each source's directory, its include/ and ../include.
#
# Usage: fuzz/run.sh [SECONDS [TARGET...]]   (FUZZ_OUT= build dir, default
# build-fuzz; TARGETs by name, e.g. uci_parse_fuzz; default all)
# Seeds, if any, come from fuzz/<target>.corpus/. Corpora are kept in $FUZZ_OUT/corpus/<target>; crashes go to
# $FUZZ_OUT/crashes/<target>/ and make the script exit non-zero.
set -eu

secs=${1:-20}
[ $# -gt 0 ] && shift
only=" $* "
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${FUZZ_OUT:-$root/build-fuzz}
cc=${CC_FUZZ:-clang}
cxx=${CXX_FUZZ:-clang++}
flags="-g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

mkdir -p "$out"
failed=0
found=0

for src in "$here"/*_fuzz.c "$here"/*_fuzz.cpp; do
	[ -e "$src" ] || continue
	name=$(basename "$src")
	name=${name%.*}
	case "$only" in
	"  " | *" $name "*) ;;
	*) continue ;;
	esac
	found=$((found + 1))

	sources=$(head -n 5 "$src" | sed -n 's,^// *sources: *,,p')
	modules=$(head -n 5 "$src" | sed -n 's,^// *pkg-config: *,,p')
	cflags=$(head -n 5 "$src" | sed -n 's,^// *cflags: *,,p')
	incs=""
	objs=""
	for s in $sources; do
		d=$(dirname "$root/$s")
		incs="$incs -I$d -I$d/include -I$(dirname "$d")/include"
	done
	pc_cflags=""
	pc_libs=""
	if [ -n "$modules" ]; then
		pc_cflags=$(pkg-config --cflags $modules)
		pc_libs=$(pkg-config --libs $modules)
	fi

	echo "== $name: building"
	objdir="$out/obj/$name"
	mkdir -p "$objdir"
	for s in $sources; do
		# by path: two sources may share a file name
		o="$objdir/$(printf %s "$s" | tr / _).o"
		# -fsanitize=fuzzer-no-link: library code is instrumented for
		# coverage but gets no main() of its own
		case "$s" in
		*.cpp) compile="$cxx -std=gnu++20" ;;
		*) compile="$cc -std=gnu11" ;;
		esac
		$compile -g -O1 -fsanitize=fuzzer-no-link,address,undefined \
			-fno-sanitize-recover=undefined -fno-omit-frame-pointer \
			$cflags $incs $pc_cflags -c "$root/$s" -o "$o"
		objs="$objs $o"
	done
	case "$src" in
	*.cpp) $cxx -std=gnu++20 $flags $cflags $incs $pc_cflags "$src" $objs $pc_libs -o "$out/$name" ;;
	*) $cc -std=gnu11 $flags $cflags $incs $pc_cflags "$src" $objs $pc_libs -o "$out/$name" ;;
	esac

	corpus="$out/corpus/$name"
	crashes="$out/crashes/$name"
	mkdir -p "$corpus" "$crashes"
	seeds="$here/$name.corpus"
	[ -d "$seeds" ] || seeds=""

	echo "== $name: running ${secs}s"
	if ! "$out/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
		-artifact_prefix="$crashes/" -print_final_stats=1 \
		"$corpus" $seeds >"$out/$name.log" 2>&1; then
		echo "== $name: FAILED (see $out/$name.log, inputs in $crashes)"
		tail -n 40 "$out/$name.log"
		failed=$((failed + 1))
	else
		runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
		echo "== $name: ok, ${runs:-?} runs"
	fi
done

if [ "$found" -eq 0 ]; then
	echo "no fuzz targets found in $here" >&2
	exit 1
fi
echo "$((found - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
