#!/bin/sh
# Checks the router files: they install, parse, pass shellcheck, and the
# firewall include is idempotent against the real iptables.
# usage: package_test.sh BUILD_DIR
set -eu
build=$1
src=$(cd "$(dirname "$0")/../../openwrt/files" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage" >/dev/null
for f in etc/init.d/domain_filter etc/config/domain_filter etc/config/mac_filter \
	etc/config/ip_filter share/domain-filter/firewall.include \
	etc/uci-defaults/90-domain_filter share/rpcd/acl.d/domain-filter.json \
	sbin/domain_filter www/domain-filter/index.html; do
	[ -e "$stage/$f" ] || fail "not installed: $f"
done
# every file the page loads is installed beside it: the page's own
# references and the modules' imports
www=$stage/www/domain-filter
refs=$(grep -o 'src="[^"#:]*"\|href="[^"#:]*"' "$www/index.html" | cut -d'"' -f2)
imports=$(grep -ho "from '\./[^']*'" "$www"/js/*.js | cut -d"'" -f2 | sed 's,^\./,js/,')
for f in $refs $imports; do
	[ -f "$www/$f" ] || fail "the page needs $f, which is not installed"
done
[ -x "$stage/etc/init.d/domain_filter" ] || fail "init script not executable"

for f in "$src/domain_filter.init" "$src/firewall.include" "$src/domain_filter.defaults"; do
	sh -n "$f" || fail "sh -n $f"
done
shellcheck -s sh "$src/domain_filter.init" "$src/firewall.include" \
	"$src/domain_filter.defaults" || fail shellcheck

for f in "$src"/*.json "$src"/*.json.example; do
	jq -e . "$f" >/dev/null || fail "JSON: $f"
done
# the read group: the three read-only methods, how domain names are
# matched, the listing of interfaces and the end of its own session, nothing
# that changes a list; the write group: the object's five methods
jq -e '."luci-app-domain-filter".read.ubus.domain_filter ==
	["domain_filter_get", "mac_filter_get", "ip_filter_get", "domain_filter_get_match",
	 "ip_filter_dev_get"] and
	."luci-app-domain-filter".read.ubus.session == ["destroy"] and
	(."luci-app-domain-filter".read.ubus | keys) == ["domain_filter", "session"]' \
	"$src/domain-filter.rpcd.json" >/dev/null || fail "read group"
jq -e '."luci-app-domain-filter".write.ubus.domain_filter ==
	["domain_filter_deal", "mac_filter_deal", "ip_filter_deal", "ip_filter_dev_get",
	 "ip_filter_rule_reload"] and
	(."luci-app-domain-filter".write.ubus | keys) == ["domain_filter"]' \
	"$src/domain-filter.rpcd.json" >/dev/null || fail "write group"

# twice in a private network namespace: each chain once, each jump once, in
# order; IPv6 has NEW_MAC_FILTER, DOMAIN_FILTER, then the DNS guard's
out=$(unshare -n sh -c "
	sh '$src/firewall.include' && sh '$src/firewall.include' &&
	iptables -S FORWARD && iptables -S | grep -c '^-N' &&
	ip6tables -S FORWARD | sed 's/^/6 /' && ip6tables -S | grep -c '^-N'")
jumps=$(printf '%s\n' "$out" | grep -- '^-A FORWARD -j' || true)
want='-A FORWARD -j NEW_MAC_FILTER
-A FORWARD -j DOMAIN_FILTER
-A FORWARD -j DOMAIN_FILTER_DNS_GUARD
-A FORWARD -j NEW_IP_FILTER'
[ "$jumps" = "$want" ] || fail "jumps after two runs: $jumps"
jumps6=$(printf '%s\n' "$out" | grep -- '^6 -A FORWARD -j' || true)
want6='6 -A FORWARD -j NEW_MAC_FILTER
6 -A FORWARD -j DOMAIN_FILTER
6 -A FORWARD -j DOMAIN_FILTER_DNS_GUARD'
[ "$jumps6" = "$want6" ] || fail "IPv6 jumps after two runs: $jumps6"
# the numbers of chains: IPv4, then IPv6
[ "$(printf '%s\n' "$out" | grep -x '[0-9][0-9]*' | tr '\n' ' ')" = '4 3 ' ] ||
	fail "chains: $out"
# the queue chain at the end of each family's mangle POSTROUTING, once
out=$(unshare -n sh -c "
	iptables -t mangle -A POSTROUTING -j MARK --set-mark 1 &&
	sh '$src/firewall.include' && sh '$src/firewall.include' &&
	iptables -t mangle -S POSTROUTING && ip6tables -t mangle -S POSTROUTING | sed 's/^/6 /'")
want='-P POSTROUTING ACCEPT
-A POSTROUTING -j MARK --set-xmark 0x1/0xffffffff
-A POSTROUTING -j DOMAIN_FILTER_DNS
6 -P POSTROUTING ACCEPT
6 -A POSTROUTING -j DOMAIN_FILTER_DNS'
[ "$out" = "$want" ] || fail "mangle POSTROUTING after two runs: $out"
# the DNS guard's chain at the top of each family's nat PREROUTING, once,
# before the firewall's own redirects
out=$(unshare -n sh -c "
	iptables -t nat -A PREROUTING -p tcp --dport 8080 -j REDIRECT --to-ports 80 &&
	sh '$src/firewall.include' && sh '$src/firewall.include' &&
	iptables -t nat -S PREROUTING && ip6tables -t nat -S PREROUTING | sed 's/^/6 /'")
want='-P PREROUTING ACCEPT
-A PREROUTING -j DOMAIN_FILTER_DNS_GUARD
-A PREROUTING -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports 80
6 -P PREROUTING ACCEPT
6 -A PREROUTING -j DOMAIN_FILTER_DNS_GUARD'
[ "$out" = "$want" ] || fail "nat PREROUTING after two runs: $out"
echo "package files OK"
