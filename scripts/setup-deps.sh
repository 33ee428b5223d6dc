#!/bin/sh
# Installs the Debian 12 packages that are missing for the demo or for the
# tests (nothing is installed when all are there), and for both the driver
# of the browser that shows the web page, from its npm lock file.
#
# usage: scripts/setup-deps.sh demo|test|bigendian
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# building the daemon, the stand-ins (crypt(3) for the web server's
# logins) and the test harness; the sandbox (namespaces, iptables, the
# kernel ipset behind the recording one; the protocol and service names
# iptables and the IP rule check resolve); the browser that shows the web
# page; netlink to the kernel's sets and queue for the thread that reads
# DNS answers
demo="build-essential cmake ninja-build pkg-config libjson-c-dev libcrypt-dev libgtest-dev libgmock-dev
	libmnl-dev libnetfilter-queue-dev iptables ipset iproute2 util-linux netbase chromium"
# the test suite adds the clock faker, the fuzzers' compiler and runtime,
# the shell script checker, a JSON checker for the package files, and for
# the domain filter's resolver way the real dnsmasq (built with ipset; the
# binary only: Debian's dnsmasq package would start a system service) and
# dig for the client's lookups
test="$demo faketime clang libclang-rt-14-dev shellcheck jq dnsmasq-base bind9-dnsutils"
# the big-endian leg: the unit tests cross-built for s390x and run under
# qemu-user, against the s390x multiarch runtime and libraries
bigendian="cmake ninja-build pkg-config g++-s390x-linux-gnu qemu-user libc6:s390x
	libstdc++6:s390x libjson-c-dev:s390x libgtest-dev:s390x libmnl-dev:s390x
	libnetfilter-queue-dev:s390x"

case ${1:-} in
demo) wanted=$demo browser=1 ;;
test) wanted=$test browser=1 ;;
bigendian) wanted=$bigendian browser=0 ;;
*) echo "usage: $0 demo|test|bigendian" >&2; exit 2 ;;
esac

missing=
for p in $wanted; do
	if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
		missing="$missing $p"
	fi
done
# Node.js runs the browser driver; Debian's unless a node and an npm are
# there already (the driver needs Node.js 20 or later)
if [ $browser = 1 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
	missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
	if [ "$(id -u)" != 0 ]; then
		echo "missing packages:$missing (run as root to install them)" >&2
		exit 1
	fi
	echo "installing:$missing"
	export DEBIAN_FRONTEND=noninteractive
	case $missing in
	*:s390x*)
		if ! dpkg --print-foreign-architectures | grep -qx s390x; then
			dpkg --add-architecture s390x
		fi
		;;
	esac
	apt-get update -q
	case $missing in
	*libc6:s390x*)
		# alone first: installed together with the rest, apt can refuse when its
		# lists offer the host a newer libc6 point release than s390x ("held
		# broken packages"); alone, it takes the host's libc6 version
		apt-get install -y -q --no-install-recommends libc6:s390x
		;;
	esac
	# shellcheck disable=SC2086 # one word per package
	apt-get install -y -q --no-install-recommends $missing
fi

# the driver (playwright-core, pointed at Debian's Chromium; it downloads no
# browser) into tests/browser/node_modules, again only when the lock changed
dir=$root/tests/browser
if [ $browser = 1 ] && ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock"; then
	echo "installing the browser driver into $dir/node_modules"
	(cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
	cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
fi
