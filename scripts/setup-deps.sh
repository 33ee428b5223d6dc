#!/bin/sh
# Installs the Debian 12 packages that are missing for the demo or for the
# tests (nothing is installed when all are there).
#
# usage: scripts/setup-deps.sh demo|test
set -eu

# building the daemon, the stand-ins and the test harness; the sandbox
# (namespaces, iptables, the kernel ipset behind the recording one)
demo="build-essential cmake ninja-build pkg-config libjson-c-dev libgtest-dev libgmock-dev
	iptables ipset iproute2 util-linux"
# the test suite adds the clock faker, the fuzzers' compiler and runtime,
# the shell script checker and a JSON checker for the package files
test="$demo faketime clang libclang-rt-14-dev shellcheck jq"

case ${1:-} in
demo) wanted=$demo ;;
test) wanted=$test ;;
*) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

missing=
for p in $wanted; do
	if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
		missing="$missing $p"
	fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
	echo "missing packages:$missing (run as root to install them)" >&2
	exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086 # one word per package
apt-get install -y -q --no-install-recommends $missing
