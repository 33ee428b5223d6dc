/* The thread that reads DNS answers from the netfilter queue, puts the
 * addresses of listed names into the sets and remembers who claimed them. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <linux/netfilter/ipset/ip_set_hash.h>

#include "dns_answer.h"
#include "dns_learn.h"
#include "loads.h"
#include "netlink_sets.h"
#include "resolver.h"
#include "text.h"
#include "ubox.h"

uint32_t dns_set_timeout(uint32_t ttl)
{
	return std::min<uint32_t>(ttl, DNS_TTL_CAP) + DNS_TTL_MARGIN;
}

namespace {

/* seconds that go on across a suspend and never jump: the sets' own clock */
uint32_t now_s(void)
{
	timespec ts;
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return (uint32_t)ts.tv_sec;
}

struct addr_key {
	uint8_t family;
	uint8_t addr[16];
	bool operator==(const addr_key &o) const
	{
		return family == o.family && !memcmp(addr, o.addr, sizeof(addr));
	}
};

struct addr_hash {
	size_t operator()(const addr_key &k) const
	{
		uint64_t h = 1469598103934665603ull ^ k.family;
		for (uint8_t b : k.addr)
			h = (h ^ b) * 1099511628211ull;
		return (size_t)h;
	}
};

struct learned {
	uint32_t expiry; /* now_s() when the set lets it go */
	uint8_t nclaims;
	uint64_t claims[DNS_CLAIMS_MAX];
};

using learned_map = std::unordered_map<addr_key, learned, addr_hash>;

/* One claim in the journal: appended whenever an address is claimed or its
 * time lengthened; the last record of a claim wins. Host order: the file
 * lives in RAM and only this machine reads it. */
struct journal_rec {
	uint8_t family;
	uint8_t pad[3];
	uint32_t expiry;
	uint8_t addr[16];
	uint64_t claim;
};
static_assert(sizeof(journal_rec) == 32, "fixed records");

enum cmd_kind { CMD_NAMES, CMD_CLEAN, CMD_STOP };

struct learn_cmd {
	cmd_kind kind;
	name_table *table; /* CMD_NAMES: handed over to the thread */
	bool removed;      /* CMD_NAMES: drop the claims of names not in it */
};

struct learner {
	/* the thread's own */
	nfq_nl queue;
	set_nl sets;
	name_table *table;
	learned_map map;
	size_t count4, count6;
	bool pruning;
	learned_map::iterator prune_it;
	size_t prune_buckets;
	int journal_fd;
	size_t journal_recs, journal_claims;
	bool told_malformed, told_partial, told_refused, told_full, told_queue, told_journal;
	dns_result result;
	std::vector<set_elem> elems;
	std::vector<journal_rec> recs;

	/* shared with the loop */
	std::mutex mutex;
	std::vector<learn_cmd> cmds;
	int wake_fd = -1;
	pthread_t thread;
	bool running;
	std::atomic<int> state{ LEARN_OFF };
	std::atomic<uint64_t> answers, added, malformed, partial, refused;
	char journal_path[256];
};

learner g_learn;

/* ---- the journal ------------------------------------------------------ */

void journal_open(learner &l)
{
	if (!l.journal_path[0] || l.journal_fd >= 0)
		return;
	l.journal_fd = open(l.journal_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
		0600);
	if (l.journal_fd < 0 && !l.told_journal) {
		l.told_journal = true;
		ULOG_ERR("domain filter: cannot write %s: %s; a respawn will not know which names "
			"the addresses in the sets belong to\n", l.journal_path, strerror(errno));
	}
}

void journal_write(learner &l, const journal_rec *recs, size_t n)
{
	if (!n)
		return;
	journal_open(l);
	if (l.journal_fd < 0)
		return;
	ssize_t len = (ssize_t)(n * sizeof(*recs));
	if (write(l.journal_fd, recs, (size_t)len) != len) {
		/* a short write would shift every record after it */
		if (!l.told_journal)
			ULOG_ERR("domain filter: cannot write %s: %s\n", l.journal_path,
				strerror(errno));
		l.told_journal = true;
		ftruncate(l.journal_fd, 0);
		l.journal_recs = 0;
		return;
	}
	l.journal_recs += n;
}

void rec_fill(journal_rec &r, const addr_key &k, const learned &e, uint64_t claim)
{
	r = {};
	r.family = k.family;
	memcpy(r.addr, k.addr, sizeof(r.addr));
	r.expiry = e.expiry;
	r.claim = claim;
}

/* The journal rewritten from what is remembered: a new file renamed over
 * the old one, so a crash leaves one of them whole. */
void journal_compact(learner &l)
{
	if (!l.journal_path[0])
		return;
	char tmp[sizeof(l.journal_path) + 8];
	if (!format_text(tmp, "%s.new", l.journal_path))
		return;
	unlink(tmp);
	int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	bool ok = true;
	size_t claims = 0;
	l.recs.clear();
	for (const auto &[k, e] : l.map) {
		for (unsigned i = 0; i < e.nclaims; i++) {
			l.recs.emplace_back();
			rec_fill(l.recs.back(), k, e, e.claims[i]);
			claims++;
		}
		if (l.recs.size() >= 2048) {
			size_t len = l.recs.size() * sizeof(journal_rec);
			ok = ok && write(fd, l.recs.data(), len) == (ssize_t)len;
			l.recs.clear();
		}
	}
	size_t len = l.recs.size() * sizeof(journal_rec);
	ok = ok && write(fd, l.recs.data(), len) == (ssize_t)len;
	l.recs.clear();
	close(fd);
	if (!ok || rename(tmp, l.journal_path) != 0) {
		unlink(tmp);
		return;
	}
	if (l.journal_fd >= 0)
		close(l.journal_fd);
	l.journal_fd = -1;
	l.journal_recs = claims;
	l.journal_claims = claims;
}

/* Reads what a run that died remembered; false when there is no journal. */
bool journal_read(learner &l, uint32_t now)
{
	int fd = open(l.journal_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	journal_rec buf[512];
	ssize_t n;
	size_t carry = 0;
	while ((n = read(fd, (char *)buf + carry, sizeof(buf) - carry)) > 0) {
		size_t have = carry + (size_t)n, whole = have / sizeof(journal_rec);
		for (size_t i = 0; i < whole; i++) {
			const journal_rec &r = buf[i];
			if ((r.family != 4 && r.family != 6) || r.expiry <= now || !r.claim)
				continue;
			addr_key k = { r.family, {} };
			memcpy(k.addr, r.addr, sizeof(k.addr));
			size_t &count = r.family == 4 ? l.count4 : l.count6;
			auto it = l.map.find(k);
			if (it == l.map.end()) {
				if (count >= DNS_LEARN_MAX)
					continue;
				count++;
				it = l.map.emplace(k, learned{}).first;
			}
			learned &e = it->second;
			e.expiry = std::max(e.expiry, r.expiry);
			bool known = std::find(e.claims, e.claims + e.nclaims, r.claim) !=
				e.claims + e.nclaims;
			if (!known && e.nclaims < DNS_CLAIMS_MAX)
				e.claims[e.nclaims++] = r.claim;
		}
		/* a record cut by a kill mid-write is left out */
		carry = have - whole * sizeof(journal_rec);
		memmove(buf, (char *)buf + whole * sizeof(journal_rec), carry);
	}
	close(fd);
	return true;
}

/* ---- the sets ------------------------------------------------------- */

/* an errno, or one of ipset's own codes */
const char *set_error_text(int err)
{
	if (err == IPSET_ERR_HASH_FULL)
		return "the set is full";
	return strerror(err);
}

void sets_refused(learner &l, int refused, int err)
{
	l.refused += refused > 0 ? (uint64_t)refused : 0;
	if (l.told_refused)
		return;
	l.told_refused = true;
	ULOG_ERR("domain filter: the sets " RESOLVER_SET4 " and " RESOLVER_SET6
		" refused addresses of listed names (%s); they pass unmatched (logged once)\n",
		refused < 0 ? strerror(-refused) : set_error_text(err));
}

void sets_add(learner &l)
{
	if (l.elems.empty())
		return;
	int first = 0;
	int r = set_nl_add(l.sets, RESOLVER_SET4, RESOLVER_SET6, l.elems, &first);
	if (r != 0)
		sets_refused(l, r, first);
	else
		l.added += l.elems.size();
}

void sets_del(learner &l)
{
	for (size_t at = 0; at < l.elems.size(); at += DNS_FOUND_MAX) {
		size_t n = std::min<size_t>(DNS_FOUND_MAX, l.elems.size() - at);
		int first = 0;
		int r = set_nl_del(l.sets, RESOLVER_SET4, RESOLVER_SET6,
			std::span(l.elems).subspan(at, n), &first);
		if (r != 0 && !l.told_refused) {
			l.told_refused = true;
			ULOG_ERR("domain filter: cannot remove addresses from the sets: %s\n",
				r < 0 ? strerror(-r) : set_error_text(first));
		}
	}
	l.elems.clear();
}

/* ---- answers -------------------------------------------------------- */

void answer_read(const nfq_packet &p, void *arg)
{
	learner &l = *static_cast<learner *>(arg);
	dns_result &res = l.result;
	res.count = 0;
	res.more = false;
	dns_read r = l.table ? dns_packet_read(p.payload, p.len, l.table, res) : DNS_READ_IGNORED;
	if (r == DNS_READ_MALFORMED) {
		if (!l.told_malformed)
			ULOG_ERR("domain filter: a malformed DNS answer was passed on unread "
				"(logged once; counted in get_match)\n");
		l.told_malformed = true;
		l.malformed++;
	} else if (r == DNS_READ_TCP_PARTIAL) {
		if (!l.told_partial)
			ULOG_NOTE("domain filter: a DNS answer over TCP split across segments was "
				"passed on unread (logged once; counted in get_match)\n");
		l.told_partial = true;
		l.partial++;
	} else if (r == DNS_READ_OK) {
		l.answers++;
	}
	uint32_t now = now_s();
	l.elems.clear();
	l.recs.clear();
	for (size_t i = 0; i < res.count; i++) {
		const dns_found &f = res.found[i];
		addr_key k = { f.family, {} };
		memcpy(k.addr, f.addr, sizeof(k.addr));
		uint32_t timeout = dns_set_timeout(f.ttl);
		auto it = l.map.find(k);
		size_t &count = f.family == 4 ? l.count4 : l.count6;
		if (it == l.map.end() && count < DNS_LEARN_MAX) {
			count++;
			it = l.map.emplace(k, learned{}).first;
		} else if (it == l.map.end() && !l.told_full) {
			l.told_full = true;
			ULOG_ERR("domain filter: %u addresses of IPv%u remembered already; further "
				"ones are added but a delete of their names leaves them until they "
				"time out\n", DNS_LEARN_MAX, f.family);
		}
		if (it != l.map.end()) {
			learned &e = it->second;
			/* never shorten what another answer promised */
			if (e.expiry > now)
				timeout = std::max(timeout, e.expiry - now);
			/* the journal follows a lengthening of a minute or more: a
			 * respawn may let an address go a minute early */
			bool changed = now + timeout >= e.expiry + 60;
			e.expiry = now + timeout;
			for (unsigned c = 0; c < f.nclaims; c++) {
				bool known = std::find(e.claims, e.claims + e.nclaims, f.claims[c]) !=
					e.claims + e.nclaims;
				if (!known && e.nclaims < DNS_CLAIMS_MAX) {
					e.claims[e.nclaims++] = f.claims[c];
					l.journal_claims++;
					changed = true;
				}
			}
			for (unsigned c = 0; changed && c < e.nclaims; c++) {
				l.recs.emplace_back();
				rec_fill(l.recs.back(), k, e, e.claims[c]);
			}
		}
		set_elem se = { f.family, {}, timeout };
		memcpy(se.addr, f.addr, sizeof(se.addr));
		l.elems.push_back(se);
	}
	/* in the sets before the device has the answer */
	sets_add(l);
	journal_write(l, l.recs.data(), l.recs.size());
	nfq_nl_accept(l.queue, p.id);
}

/* ---- commands ------------------------------------------------------- */

/* Drops the claims of names no longer listed, and what the sets let go
 * by now; the addresses left without a claim leave the sets. The walk goes
 * in slices between rounds of answers, so no answer waits for a whole
 * walk of a big map. Answers may add entries meanwhile: their claims are
 * of listed names, and a rehash (which would let the walk miss entries)
 * starts it again. */
void prune_start(learner &l)
{
	l.pruning = true;
	l.prune_it = l.map.begin();
	l.prune_buckets = l.map.bucket_count();
}

/* false once the walk is through */
bool prune_step(learner &l, size_t slice)
{
	if (!l.pruning)
		return false;
	if (l.map.bucket_count() != l.prune_buckets) {
		l.prune_it = l.map.begin();
		l.prune_buckets = l.map.bucket_count();
	}
	uint32_t now = now_s();
	l.elems.clear();
	auto &it = l.prune_it;
	for (size_t n = 0; n < slice && it != l.map.end(); n++) {
		learned &e = it->second;
		unsigned keep = 0;
		for (unsigned i = 0; i < e.nclaims; i++)
			if (name_table_has_id(l.table, e.claims[i]))
				e.claims[keep++] = e.claims[i];
		e.nclaims = (uint8_t)keep;
		if (keep && e.expiry > now) {
			++it;
			continue;
		}
		if (!keep && e.expiry > now) {
			set_elem se = { it->first.family, {}, 0 };
			memcpy(se.addr, it->first.addr, sizeof(se.addr));
			l.elems.push_back(se);
		}
		(it->first.family == 4 ? l.count4 : l.count6)--;
		it = l.map.erase(it);
	}
	sets_del(l);
	l.pruning = it != l.map.end();
	return l.pruning;
}

void claims_prune(learner &l)
{
	prune_start(l);
	while (prune_step(l, SIZE_MAX))
		;
}

void learn_forget_all(learner &l)
{
	l.pruning = false;
	l.map.clear();
	l.count4 = l.count6 = 0;
	for (const char *set : { RESOLVER_SET4, RESOLVER_SET6 }) {
		int r = set_nl_flush(l.sets, set);
		if (r < 0 && r != -ENOENT)
			ULOG_ERR("domain filter: cannot empty %s: %s\n", set, strerror(-r));
	}
	if (l.journal_fd >= 0 && ftruncate(l.journal_fd, 0) != 0)
		ULOG_ERR("domain filter: cannot empty %s: %s\n", l.journal_path, strerror(errno));
	l.journal_recs = l.journal_claims = 0;
}

/* false: stop */
bool commands_run(learner &l)
{
	uint64_t n;
	if (read(l.wake_fd, &n, sizeof(n)) < 0 && errno != EAGAIN)
		return true;
	std::vector<learn_cmd> cmds;
	{
		std::lock_guard<std::mutex> lock(l.mutex);
		cmds.swap(l.cmds);
	}
	bool go_on = true;
	for (const learn_cmd &c : cmds) {
		if (c.kind == CMD_STOP) {
			go_on = false;
		} else if (c.kind == CMD_CLEAN) {
			learn_forget_all(l);
		} else if (c.kind == CMD_NAMES) {
			name_table_free(l.table);
			l.table = c.table;
			if (c.removed)
				prune_start(l);
		}
	}
	return go_on;
}

void *learn_run(void *arg)
{
	learner &l = *static_cast<learner *>(arg);
	uint32_t last_prune = now_s();
	for (;;) {
		pollfd fds[2] = { { l.wake_fd, POLLIN, 0 }, { nfq_nl_fd(l.queue), POLLIN, 0 } };
		/* a walk under way goes on once the answers waiting are read */
		int n = poll(fds, 2, l.pruning ? 0 : 10000);
		if (n < 0 && errno != EINTR)
			break;
		if ((fds[0].revents & POLLIN) && !commands_run(l))
			break;
		if (fds[1].revents & (POLLIN | POLLERR)) {
			/* a bounded round, then the commands get their turn */
			for (int round = 0; round < 64; round++) {
				int got = nfq_nl_read(l.queue, answer_read, &l);
				if (got == 0 || (got < 0 && got != -ENOBUFS && got != -EINTR))
					break;
				if (got == -ENOBUFS && !l.told_queue) {
					l.told_queue = true;
					ULOG_ERR("domain filter: DNS answers came faster than they were "
						"read; some passed unread\n");
				}
			}
		}
		uint32_t now = now_s();
		if (now - last_prune >= 60 && !l.pruning) {
			/* what the sets let go by now */
			last_prune = now;
			prune_start(l);
		}
		/* some 0.4 ms of work a slice */
		prune_step(l, 1024);
		/* the journal keeps about as many records as claims */
		if (l.journal_recs > 4 * l.journal_claims + 65536)
			journal_compact(l);
	}
	return nullptr;
}

void command_push(learner &l, learn_cmd c)
{
	{
		std::lock_guard<std::mutex> lock(l.mutex);
		l.cmds.push_back(c);
	}
	uint64_t one = 1;
	if (write(l.wake_fd, &one, sizeof(one)) < 0) {
		/* an eventfd only refuses at its limit; it is read at every wake */
	}
}

const char *queue_failure(int err)
{
	switch (err) {
	case -EPROTONOSUPPORT:
	case -ENOENT:
	case -EAFNOSUPPORT:
		return "the kernel has no netfilter queue (kmod-nfnetlink-queue)";
	case -EBUSY:
		return "another program reads the queue " DNS_QUEUE_NUM_TEXT;
	default:
		return nullptr;
	}
}

} // namespace

bool dns_learn_start(std::span<const std::string_view> names)
{
	learner &l = g_learn;
	l.journal_fd = -1;
	l.journal_path[0] = '\0';
	if (workdir_init() == 0)
		format_text(l.journal_path, "%s/" DNS_LEARN_JOURNAL, restore_workdir());
	l.table = name_table_build(names);
	bool kept = l.journal_path[0] && journal_read(l, now_s());
	if (kept)
		l.journal_claims = l.map.size();

	l.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	int qerr = nfq_nl_open(l.queue, DNS_QUEUE_NUM, DNS_QUEUE_MAXLEN);
	int serr = qerr == 0 ? set_nl_open(l.sets) : 0;
	if (l.wake_fd < 0 || qerr != 0 || serr != 0 || !l.table) {
		int err = qerr ? qerr : serr ? serr : l.wake_fd < 0 ? -errno : -ENOMEM;
		const char *why = queue_failure(err);
		l.state = err == -EBUSY ? LEARN_BUSY : why ? LEARN_NO_QUEUE : LEARN_FAILED;
		ULOG_ERR("domain filter: cannot read DNS answers: %s; no name is matched\n",
			why ? why : strerror(-err));
		if (qerr == 0)
			nfq_nl_close(l.queue);
		if (l.wake_fd >= 0)
			close(l.wake_fd);
		l.wake_fd = -1;
		name_table_free(l.table);
		l.table = nullptr;
		l.map.clear();
		return false;
	}
	l.result = {};
	l.state = LEARN_READING;
	/* there from now on: a run that dies leaves it */
	journal_open(l);
	/* names that left the list while no daemon ran leave the sets first */
	if (kept) {
		claims_prune(l);
		journal_compact(l);
	}
	/* a message is read with some 50 KB of stack; musl gives a thread 128 KB */
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 512 * 1024);
	int err = pthread_create(&l.thread, &attr, learn_run, &l);
	pthread_attr_destroy(&attr);
	l.running = err == 0;
	if (!l.running) {
		ULOG_ERR("domain filter: cannot start the reader of DNS answers: %s; no name is "
			"matched\n", strerror(err));
		l.state = LEARN_FAILED;
		nfq_nl_close(l.queue);
		set_nl_close(l.sets);
	}
	return kept;
}

void dns_learn_names(std::span<const std::string_view> names, bool removed)
{
	learner &l = g_learn;
	if (l.state != LEARN_READING)
		return;
	name_table *t = name_table_build(names);
	if (!t) {
		ULOG_ERR("domain filter: out of memory for the table of names; the reader keeps "
			"the previous one\n");
		return;
	}
	command_push(l, { CMD_NAMES, t, removed });
}

void dns_learn_clean(void)
{
	learner &l = g_learn;
	if (l.state != LEARN_READING)
		return;
	std::string_view none[1];
	command_push(l, { CMD_NAMES, name_table_build(std::span(none, 0)), false });
	command_push(l, { CMD_CLEAN, nullptr, false });
}

void dns_learn_stop(void)
{
	learner &l = g_learn;
	if (l.running) {
		command_push(l, { CMD_STOP, nullptr, false });
		pthread_join(l.thread, nullptr);
		l.running = false;
		/* commands the thread did not take */
		for (learn_cmd &c : l.cmds)
			name_table_free(c.table);
		l.cmds.clear();
	}
	if (l.state == LEARN_READING) {
		nfq_nl_close(l.queue);
		set_nl_close(l.sets);
	}
	if (l.wake_fd >= 0)
		close(l.wake_fd);
	l.wake_fd = -1;
	if (l.journal_fd >= 0)
		close(l.journal_fd);
	l.journal_fd = -1;
	if (l.journal_path[0])
		unlink(l.journal_path);
	name_table_free(l.table);
	l.table = nullptr;
	l.map.clear();
	l.count4 = l.count6 = 0;
	l.state = LEARN_OFF;
}

enum learn_state dns_learn_state(void)
{
	return (learn_state)g_learn.state.load();
}

struct learn_counts dns_learn_counts(void)
{
	const learner &l = g_learn;
	return { l.answers.load(), l.added.load(), l.malformed.load(), l.partial.load(),
		l.refused.load() };
}
