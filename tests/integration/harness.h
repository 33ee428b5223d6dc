/* Integration test harness: runs the domain_filter daemon inside the sandbox
 * of tests/sandbox/sandbox.sh and looks at what it did.
 *
 * Where the tests run
 *   Each test binary runs INSIDE the sandbox: ctest starts every test case
 *   as `sandbox.sh -e <build>/sandbox.env <binary> --gtest_filter=<case>`,
 *   so each case gets fresh namespaces, a private /tmp, /run and
 *   /etc/config, a running ubusd on /var/run/ubus/ubus.sock, the stand-in
 *   network manager and the three empty chains NEW_MAC_FILTER,
 *   DOMAIN_FILTER and NEW_IP_FILTER hooked into FORWARD in that order by
 *   the router's firewall include, which also hooks an empty
 *   NEW_MAC_FILTER into ip6tables' FORWARD. Use the CMake
 *   function add_sandbox_test() from tests/sandbox/sandbox.cmake:
 *
 *     include(${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.cmake)
 *     add_sandbox_test(domain_list_test domain_list_test.cpp)
 *
 *   To run a whole binary by hand:
 *     tests/sandbox/sandbox.sh -e build/sandbox.env build/tests/core_..._test
 *   Cases then share one sandbox, so start each case with reset()
 *   (the fixture in the example below does).
 *
 * What a test sees
 *   - The daemon (SANDBOX_DAEMON) is started with daemon_start(), its
 *     standard output and error going to files; daemon_stop() sends SIGTERM
 *     and waits. Log lines (ulog writes to stderr) come back through
 *     daemon_log(), trace lines (stdout) through daemon_stdout().
 *   - Bus calls go through libubus (ubus_connect, ubus_lookup_id,
 *     ubus_invoke) with a JSON argument; the reply comes back as compact
 *     JSON text, as `ubus -S call` prints it.
 *   - iptables state is read with the real `iptables -S` (`ip6tables -S`
 *     for ip6); compare it with expected_rules(), which loads the expected
 *     rules into a scratch chain of the same namespace and family and reads
 *     them back in the tool's own form.
 *   - The two ipsets live in the model of the recording ipset (this kernel
 *     has neither hash:mac nor hash:dns): ipset_members(), ipset_exists();
 *     every ipset call the daemon made, with the restore input it read, is in
 *     ipset_log().
 *   - UCI files are plain files under /etc/config.
 *
 * Every wait is bounded: wait_until() polls a predicate until a deadline.
 *
 * Example:
 *
 *   struct Lifecycle : ::testing::Test {
 *       void SetUp() override { ASSERT_TRUE(harness::reset()); }
 *       void TearDown() override { harness::daemon_stop(); }
 *   };
 *
 *   TEST_F(Lifecycle, AnswersCalls)
 *   {
 *       ASSERT_TRUE(harness::daemon_start());
 *       ASSERT_TRUE(harness::wait_for_object("domain_filter"));
 *       auto r = harness::call("domain_filter", "domain_filter_deal",
 *                              R"({"action":"get"})");
 *       EXPECT_EQ(0, r.status);
 *       EXPECT_EQ(R"({"mode":0,"dns_list":[]})", r.reply);
 *   }
 */
#ifndef DF_TEST_HARNESS_H
#define DF_TEST_HARNESS_H

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

namespace harness {

/* Fixed places inside the sandbox. */
inline constexpr const char *bus_socket = "/var/run/ubus/ubus.sock";
inline constexpr const char *work_dir = "/tmp/.domain_filter";
inline constexpr const char *config_dir = "/etc/config";

/* True inside sandbox.sh (SANDBOX_RUN is set and the sandbox is mounted). */
bool in_sandbox();

/* The sandbox's state directory (/run/sandbox). */
std::string run_dir();

/* Puts the sandbox back into its starting state, for cases that share one
 * sandbox: stops the daemon, brings ubusd and the network manager back,
 * empties the chains of both families, destroys every set (model and
 * kernel), clears
 * the ipset log and slowness, removes the daemon's working directory and
 * its three UCI packages, and restores the default network config and
 * dump. False (with a message on stderr) if something could not be done. */
bool reset();

/* ---- the daemon ---------------------------------------------------- */

struct daemon_options {
	/* Command words put in front of the daemon, e.g.
	 * {"faketime", "2024-05-06 10:00:00"}. */
	std::vector<std::string> wrapper;
	/* Keep the output files of an earlier run and append to them. */
	bool append_output = false;
};

/* Starts SANDBOX_DAEMON (one at a time), stdout to daemon.out and stderr to
 * daemon.err in run_dir(). Does not wait for the bus object: use
 * wait_for_object(). False if it could not be started. */
bool daemon_start(const daemon_options &opt = {});

/* SIGTERM, then waits up to timeout_ms for the exit. Returns the exit
 * status (0..255), 128 + signal if it was killed by a signal, -1 if it had
 * to be killed with SIGKILL after the timeout, -2 if it was not running. */
int daemon_stop(int timeout_ms = 5000);

/* Running (not exited) and its pid (0 when none). */
bool daemon_running();
pid_t daemon_pid();

/* What the daemon wrote so far: stdout (printf traces) and stderr (ulog
 * lines, and whatever the commands it ran printed to stderr). */
std::string daemon_stdout();
std::string daemon_stderr();

/* stderr split into lines (without the newline). */
std::vector<std::string> daemon_log();

/* Waits until `path` is on the bus (ubus_lookup_id succeeds); for the
 * daemon's own object also until its start-up loads have ended. */
/* (the bound is generous: a full package under the sanitizers on a busy
 * machine takes seconds) */
bool wait_for_object(const char *path = "domain_filter", int timeout_ms = 30000);

/* Children of the daemon now running (its kernel loads). */
int daemon_children();
/* Waits until the daemon has had no child for a few polls in a row. */
bool loads_settled(int timeout_ms = 5000);

/* ---- bus calls ----------------------------------------------------- */

struct call_result {
	/* ubus status: the method's answer; 4 object not found; 7 timeout;
	 * 10 no connection to the bus; 12 the JSON argument does not parse. */
	int status = -1;
	/* Every reply, compact JSON, as `ubus -S call` prints it ("" if none);
	 * several replies are joined by '\n'. */
	std::string reply;
	int replies = 0;
};

/* Calls `method` of `object` with the JSON object text `json` (null: no
 * argument), over a connection of its own to the default socket. */
call_result call(const char *object, const char *method, const char *json = nullptr,
		 int timeout_ms = 5000);

/* Shorthand for a method of the daemon's object "domain_filter"; then waits
 * (at most 3 s) for the kernel loads the call started to end, unless
 * settle_after_calls(false) (tests of loads that run long). */
call_result call_filter(const char *method, const char *json = nullptr, int timeout_ms = 5000);
void settle_after_calls(bool settle);

/* A JSON object text in the compact form of call_result::reply (parsed
 * into a blobmsg table and printed again), to compare replies with; "" if
 * it does not parse. */
std::string json_compact(const char *json);

/* The text values of `key` in a compact JSON reply, in order (values that
 * hold no quote). */
std::vector<std::string> text_values(const std::string &reply, const std::string &key);

/* ---- test data ----------------------------------------------------- */

/* "<i>." padded with 'x' to `len` characters: distinct texts of one length */
std::string numbered_text(size_t i, size_t len);

/* the address 02:00:00:XX:XX:XX holding the low 24 bits of i */
std::string mac_text(size_t i);

/* ---- shell --------------------------------------------------------- */

struct cmd_result {
	int status = -1; /* exit status, 128 + signal, or -1 */
	std::string out; /* standard output (add 2>&1 to get stderr too) */
};

/* Runs `cmdline` with /bin/sh -c and waits for it. */
cmd_result sh(const std::string &cmdline);

/* Text split into lines, without the newlines; a last line without a
 * newline counts. */
std::vector<std::string> split_lines(std::string_view text);

/* Whether `text` matches the POSIX extended regular expression `ere`
 * (anchor it with ^ and $ to match whole lines); false for a bad `ere`.
 * (std::regex trips -Werror in the sanitizer build.) */
bool matches(const std::string &text, const char *ere);

/* Number of lines that contain `needle`. */
int count_containing(const std::vector<std::string> &lines, std::string_view needle);

/* ---- iptables ------------------------------------------------------ */

/* The address family, and so the tool: iptables or ip6tables. */
enum ip_family { ip4, ip6 };

/* The "-A CHAIN ..." lines of `iptables -S CHAIN` (ip6tables for ip6), in
 * chain order; a line "error: ..." if the chain cannot be read. */
std::vector<std::string> chain_rules(const char *chain, ip_family family = ip4);

/* `rules`, given as the daemon writes them ("iptables -A CHAIN ...",
 * "ip6tables -A CHAIN ..." or "-A CHAIN ..."), loaded by the family's tool
 * into a scratch chain of this namespace and read back, renamed to CHAIN:
 * the form chain_rules() gives for the same rules. A rule the tool refuses
 * shows as "error: <rule>". */
std::vector<std::string> expected_rules(const char *chain, const std::vector<std::string> &rules,
					ip_family family = ip4);

/* For a chain written the same in both families (NEW_MAC_FILTER): the
 * lines of chain_rules() and of expected_rules() of both, the IPv4 ones
 * first, each led by its tool ("iptables -A CHAIN ...", then
 * "ip6tables -A CHAIN ..."). */
std::vector<std::string> chain_rules_both(const char *chain);
std::vector<std::string> expected_rules_both(const char *chain,
					     const std::vector<std::string> &rules);

/* ---- the recording ipset ------------------------------------------- */

/* Set present in the model (created and not destroyed). */
bool ipset_exists(const char *set);

/* Its type as created ("hash:mac", "hash:dns", ...), "" if none. */
std::string ipset_type(const char *set);

/* Its elements in insertion order (MAC addresses in upper case, as ipset
 * keeps them). */
std::vector<std::string> ipset_members(const char *set);

/* Names of the sets in the model. */
std::vector<std::string> ipset_sets();

/* Whether the kernel holds the placeholder set of that name. */
bool kernel_set_exists(const char *set);

/* One call of the recording ipset. */
struct ipset_call {
	std::string cmdline;             /* "ipset ARG ..." */
	std::vector<std::string> input;  /* lines of the restore input read (stdin) */
	std::vector<std::string> errors; /* what it printed to stderr */
	int status = -1;
};

/* Every call so far, oldest first. */
std::vector<ipset_call> ipset_log();

/* Makes each restore wait `seconds` before reading its input; 0 ends it. */
bool ipset_set_slow(double seconds);

/* Whether the modelled kernel knows the set type hash:dns (it does after
 * reset()); without it, creating a hash:dns set fails as on a stock kernel. */
bool ipset_set_hash_dns(bool known);

/* Members of the kernel's own set (a hash:ip set, which the recording
 * ipset leaves to the kernel), without their timeouts; empty when the set
 * is missing. */
std::vector<std::string> kernel_set_members(const char *set);

/* ---- a LAN client, an upstream DNS server, servers behind the router ---
 *
 * dns_lab_start() puts two network namespaces beside the sandbox's, which
 * routes between them as the router:
 *   "lan": a client at lab_client4 / lab_client6, using the router's
 *          dnsmasq (lab_router4, lab_router6) as its DNS server;
 *   "wan": the upstream DNS server (a second dnsmasq, at lab_upstream4 and
 *          lab_upstream6) answering fixed addresses for the lab's names
 *          (and their subdomains) with a TTL of 300 s, CNAMEs where a name
 *          has a target, and a TCP echo server on lab_port and on
 *          lab_dot_port (DNS over TLS's) at every one of those addresses
 *          and the upstream's (on its lo, routed through the router).
 * The router's dnsmasq (the real one, in the sandbox's namespace, with no
 * option of the filter's) listens on lab_router4 and lab_router6 and
 * forwards to the upstream; lab_restart_command restarts it as the
 * router's init script would, and counts the restarts. Its log (queries)
 * is lab_dnsmasq_log. All traffic stays in these namespaces. */
inline constexpr const char *lab_client4 = "192.0.2.2";
inline constexpr const char *lab_client6 = "2001:db8:1::2";
inline constexpr const char *lab_router4 = "192.0.2.1";
inline constexpr const char *lab_router6 = "2001:db8:1::1";
inline constexpr const char *lab_upstream4 = "198.51.100.2";
inline constexpr const char *lab_upstream6 = "2001:db8:2::2";
inline constexpr const char *lab_dnsmasq_dir = "/tmp/dnsmasq.d";
inline constexpr const char *lab_restart_command = "/run/sandbox/router-dnsmasq restart";
inline constexpr const char *lab_dnsmasq_log = "/run/sandbox/dnsmasq.log";
inline constexpr int lab_port = 5001;
inline constexpr int lab_dot_port = 853;

struct lab_name {
	std::string name, v4, v6; /* v4 in 203.0.113.0/24, v6 in 2001:db8:3::/64 */
	/* when set: `name` is answered as a CNAME of this name, which has the
	 * addresses v4 and v6 */
	std::string target = {};
};

/* What a lab can leave out. */
struct lab_options {
	/* the router's dnsmasq logs every query to lab_dnsmasq_log; off for
	 * timing lookups, where the log's writes would be measured too */
	bool log_queries = true;
};

/* Builds the namespaces and starts both dnsmasq and the echo server. */
bool dns_lab_start(const std::vector<lab_name> &names, const lab_options &opt = {});
/* Stops what dns_lab_start started and removes the namespaces. */
void dns_lab_stop();
/* Whether the router's dnsmasq runs, its pid (0: none), and how often the
 * restart command ran so far. */
bool lab_dnsmasq_running();
pid_t lab_dnsmasq_pid();
int lab_dnsmasq_restarts();

/* The client's lookup through the router's dnsmasq (dig +short; type "A"
 * or "AAAA"): the addresses answered (CNAMEs left out), empty on no
 * answer. */
std::vector<std::string> lab_lookup(const char *name, const char *type = "A");
/* The same asked of `server` (any address the client reaches, such as
 * lab_upstream4: a DNS server outside the router), over TCP when `tcp`. */
std::vector<std::string> lab_lookup_at(const char *server, const char *name,
				       const char *type = "A", bool tcp = false);
/* The remaining timeout of `addr` in the kernel set `set`, in seconds; -1
 * when it is not there. */
long kernel_set_timeout(const char *set, const char *addr);
/* Sends `payload` as one UDP datagram from port 53 of `from` (an address
 * of the wan side: lab_upstream4 or lab_upstream6 are taken by its
 * dnsmasq, any address of a lab name works) to port `port` of the client,
 * through the router, as a DNS server outside would answer. */
bool lab_send_udp(const char *from, const std::string &payload, int port = 33333);

/* A socket (socket(2)'s domain and type) made in the lab's namespace
 * `netns` ("lan" or "wan"), which it keeps while this process stays in its
 * own: for programs that drive traffic themselves. -1 on failure. */
int lab_socket(const char *netns, int domain, int type);

/* `addr` (either family, numeric) and `port` as a socket address: its
 * length, 0 when addr is no address. */
socklen_t lab_address(const char *addr, int port, struct sockaddr_storage &a);
/* A TCP connection from the client to addr (either family) on `port`, or
 * -1 when none is made within the timeout; close it when done. */
int lab_connect(const char *addr, int timeout_ms = 1000, int port = lab_port);
/* Whether a new connection is made (and closed again). */
bool lab_connects(const char *addr, int timeout_ms = 1000, int port = lab_port);
/* Whether a byte sent on the connection comes back within a second. */
bool lab_echoes(int fd);

/* ---- files and UCI ------------------------------------------------- */

/* Whole file; "" and *ok = false if it cannot be read. */
std::string read_file(const std::string &path, bool *ok = nullptr);

/* Replaces the file's content (created 0644 if missing). */
bool write_file(const std::string &path, std::string_view text);

/* Files of /etc/config: read, write, remove a package. */
std::string uci_read(const char *package, bool *ok = nullptr);
bool uci_write(const char *package, std::string_view text);
bool uci_remove(const char *package);

/* ---- network manager ----------------------------------------------- */

/* Replaces the dump the network manager serves (read at every call). */
bool netmgr_set_dump(std::string_view json);

/* The default dump of tests/sandbox/netmgr-dump.json back in place. */
bool netmgr_default_dump();

/* Number of "dump" calls it has served so far. */
int netmgr_calls();

/* Its pid (0 if not running), stop (SIGKILL, waits), start (waits until
 * network.interface is on the bus). SIGSTOP on the pid makes it hang. */
pid_t netmgr_pid();
bool netmgr_stop();
bool netmgr_start(int timeout_ms = 5000);

/* ---- ubusd --------------------------------------------------------- */

pid_t ubusd_pid();

/* SIGKILL to ubusd and wait until it is gone. */
bool ubusd_kill();

/* Starts SANDBOX_UBUSD on the default socket and waits until it accepts
 * connections. */
bool ubusd_start(int timeout_ms = 5000);

/* Whether something accepts connections on the default socket. */
bool bus_up();

/* ---- time ---------------------------------------------------------- */

/* Monotonic milliseconds. */
long long now_ms();
void sleep_ms(int ms);

/* Polls pred() every poll_ms until it holds or timeout_ms have passed;
 * returns the last result. */
template <class Pred>
bool wait_until(Pred pred, int timeout_ms, int poll_ms = 20)
{
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		if (pred())
			return true;
		if (now_ms() >= deadline)
			return pred();
		sleep_ms(poll_ms);
	}
}

} // namespace harness

#endif
