#!/bin/sh
# Inside the sandbox (sandbox.sh starts it): the daemon, webd serving the
# page from the tree on 127.0.0.1:8080 with the accounts of rpcd.uci and
# the package's ACL file, then the browser tests.
#
# usage: run.sh WEBD OUT_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
webd=$1
out=$2

for need in /usr/bin/chromium "$here/node_modules/playwright-core"; do
	if [ ! -e "$need" ]; then
		echo "browser test: $need is missing (run scripts/setup-deps.sh test)" >&2
		exit 1
	fi
done
mkdir -p "$out" || exit 1

# the browser's profile and caches stay in the sandbox's private /tmp
export HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/.config XDG_CACHE_HOME=/tmp/home/.cache
mkdir -p "$HOME"

"$here/start-web.sh" "$webd" || exit 1

cd "$here" && OUT_DIR=$out node --test --test-reporter=tap page.test.mjs
