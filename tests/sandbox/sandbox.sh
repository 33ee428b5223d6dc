#!/bin/sh
# Runs a command in a throw-away router sandbox:
#   - its own mount, network and PID namespaces (whatever is left running
#     inside dies with the command);
#   - private tmpfs on /tmp and /run (so /var/run), an overlay on /etc with an
#     empty /etc/config: the host's files are never touched;
#   - lo up, and the chains created and hooked into FORWARD by the router's
#     own openwrt/files/firewall.include, so in the router's order:
#     NEW_MAC_FILTER, DOMAIN_FILTER, DOMAIN_FILTER_DNS_GUARD, NEW_IP_FILTER,
#     and NEW_MAC_FILTER, DOMAIN_FILTER, DOMAIN_FILTER_DNS_GUARD in
#     ip6tables (DOMAIN_FILTER_DNS_GUARD also from the nat tables'
#     PREROUTING);
#   - a ubusd on the default socket /var/run/ubus/ubus.sock and the stand-in
#     network manager serving network.interface dump from a JSON file;
#   - PATH starting with /run/sandbox/bin, which holds the recording ipset,
#     ubus, ubusd, netmgr and domain_filter.
#
# usage: sandbox.sh [-e ENVFILE] [--no-bus] [--no-netmgr] [--] COMMAND [ARG...]
#
# The programs come from these variables, set in the environment or in
# ENVFILE (the build writes one: <build>/sandbox.env):
#   SANDBOX_DAEMON  the domain_filter daemon
#   SANDBOX_UBUSD   the bus daemon        SANDBOX_UBUS    the ubus CLI
#   SANDBOX_NETMGR  the network manager   SANDBOX_IPSET   the recording ipset
# Inside, the command also sees SANDBOX_DIR (this script's directory, with
# the default network.uci and netmgr-dump.json) and SANDBOX_RUN=/run/sandbox,
# where the state lives: ubusd.pid, netmgr.pid, their logs, netmgr.json (the
# dump served). The recording ipset keeps its model in /run/ipset-model and
# its log in /run/ipset.log (see ipset_recorder.cpp).
#
# Exit status: the command's; 77 when namespaces cannot be made (not root),
# 70 when the sandbox could not be set up.

set -u

here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"

if [ "${SANDBOX_INNER:-}" != 1 ]; then
	# gtest lists its tests at ctest time through this script: no sandbox
	# is needed for that
	for a in "$@"; do
		case $a in
		--gtest_list_tests) 
			while [ $# -gt 0 ] && [ "$1" != -- ] && [ "${1#-}" != "$1" ]; do
				[ "$1" = -e ] && shift
				shift
			done
			[ "${1:-}" = -- ] && shift
			exec "$@"
			;;
		esac
	done
	if [ "$(id -u)" != 0 ] || ! unshare -m -n true 2>/dev/null; then
		echo "sandbox: cannot create namespaces (run as root)" >&2
		exit 77
	fi
	SANDBOX_INNER=1 exec unshare -m -n -p -f --mount-proc --kill-child -- "$self" "$@"
fi

start_bus=1
start_netmgr=1
while [ $# -gt 0 ]; do
	case $1 in
	-e)
		# shellcheck disable=SC1090 # written by the build
		. "$2" || exit 70
		shift 2
		;;
	--no-bus)
		start_bus=0
		start_netmgr=0
		shift
		;;
	--no-netmgr)
		start_netmgr=0
		shift
		;;
	--)
		shift
		break
		;;
	*)
		break
		;;
	esac
done
[ $# -gt 0 ] || { echo "usage: sandbox.sh [-e ENVFILE] [--no-bus] [--no-netmgr] [--] COMMAND [ARG...]" >&2; exit 70; }

die()
{
	echo "sandbox: $*" >&2
	exit 70
}

for v in SANDBOX_DAEMON SANDBOX_UBUSD SANDBOX_UBUS SANDBOX_NETMGR SANDBOX_IPSET; do
	eval "p=\${$v:-}"
	# shellcheck disable=SC2154 # set by the eval
	[ -n "$p" ] || die "$v is not set"
	case $p in
	/tmp/*) die "$v=$p lies under /tmp, which the sandbox hides" ;;
	esac
done

# Mounts: nothing below propagates back to the host.
mount --make-rprivate / || die "cannot make / private"
mount -t tmpfs -o mode=0755 sandbox-run /run || die "cannot mount /run"
[ -L /var/run ] || mount --bind /run /var/run || die "cannot mount /var/run"
mount -t tmpfs -o mode=1777 sandbox-tmp /tmp || die "cannot mount /tmp"

SANDBOX_RUN=/run/sandbox
mkdir -p "$SANDBOX_RUN/bin" "$SANDBOX_RUN/etc-upper" "$SANDBOX_RUN/etc-work" /run/ubus
mount -t overlay sandbox-etc \
	-o "lowerdir=/etc,upperdir=$SANDBOX_RUN/etc-upper,workdir=$SANDBOX_RUN/etc-work" /etc ||
	die "cannot mount the /etc overlay"
if [ -d /etc/config ]; then
	# a host that has UCI files of its own: start from none all the same
	mount -t tmpfs -o mode=0755 sandbox-config /etc/config || die "cannot mount /etc/config"
else
	mkdir /etc/config || die "cannot create /etc/config"
fi
cp "$here/network.uci" /etc/config/network || die "cannot write /etc/config/network"

# Network: only lo, and the chains as the router's firewall include makes
# them. Finding them new, the include restarts a daemon that procd runs
# through /etc/init.d/domain_filter: the sandbox hides any such script of
# the host (in its /etc overlay), so the include never starts a daemon here.
ip link set lo up || die "cannot bring lo up"
rm -f /etc/init.d/domain_filter || die "cannot hide /etc/init.d/domain_filter"
sh "$here/../../openwrt/files/firewall.include" || die "the firewall include failed"
for chain in NEW_MAC_FILTER DOMAIN_FILTER DOMAIN_FILTER_DNS_GUARD NEW_IP_FILTER; do
	iptables -w -C FORWARD -j "$chain" 2>/dev/null || die "chain $chain is not hooked"
done
for chain in NEW_MAC_FILTER DOMAIN_FILTER DOMAIN_FILTER_DNS_GUARD; do
	ip6tables -w -C FORWARD -j "$chain" 2>/dev/null || die "IPv6 chain $chain is not hooked"
done
for tool in iptables ip6tables; do
	"$tool" -w -t nat -C PREROUTING -j DOMAIN_FILTER_DNS_GUARD 2>/dev/null ||
		die "$tool: DOMAIN_FILTER_DNS_GUARD is not hooked into the nat table"
done

ln -s "$SANDBOX_IPSET" "$SANDBOX_RUN/bin/ipset"
ln -s "$SANDBOX_UBUS" "$SANDBOX_RUN/bin/ubus"
ln -s "$SANDBOX_UBUSD" "$SANDBOX_RUN/bin/ubusd"
ln -s "$SANDBOX_NETMGR" "$SANDBOX_RUN/bin/netmgr"
ln -s "$SANDBOX_DAEMON" "$SANDBOX_RUN/bin/domain_filter"
PATH="$SANDBOX_RUN/bin:/usr/sbin:/sbin:$PATH"
cp "$here/netmgr-dump.json" "$SANDBOX_RUN/netmgr.json"
SANDBOX_DIR=$here
export PATH SANDBOX_DIR SANDBOX_RUN SANDBOX_DAEMON SANDBOX_UBUSD SANDBOX_UBUS SANDBOX_NETMGR SANDBOX_IPSET

sock=/var/run/ubus/ubus.sock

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

if [ $start_bus = 1 ]; then
	"$SANDBOX_UBUSD" -s "$sock" >>"$SANDBOX_RUN/ubusd.log" 2>&1 &
	echo $! >"$SANDBOX_RUN/ubusd.pid"
	wait_for "$SANDBOX_UBUS" -s "$sock" list || die "ubusd did not come up ($SANDBOX_UBUSD)"
fi
if [ $start_netmgr = 1 ]; then
	"$SANDBOX_NETMGR" -s "$sock" "$SANDBOX_RUN/netmgr.json" >>"$SANDBOX_RUN/netmgr.log" 2>&1 &
	echo $! >"$SANDBOX_RUN/netmgr.pid"
	wait_for "$SANDBOX_UBUS" -s "$sock" list network.interface ||
		die "the network manager did not come up ($SANDBOX_NETMGR)"
fi

# PID 1 of the namespace: run the command as a child and leave with its
# status; leaving ends everything else started in here.
"$@"
exit $?
