#!/bin/sh
# Builds the daemon and runs a short guided tour of it in the sandbox:
# bus requests and their replies, the chains, the sets and the UCI files,
# screenshots of the web page (into BUILD_DIR/demo-screenshots), then a
# shell inside the sandbox when there is a terminal.
#
# usage: scripts/demo.sh            (as root; BUILD_DIR defaults to build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/setup-deps.sh" demo
"$root/scripts/build.sh" "$build" -- domain_filter netmgr ubusd ubus_cli ipset_recorder webd
DEMO_WEBD=$build/platform/webd/webd DEMO_SCREENSHOTS=$build/demo-screenshots \
	exec "$root/tests/sandbox/sandbox.sh" -e "$build/sandbox.env" -- sh "$root/tests/sandbox/demo.sh"
