#!/bin/sh
# Configures (once) and builds one build directory.
#
# usage: scripts/build.sh BUILD_DIR [CMAKE_OPTION...] [-- TARGET...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
opts=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	opts="$opts $1"
	shift
done
[ $# -gt 0 ] && shift

if [ ! -f "$dir/build.ninja" ]; then
	# shellcheck disable=SC2086 # one word per option
	cmake -S "$root" -B "$dir" -G Ninja $opts
fi
ninja -C "$dir" "$@"
