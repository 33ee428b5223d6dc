#!/bin/sh
# Builds and runs every test: the plain build and the AddressSanitizer +
# UBSan build (unit and integration tests through ctest), the tree built
# against the stand-ins staged as installed libraries (unit tests), the
# unit tests cross-built for big-endian s390x and run under qemu-user, then
# a short fuzzing run when fuzz/run.sh is there. Ends non-zero if anything
# failed.
#
# usage: scripts/test.sh            (as root: the integration tests need
#                                    namespaces)
# BUILD_DIR (default build) names the plain build; the others are
# BUILD_DIR-asan, BUILD_DIR-prefix, BUILD_DIR-s390x and BUILD_DIR-fuzz. FUZZ_SECONDS per
# target, default 10.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
failed=

"$root/scripts/setup-deps.sh" test || exit 1

run_suite()
{
	name=$1
	dir=$2
	shift 2
	echo "=== $name build"
	if ! "$root/scripts/build.sh" "$dir" "$@"; then
		failed="$failed $name-build"
		return
	fi
	echo "=== $name tests"
	# a test without a timeout of its own gets five minutes
	if ! ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure; then
		failed="$failed $name-tests"
	fi
}

# The stand-ins of a build, staged as an install of the OpenWrt libraries:
# their public headers and shared libraries, nothing else.
stage_libraries()
{
	rm -rf "$2" && mkdir -p "$2/include" "$2/lib" &&
		cp -R "$root/platform/libubox/include/libubox" "$2/include/" &&
		cp "$root"/platform/libubus/include/*.h "$root/platform/libuci/include/uci.h" \
			"$2/include/" &&
		cp "$1/platform/libubox/libubox.so" "$1/platform/libubox/libblobmsg_json.so" \
			"$1/platform/libubus/libubus.so" "$1/platform/libuci/libuci.so" "$2/lib/"
}

run_suite plain "$build"

# The path of a router build: the OpenWrt libraries found installed under
# CMAKE_PREFIX_PATH instead of built here. The plain build's stand-ins play
# the installed libraries, so any file of the tree, tests included, that
# reaches past the libraries' real headers fails to build here. The whole
# tree is built; its unit tests run (the integration tests run the same
# code through the plain build).
prefix="$build-prefix/openwrt"
if stage_libraries "$build" "$prefix"; then
	echo "=== installed-libraries build"
	if "$root/scripts/build.sh" "$build-prefix" -DCMAKE_PREFIX_PATH="$prefix"; then
		echo "=== installed-libraries tests"
		ctest --test-dir "$build-prefix" -j "$jobs" --timeout 300 -LE integration \
			--output-on-failure || failed="$failed installed-libraries-tests"
	else
		failed="$failed installed-libraries-build"
	fi
else
	failed="$failed installed-libraries-setup"
fi

run_suite sanitizers "$build-asan" -DSANITIZE=ON

# Routers are often big-endian and the bus puts integers on the wire
# big-endian: the unit tests once more on a big-endian target (the
# integration tests need the host's kernel and tools; they stay native).
if "$root/scripts/setup-deps.sh" bigendian; then
	run_suite big-endian "$build-s390x" \
		-DCMAKE_TOOLCHAIN_FILE="$root/cmake/s390x-linux-gnu.cmake" -- unit_tests
else
	failed="$failed big-endian-setup"
fi

if [ -x "$root/fuzz/run.sh" ]; then
	echo "=== fuzzing"
	if ! FUZZ_OUT="$build-fuzz" "$root/fuzz/run.sh" "${FUZZ_SECONDS:-10}"; then
		failed="$failed fuzz"
	fi
fi

if [ -n "$failed" ]; then
	echo "=== FAILED:$failed"
	exit 1
fi
echo "=== all passed"
