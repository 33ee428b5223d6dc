#!/bin/bash
# The ubus CLI against ubusd and a test server on libubus: outputs, error
# texts and exit codes as the real tools give them, then a broker restart
# after which the server's objects are back and callable.
# Usage: bus_cli.sh UBUSD UBUS_CLI TEST_SERVER
set -u

UBUSD=$1
UBUS=$2
SERVER=$3

tmp=$(mktemp -d)
sock=$tmp/ubus.sock
ubusd_pid=
server_pid=
failures=0
passed=0

cleanup()
{
	[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
	[ -n "$ubusd_pid" ] && kill "$ubusd_pid" 2>/dev/null
	wait 2>/dev/null
	rm -rf "$tmp"
}
trap cleanup EXIT

fail()
{
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# wait_for TRIES COMMAND...: poll every 50 ms
wait_for()
{
	local tries=$1
	shift
	while [ "$tries" -gt 0 ]; do
		"$@" && return 0
		sleep 0.05
		tries=$((tries - 1))
	done
	return 1
}

start_ubusd()
{
	"$UBUSD" -s "$sock" 2>"$tmp/ubusd.err" &
	ubusd_pid=$!
	wait_for 100 test -S "$sock" || { echo "ubusd did not start"; exit 1; }
}

# check NAME EXIT STDOUT STDERR -- ARGS...: run the CLI with stdin from
# /dev/null and stdout/stderr to files; ids in "@xxxxxxxx" are masked.
check()
{
	local name=$1 want_rc=$2 want_out=$3 want_err=$4
	shift 5
	"$UBUS" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
	local rc=$?
	local out err
	out=$(sed 's/@[0-9a-f]\{8\}$/@ID/' "$tmp/out"; echo x)
	err=$(cat "$tmp/err"; echo x)
	out=${out%x}
	err=${err%x}
	local ok=1
	if [ "$rc" != "$want_rc" ]; then
		fail "$name: exit $rc, want $want_rc"
		ok=0
	fi
	if [ "$out" != "$want_out" ]; then
		fail "$name: stdout differs"
		diff <(printf '%s' "$want_out") <(printf '%s' "$out") | cat -A | head -20
		ok=0
	fi
	if [ "$want_err" != "*" ] && [ "$err" != "$want_err" ]; then
		fail "$name: stderr differs"
		diff <(printf '%s' "$want_err") <(printf '%s' "$err") | cat -A | head -20
		ok=0
	fi
	[ $ok = 1 ] && passed=$((passed + 1))
}

# the usage text: 19 lines, the first naming the program
check_usage()
{
	local name=$1 first_lines=$2
	local n
	n=$(wc -l <"$tmp/err")
	if [ "$n" != $((first_lines + 19)) ]; then
		fail "$name: stderr has $n lines, want $((first_lines + 19))"
	elif ! sed -n "$((first_lines + 1))p" "$tmp/err" |
			grep -qx "Usage: $UBUS \[<options>\] <command> \[arguments...\]"; then
		fail "$name: no usage line"
	else
		passed=$((passed + 1))
	fi
}

start_ubusd
"$SERVER" -s "$sock" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
wait_for 100 grep -q ready "$tmp/server.out" || { echo "test server did not start"; cat "$tmp/server.err"; exit 1; }

T=$'\t'
LIST_AUX="'aux' @ID
${T}\"silent\":{}
${T}\"empty\":{}
${T}\"two\":{}
${T}\"hang\":{}
${T}\"echo\":{}
${T}\"status\":{}
${T}\"types\":{\"s\":\"String\",\"i32\":\"Integer\",\"b\":\"Boolean\",\"t\":\"Table\",\"a\":\"Array\",\"i64\":\"(unknown)\",\"i16\":\"(unknown)\",\"d\":\"(unknown)\",\"u\":\"(unknown)\"}
${T}\"datafail\":{}
"
LIST_DEMO="'demo' @ID
${T}\"hello\":{\"name\":\"String\",\"count\":\"Integer\"}
${T}\"fail\":{}
"
HELLO_WORLD="{
${T}\"greeting\": \"hello world\",
${T}\"count\": 3
}
"
HELLO_NONE="{
${T}\"greeting\": \"hello (none)\",
${T}\"count\": 0
}
"
S=(-s "$sock")

check list 0 $'aux\ndemo\n' "" -- "${S[@]}" list
check list-v-before 0 "$LIST_AUX$LIST_DEMO" "" -- "${S[@]}" -v list
check list-v-after 0 "$LIST_AUX$LIST_DEMO" "" -- "${S[@]}" list -v
check list-path 0 $'demo\n' "" -- "${S[@]}" list demo
check list-path-v 0 "$LIST_AUX" "" -- "${S[@]}" -v list aux
check list-wild 0 $'demo\n' "" -- "${S[@]}" list 'd*'
check list-missing 4 "" $'Command failed: Not found\n' -- "${S[@]}" list nothere
check list-S 0 $'aux\ndemo\n' "" -- "${S[@]}" -S list
check list-S-v 0 $'aux\ndemo\n' "" -- "${S[@]}" -S -v list
check call-hello 0 "$HELLO_WORLD" "" -- "${S[@]}" call demo hello '{"name":"world","count":3}'
check call-hello-S 0 $'{"greeting":"hello world","count":3}\n' "" -- "${S[@]}" -S call demo hello '{"name":"world","count":3}'
check call-hello-noargs 0 "$HELLO_NONE" "" -- "${S[@]}" call demo hello
check call-hello-badtype 0 "$HELLO_NONE" "" -- "${S[@]}" call demo hello '{"name":5}'
check call-silent 0 "" "" -- "${S[@]}" call aux silent
check call-empty 0 $'{\n\t\n}\n' "" -- "${S[@]}" call aux empty
check call-two 0 $'{\n\t"part": 1\n}\n{\n\t"part": 2\n}\n' "" -- "${S[@]}" call aux two
check call-echo 0 "{
${T}\"a\": [
${T}${T}1,
${T}${T}2,
${T}${T}{
${T}${T}${T}\"b\": null
${T}${T}}
${T}],
${T}\"t\": true,
${T}\"d\": 1.500000,
${T}\"s\": \"x\\ty\",
${T}\"big\": 5000000000
}
" "" -- "${S[@]}" call aux echo '{"a":[1,2,{"b":null}],"t":true,"d":1.5,"s":"x\ty","big":5000000000}'
check call-datafail 248 $'{\n\t"partial": "yes"\n}\n' \
	$'Command failed: ubus call aux datafail (Operation not supported)\n' -- "${S[@]}" call aux datafail
check call-status7 249 "" $'Command failed: ubus call aux status {"code":7} (Request timed out)\n' \
	-- "${S[@]}" call aux status '{"code":7}'
check call-status4 252 "" $'Command failed: ubus call aux status {"code":4} (Not found)\n' \
	-- "${S[@]}" call aux status '{"code":4}'
check call-status99 157 "" $'Command failed: ubus call aux status {"code":99} (Unknown error: 99)\n' \
	-- "${S[@]}" call aux status '{"code":99}'
check call-status2 254 "" "*" -- "${S[@]}" call aux status '{"code":2}'
head -1 "$tmp/err" | grep -qx 'Command failed: ubus call aux status {"code":2} (Invalid argument)' ||
	fail "call-status2: first stderr line"
check_usage call-status2 1
check call-status2-S 2 "" "" -- "${S[@]}" -S call aux status '{"code":2}'
check call-badjson 244 "" $'Command failed: ubus call demo hello {"name": (Parsing message data failed)\n' \
	-- "${S[@]}" call demo hello '{"name":'
check call-arrayjson 244 "" $'Command failed: ubus call demo hello [1] (Parsing message data failed)\n' \
	-- "${S[@]}" call demo hello '[1]'
check call-nosuch 253 "" $'Command failed: ubus call demo nosuch (Method not found)\n' -- "${S[@]}" call demo nosuch
check call-noobj 4 "" $'Command failed: Not found\n' -- "${S[@]}" call nothere hello
check call-fail 254 "" "*" -- "${S[@]}" call demo fail
head -1 "$tmp/err" | grep -qx 'Command failed: ubus call demo fail (Invalid argument)' ||
	fail "call-fail: first stderr line"
check_usage call-fail 1
check call-missing-args 254 "" "*" -- "${S[@]}" call demo
check_usage call-missing-args 0
check unknown-cmd 254 "" "*" -- "${S[@]}" frobnicate
check_usage unknown-cmd 0
check no-cmd 1 "" "*" -- "${S[@]}"
check_usage no-cmd 0
check no-daemon 255 "" $'Failed to connect to ubus\n' -- -s "$tmp/missing.sock" list
check no-daemon-S 255 "" "" -- -S -s "$tmp/missing.sock" list

start=$(date +%s%N)
check call-hang-t1 249 "" $'Command failed: ubus call aux hang (Request timed out)\n' -- "${S[@]}" -t 1 call aux hang
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
if [ "$elapsed" -lt 900 ] || [ "$elapsed" -gt 3000 ]; then
	fail "call-hang-t1: took $elapsed ms, want about 1000"
fi

# On a terminal the short form is used and the status is the exit code.
# script(1) puts all three stdio streams on a pty (which turns \n into \r\n).
tty_check()
{
	local name=$1 want_rc=$2 want=$3
	shift 3
	local out rc
	out=$(script -qec "$(printf '%q ' "$UBUS" "$@")" /dev/null </dev/null; echo "rc=$?")
	rc=${out##*rc=}
	out=${out%rc=*}
	if [ "$rc" != "$want_rc" ] || [ "$out" != "$want" ]; then
		fail "$name: exit $rc (want $want_rc), output $(printf '%q' "$out")"
	else
		passed=$((passed + 1))
	fi
}
if command -v script >/dev/null; then
	tty_check tty-call-fail 2 $'Command failed: Invalid argument\r\n' "${S[@]}" call demo fail
	tty_check tty-call-nosuch 3 $'Command failed: Method not found\r\n' "${S[@]}" call demo nosuch
	tty_check tty-call-noobj 4 $'Command failed: Not found\r\n' "${S[@]}" call nothere hello
	tty_check tty-call-hello 0 $'{\r\n\t"greeting": "hello (none)",\r\n\t"count": 0\r\n}\r\n' "${S[@]}" call demo hello
else
	echo "script(1) missing: terminal checks skipped"
fi

# Broker restart: the server's connection_lost reconnects, ubus_reconnect
# registers its objects again.
kill -9 "$ubusd_pid"
wait "$ubusd_pid" 2>/dev/null
ubusd_pid=
check down 255 "" $'Failed to connect to ubus\n' -- "${S[@]}" list
start_ubusd
if wait_for 100 grep -q reconnected "$tmp/server.out"; then
	passed=$((passed + 1))
else
	fail "server did not reconnect"
fi
wait_for 100 sh -c '"$0" -s "$1" list demo >/dev/null 2>&1' "$UBUS" "$sock" || fail "demo not back"
check restart-list 0 "$LIST_AUX$LIST_DEMO" "" -- "${S[@]}" list -v
check restart-call 0 "$HELLO_WORLD" "" -- "${S[@]}" call demo hello '{"name":"world","count":3}'
check restart-nosuch 253 "" $'Command failed: ubus call demo nosuch (Method not found)\n' -- "${S[@]}" call demo nosuch

# A second restart works the same way.
kill -9 "$ubusd_pid"
wait "$ubusd_pid" 2>/dev/null
ubusd_pid=
start_ubusd
wait_for 100 sh -c '"$0" -s "$1" list demo >/dev/null 2>&1' "$UBUS" "$sock" || fail "demo not back after a second restart"
check restart2-call 0 "$HELLO_NONE" "" -- "${S[@]}" call demo hello

# SIGTERM: the server removes its objects and leaves.
kill "$server_pid"
wait "$server_pid"
rc=$?
server_pid=
[ "$rc" = 0 ] || fail "server exit status $rc after SIGTERM"
check after-server 0 "" "" -- "${S[@]}" list

# SIGTERM: ubusd leaves cleanly (under the sanitizers: without leaks).
kill "$ubusd_pid"
wait "$ubusd_pid"
rc=$?
ubusd_pid=
if [ "$rc" = 0 ] && [ ! -e "$sock" ]; then
	passed=$((passed + 1))
else
	fail "ubusd exit status $rc after SIGTERM"
	cat "$tmp/ubusd.err"
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
