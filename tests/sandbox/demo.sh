#!/bin/sh
# A guided run of the daemon, inside the sandbox (scripts/demo.sh starts it
# through sandbox.sh): bus requests and their replies, then the chains, the
# sets and the UCI files they led to; then a shell when there is a terminal.
set -u

out=$SANDBOX_RUN/daemon.out
err=$SANDBOX_RUN/daemon.err

if [ -t 1 ]; then
	bold=$(printf '\033[1m')
	dim=$(printf '\033[2m')
	off=$(printf '\033[0m')
else
	bold='' dim='' off=''
fi

say()
{
	printf '\n%s== %s%s\n' "$bold" "$*" "$off"
}

# Shows a command line, runs it, and shows its exit status when not 0.
show()
{
	printf '%s$ %s%s\n' "$dim" "$1" "$off"
	sh -c "$1"
	rc=$?
	[ $rc -eq 0 ] || printf '%s[exit %d]%s\n' "$dim" "$rc" "$off"
}

wait_for_object()
{
	i=0
	while ! ubus list domain_filter >/dev/null 2>&1; do
		i=$((i + 1))
		if [ $i -gt 250 ]; then
			echo "the daemon did not come up; its log:" >&2
			cat "$err" >&2
			exit 1
		fi
		sleep 0.02
	done
}

say "The sandbox"
cat <<EOF
Own mount, network and PID namespaces: private /tmp, /run and /etc/config,
only lo. Running: ubusd on /var/run/ubus/ubus.sock and a stand-in network
manager (network.interface dump from $SANDBOX_RUN/netmgr.json).
The router's firewall include has created the chains, empty, and hooked
them into FORWARD: the three for IPv4, and NEW_MAC_FILTER for IPv6 too (a
listed host is the same host over either family). "ipset" is a recorder
that models the sets (this kernel has no hash:mac nor hash:dns).
EOF
show "iptables -S FORWARD"
show "ip6tables -S FORWARD"

say "Start the daemon"
domain_filter >"$out" 2>"$err" &
daemon=$!
wait_for_object
show "ubus -v list domain_filter"
echo "Mode 0 (block list) rules, applied at start-up; the MAC rules in both families:"
show "iptables -S DOMAIN_FILTER; iptables -S NEW_MAC_FILTER"
show "ip6tables -S NEW_MAC_FILTER"

say "Domain filter: allow-list mode, three names"
show "ubus call domain_filter domain_filter_deal '{\"action\":\"set_mode\",\"mode\":1}'"
show "ubus call domain_filter domain_filter_deal '{\"action\":\"add\",\"dns_array\":[{\"dns\":\"openwrt.org\"},{\"dns\":\"example.com\"},{\"dns\":\"debian.org\"}]}'"
show "ubus call domain_filter domain_filter_deal '{\"action\":\"mod\",\"old_array\":[{\"dns\":\"example.com\"}],\"new_array\":[{\"dns\":\"example.net\"}]}'"
show "ubus call domain_filter domain_filter_deal '{\"action\":\"get\"}'"
echo "A request without an action is refused with status 2 (Invalid argument);"
echo "-S makes the CLI return the status as its exit code, without the usage text:"
show "ubus -S call domain_filter domain_filter_deal '{\"dns\":\"x\"}'"

say "MAC filter: two hosts that may not open connections"
show "ubus call domain_filter mac_filter_deal '{\"action\":\"add\",\"mac_array\":[{\"mac\":\"00:11:22:33:44:55\",\"name\":\"tablet\"},{\"mac\":\"a4:5e:60:c1:02:9f\",\"name\":\"console\"}]}'"
show "ubus call domain_filter mac_filter_deal '{\"action\":\"get\",\"start\":0,\"count\":10}'"
echo "Allow-list mode instead: only listed hosts may open connections, over IPv4"
echo "and IPv6 alike (the mode changes the rules, never the set):"
show "ubus call domain_filter mac_filter_deal '{\"action\":\"set_mode\",\"mode\":1}'"
show "iptables -S NEW_MAC_FILTER"
show "ip6tables -S NEW_MAC_FILTER"
show "ubus call domain_filter mac_filter_deal '{\"action\":\"set_mode\",\"mode\":0}'"

say "IP filter: the interfaces, and two rules"
show "ubus call domain_filter ip_filter_dev_get"
show "ubus call domain_filter ip_filter_deal '{\"action\":\"add\",\"name\":\"no-dns-from-vlan2\",\"enable\":1,\"id\":10,\"src_ip\":\"\",\"dst_ip\":\"\",\"proto\":\"TCP+UDP\",\"src_port\":\"\",\"dst_port\":\"53\",\"time_mode\":0,\"in_dev\":\"VLAN2\",\"out_dev\":\"WAN1\",\"strategy\":1}'"
show "ubus call domain_filter ip_filter_deal '{\"action\":\"add\",\"name\":\"smb-for-lan\",\"enable\":1,\"id\":20,\"src_ip\":\"192.168.1.10-192.168.1.20\",\"dst_ip\":\"\",\"proto\":\"tcp\",\"src_port\":\"\",\"dst_port\":\"137-139\",\"time_mode\":0,\"in_dev\":\"all_lan\",\"out_dev\":\"\",\"strategy\":0}'"
show "ubus call domain_filter ip_filter_deal '{\"action\":\"get\"}'"

say "A second later"
echo "Saves, set refills and the IP chain are deferred by one second after"
echo "the last change, so a burst of requests costs one run of each."
sleep 2
show "iptables -S DOMAIN_FILTER"
show "iptables -S NEW_MAC_FILTER"
show "ip6tables -S NEW_MAC_FILTER"
show "iptables -S NEW_IP_FILTER"
echo "Every ipset call the daemon made, with the restore files it read:"
show "cat /run/ipset.log"
show "ipset list domain_filter_dns_list"
show "ipset list mac_filter_mac_list"

say "UCI files"
show "cat /etc/config/domain_filter"
show "cat /etc/config/mac_filter"
show "cat /etc/config/ip_filter"

say "The daemon's log (ulog on stderr) and traces (stdout)"
show "cat $err $out"

say "The web page"
# scripts/demo.sh names webd and the screenshot folder
if [ -n "${DEMO_WEBD:-}" ] && [ -n "${DEMO_SCREENSHOTS:-}" ]; then
	browser=$SANDBOX_DIR/../browser
	if "$browser/start-web.sh" "$DEMO_WEBD"; then
		echo "webd serves the page and /ubus at http://127.0.0.1:8080/domain-filter/"
		echo "(user admin, password filter-admin). Headless Chromium, screenshots:"
		HOME=/tmp XDG_CONFIG_HOME=/tmp/.config XDG_CACHE_HOME=/tmp/.cache \
			node "$browser/screenshots.mjs" "$DEMO_SCREENSHOTS" ||
			echo "(no screenshots: the browser run failed)"
	fi
else
	echo "(skipped: run through scripts/demo.sh to see it)"
fi

if [ -t 0 ] && [ -t 1 ]; then
	say "Your turn"
	cat <<EOF
A shell inside the sandbox; the daemon is running (pid $daemon). Try:
  ubus call domain_filter domain_filter_deal '{"action":"get"}'
  ubus call domain_filter ip_filter_rule_reload '{"delay":0}'
  iptables -S; ip6tables -S; ipset list; cat /etc/config/*; cat $err
  kill $daemon; iptables -S; ipset list     (a stop clears its kernel state)
Leave with "exit": the sandbox and everything in it go away.
EOF
	if command -v bash >/dev/null; then
		PS1='[sandbox] \w# ' exec bash --norc -i
	fi
	PS1='[sandbox] # ' exec sh -i
fi

say "Stop the daemon"
kill -TERM "$daemon"
wait "$daemon"
echo "exit status $?; the chains are flushed and both sets are gone:"
show "iptables -S DOMAIN_FILTER; iptables -S NEW_MAC_FILTER; iptables -S NEW_IP_FILTER"
show "ip6tables -S NEW_MAC_FILTER"
show "ipset list -n"
