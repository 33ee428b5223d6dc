#!/bin/sh
# Inside the sandbox: starts the daemon and webd on 127.0.0.1:8080, serving
# the page from this tree with the accounts of rpcd.uci and the package's
# ACL file; returns once both answer. Used by the browser tests and the demo.
#
# usage: start-web.sh WEBD
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
webd=$1

# Polls COMMAND every 20 ms for at most 5 s.
wait_for()
{
	i=0
	while ! "$@" >/dev/null 2>&1; do
		i=$((i + 1))
		[ $i -le 250 ] || return 1
		sleep 0.02
	done
}

cp "$here/rpcd.uci" /etc/config/rpcd || exit 1
mkdir -p "$SANDBOX_RUN/acl.d" &&
	cp "$src/openwrt/files/domain-filter.rpcd.json" "$SANDBOX_RUN/acl.d/domain-filter.json" || exit 1

if ! ubus list domain_filter >/dev/null 2>&1; then
	domain_filter >>"$SANDBOX_RUN/daemon.out" 2>>"$SANDBOX_RUN/daemon.err" &
	wait_for ubus list domain_filter || { echo "the daemon did not come up" >&2; cat "$SANDBOX_RUN/daemon.err" >&2; exit 1; }
fi

"$webd" -p 127.0.0.1:8080 -h "$src/www" -a "$SANDBOX_RUN/acl.d" -c /etc/config \
	>>"$SANDBOX_RUN/webd.log" 2>&1 &
wait_for grep -q 'listening on' "$SANDBOX_RUN/webd.log" ||
	{ echo "webd did not come up" >&2; cat "$SANDBOX_RUN/webd.log" >&2; exit 1; }
