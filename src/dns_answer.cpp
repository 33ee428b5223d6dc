/* Reading DNS answers on their way to a device (see dns_answer.h).
 *
 * The listed names live in one allocation: an open-addressing hash of
 * 64-bit words (the id's upper half as a tag, the offset of the name in a
 * byte blob) at a load of at most one half, then the blob of names, each
 * behind its length byte. A lookup hashes the looked-up text, walks a few
 * slots and confirms a tag hit byte by byte.
 *
 * The id of a name is FNV-1a over its bytes read from the END, then
 * mixed. Read backwards, the hash of "www.example.com" passes through the
 * hashes of "com" and "example.com" on its way, so one pass over a name
 * from the wire gives the ids of all its parent names: the cost of
 * matching a name is its length plus one probe per label (no more labels
 * than the longest listed name has).
 *
 * A message is read in two steps. The first walks the question and the
 * answer section and checks them; it keeps the answer records that can
 * matter (class IN A, AAAA, CNAME). The second gives every distinct name of
 * those records a node with the listed names it is or lies under, lets the
 * CNAMEs carry their owners' claims to their targets and writes out the
 * addresses whose owners ended up with claims. All working memory of a
 * message is on the stack (about 50 KB): at most records_max answer records
 * are read, the rest of a longer answer is not looked at. */
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dns_answer.h"

struct name_table {
	size_t count;
	size_t mask;     /* slots - 1 */
	size_t labels;   /* the most labels of a name: no longer suffix is looked up */
	uint64_t *slots; /* tag << 32 | offset in blob; 0: empty */
	uint8_t *blob;   /* [0] unused, so an offset is never 0 */
};

namespace {

/* ---- names and their hash ---------------------------------------------- */

constexpr uint64_t fnv_basis = 0xcbf29ce484222325ull;
constexpr uint64_t fnv_prime = 0x100000001b3ull;
constexpr size_t text_max = 253; /* a 255-byte name on the wire as text */

inline uint64_t fnv_step(uint64_t h, uint8_t b)
{
	return (h ^ b) * fnv_prime;
}

/* FNV's low bits are weak for picking a slot: mix them all in */
inline uint64_t hash_finish(uint64_t h)
{
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdull;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ull;
	h ^= h >> 33;
	return h ? h : 1;
}

inline uint8_t lower(uint8_t c)
{
	return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

/* The hash of normalised (lower-case) text. */
uint64_t text_id(const uint8_t *s, size_t n)
{
	uint64_t h = fnv_basis;
	while (n)
		h = fnv_step(h, s[--n]);
	return hash_finish(h);
}

/* `in` lower-cased into `out` without its one trailing dot; 0 when no
 * answer can carry it (empty, too long, an empty label or one over 63). */
size_t normalise(std::string_view in, uint8_t (&out)[text_max])
{
	if (!in.empty() && in.back() == '.')
		in.remove_suffix(1);
	if (in.empty() || in.size() > text_max)
		return 0;
	size_t label = 0;
	for (size_t i = 0; i < in.size(); ++i) {
		uint8_t c = lower((uint8_t)in[i]);
		out[i] = c;
		if (c != '.') {
			if (++label > 63)
				return 0;
		} else if (!label) {
			return 0;
		} else {
			label = 0;
		}
	}
	return label ? in.size() : 0;
}

constexpr size_t no_slot = SIZE_MAX;

size_t table_find(const name_table *t, uint64_t id, const uint8_t *text, size_t n)
{
	uint32_t tag = (uint32_t)(id >> 32);
	for (size_t i = id & t->mask;; i = (i + 1) & t->mask) {
		uint64_t s = t->slots[i];
		if (!s)
			return no_slot;
		if ((uint32_t)(s >> 32) != tag)
			continue;
		const uint8_t *e = t->blob + (uint32_t)s;
		if (e[0] == n && !memcmp(e + 1, text, n))
			return i;
	}
}

uint64_t slot_id(const name_table *t, size_t slot)
{
	const uint8_t *e = t->blob + (uint32_t)t->slots[slot];
	return text_id(e + 1, e[0]);
}

} // namespace

uint64_t name_id(std::string_view listed)
{
	if (!listed.empty() && listed.back() == '.')
		listed.remove_suffix(1);
	uint64_t h = fnv_basis;
	for (size_t n = listed.size(); n;)
		h = fnv_step(h, lower((uint8_t)listed[--n]));
	return hash_finish(h);
}

struct name_table *name_table_build(std::span<const std::string_view> names)
{
	uint8_t text[text_max];
	size_t valid = 0, blob = 1;
	for (auto n : names)
		if (size_t len = normalise(n, text)) {
			++valid;
			blob += 1 + len;
		}
	/* offsets are 32 bits */
	if (blob > UINT32_MAX)
		return nullptr;
	size_t slots = 1;
	while (slots < 2 * valid)
		slots *= 2;
	size_t head = (sizeof(name_table) + 7) & ~(size_t)7;
	auto *mem = static_cast<uint8_t *>(calloc(1, head + slots * sizeof(uint64_t) + blob));
	if (!mem)
		return nullptr;
	auto *t = reinterpret_cast<name_table *>(mem);
	t->mask = slots - 1;
	t->slots = reinterpret_cast<uint64_t *>(mem + head);
	t->blob = mem + head + slots * sizeof(uint64_t);
	size_t used = 1;
	for (auto n : names) {
		size_t len = normalise(n, text);
		if (!len)
			continue;
		uint64_t id = text_id(text, len);
		if (table_find(t, id, text, len) != no_slot)
			continue;
		size_t i = id & t->mask;
		while (t->slots[i])
			i = (i + 1) & t->mask;
		t->slots[i] = (id >> 32) << 32 | used;
		t->blob[used] = (uint8_t)len;
		size_t labels = 1 + std::count(text, text + len, '.');
		t->labels = std::max(t->labels, labels);
		memcpy(t->blob + used + 1, text, len);
		used += 1 + len;
		++t->count;
	}
	return t;
}

void name_table_free(struct name_table *t)
{
	free(t);
}

size_t name_table_size(const struct name_table *t)
{
	return t ? t->count : 0;
}

/* A tag hit is confirmed by the whole id of the name it points at. */
bool name_table_has_id(const struct name_table *t, uint64_t id)
{
	if (!t)
		return false;
	uint32_t tag = (uint32_t)(id >> 32);
	for (size_t i = id & t->mask;; i = (i + 1) & t->mask) {
		uint64_t s = t->slots[i];
		if (!s)
			return false;
		if ((uint32_t)(s >> 32) == tag && slot_id(t, i) == id)
			return true;
	}
}

namespace {

/* ---- names on the wire ----------------------------------------------- */

/* The labels a pointer chain may pass: no name of 255 bytes needs more. */
constexpr unsigned pointers_max = 127;

/* A name from the wire as lower-case text, labels joined by '.'. */
struct name_text {
	size_t len;
	size_t nlabels;
	/* labels [0, dotted) are not looked up: the last of them holds a '.'
	 * byte, which no listed name's label can */
	size_t dotted;
	uint8_t start[128]; /* of each label in text */
	uint8_t text[text_max + 3];
};

inline unsigned get16(const uint8_t *p)
{
	return (unsigned)p[0] << 8 | p[1];
}

inline uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The name at `at` of `msg`; false when it breaks the format. `end` gets
 * the offset after the name where it lies (after its first pointer). A
 * pointer must point before the start of the labels that led to it (the
 * name's start, or the previous pointer's target): no pointer can then be
 * met twice, and names written by a compressor (which points back at
 * names written before) all pass. */
bool name_read(const uint8_t *msg, size_t len, size_t at, size_t &end, name_text *out)
{
	size_t pos = at, run = at, wire = 1;
	unsigned hops = 0;
	bool jumped = false;
	if (out) {
		out->len = 0;
		out->nlabels = 0;
		out->dotted = 0;
	}
	for (;;) {
		if (pos >= len)
			return false;
		uint8_t c = msg[pos];
		if (c == 0)
			break;
		if ((c & 0xc0) == 0xc0) {
			if (len - pos < 2)
				return false;
			size_t to = (size_t)(c & 0x3f) << 8 | msg[pos + 1];
			if (to >= run || ++hops > pointers_max)
				return false;
			if (!jumped)
				end = pos + 2;
			jumped = true;
			pos = run = to;
			continue;
		}
		/* 0x40 and 0x80: extended and reserved label types */
		if (c & 0xc0)
			return false;
		if (len - pos - 1 < c)
			return false;
		wire += 1 + c;
		if (wire > 255)
			return false;
		if (out) {
			if (out->nlabels)
				out->text[out->len++] = '.';
			out->start[out->nlabels++] = (uint8_t)out->len;
			for (size_t k = 0; k < c; ++k) {
				uint8_t b = lower(msg[pos + 1 + k]);
				if (b == '.')
					out->dotted = out->nlabels;
				out->text[out->len++] = b;
			}
		}
		pos += 1 + c;
	}
	if (!jumped)
		end = pos + 1;
	return true;
}

/* The ids of every suffix of `n` at a label boundary: suffix[i] for the
 * name from label i on; suffix[0] is the whole name's. */
void name_suffix_ids(const name_text &n, uint64_t (&suffix)[128])
{
	uint64_t h = fnv_basis;
	size_t label = n.nlabels;
	for (size_t i = n.len; i-- > 0;) {
		h = fnv_step(h, n.text[i]);
		if (label && i == n.start[label - 1])
			suffix[--label] = hash_finish(h);
	}
	if (!n.nlabels)
		suffix[0] = hash_finish(h);
}

bool name_same(const name_text &a, const name_text &b)
{
	return a.len == b.len && a.nlabels == b.nlabels && !memcmp(a.text, b.text, a.len) &&
		!memcmp(a.start, b.start, a.nlabels);
}

/* ---- one message ------------------------------------------------------- */

constexpr size_t records_max = 512;
constexpr size_t nodes_max = 2 * records_max;
constexpr size_t node_slots_max = 2 * nodes_max;
constexpr unsigned chain_steps = 16;
constexpr size_t header_size = 12;

constexpr unsigned type_a = 1, type_cname = 5, type_aaaa = 28, class_in = 1;

/* A distinct name of the kept records and the table slots of the listed
 * names it is or lies under (what its CNAMEs led to it add theirs). */
struct node {
	uint64_t key;
	uint32_t at;
	uint8_t nclaims;
	uint32_t claim[DNS_CLAIMS_MAX];
};

struct record {
	uint32_t owner_at, rdata_at, ttl;
	uint16_t owner, target; /* nodes */
	uint8_t type;
};

/* The addresses of the result by value, to merge repeats. */
struct found_index {
	uint16_t slot[2 * DNS_FOUND_MAX]; /* found index + 1; 0: empty */
};

struct reader {
	const uint8_t *msg;
	size_t len;
	const name_table *t;
	size_t nrecords, nnodes;
	record records[records_max];
	node nodes[nodes_max];
	size_t node_mask;                   /* slots in use - 1: twice the nodes at most */
	uint16_t node_slot[node_slots_max]; /* node + 1; 0: empty */
	name_text a, b;
	uint64_t suffix[128];
};

/* The node of the name at `at` (already checked), made on first sight. */
uint16_t node_of(reader &r, size_t at)
{
	size_t end;
	if (!name_read(r.msg, r.len, at, end, &r.a))
		abort(); /* checked by the first step */
	name_suffix_ids(r.a, r.suffix);
	uint64_t key = r.suffix[0];
	size_t i = key & r.node_mask;
	for (; r.node_slot[i]; i = (i + 1) & r.node_mask) {
		uint16_t k = r.node_slot[i] - 1;
		if (r.nodes[k].key != key)
			continue;
		if (name_read(r.msg, r.len, r.nodes[k].at, end, &r.b) && name_same(r.a, r.b))
			return k;
	}
	uint16_t k = (uint16_t)r.nnodes++;
	r.node_slot[i] = k + 1;
	node &n = r.nodes[k];
	n.key = key;
	n.at = (uint32_t)at;
	n.nclaims = 0;
	/* the whole name first, then its parents; none with more labels than
	 * the longest listed name */
	size_t l = r.a.dotted;
	if (r.a.nlabels > r.t->labels)
		l = std::max(l, r.a.nlabels - r.t->labels);
	for (; l < r.a.nlabels && n.nclaims < DNS_CLAIMS_MAX; ++l) {
		size_t from = r.a.start[l];
		size_t s = table_find(r.t, r.suffix[l], r.a.text + from, r.a.len - from);
		if (s != no_slot)
			n.claim[n.nclaims++] = (uint32_t)s;
	}
	return k;
}

/* false: nothing new */
bool claims_merge(node &to, const node &from)
{
	bool grew = false;
	for (size_t i = 0; i < from.nclaims && to.nclaims < DNS_CLAIMS_MAX; ++i) {
		bool have = false;
		for (size_t j = 0; j < to.nclaims; ++j)
			have |= to.claim[j] == from.claim[i];
		if (!have) {
			to.claim[to.nclaims++] = from.claim[i];
			grew = true;
		}
	}
	return grew;
}

void found_add(dns_result &res, found_index &ix, const name_table *t, uint8_t family,
	const uint8_t *addr, uint32_t ttl, const node &n)
{
	size_t alen = family == 4 ? 4 : 16;
	uint64_t h = fnv_basis;
	for (size_t i = 0; i < alen; ++i)
		h = fnv_step(h, addr[i]);
	h = hash_finish(fnv_step(h, family));
	size_t i = h & (2 * DNS_FOUND_MAX - 1);
	dns_found *f = nullptr;
	for (; ix.slot[i]; i = (i + 1) & (2 * DNS_FOUND_MAX - 1)) {
		dns_found &g = res.found[ix.slot[i] - 1];
		if (g.family == family && !memcmp(g.addr, addr, alen)) {
			f = &g;
			break;
		}
	}
	if (!f) {
		if (res.count == DNS_FOUND_MAX) {
			res.more = true;
			return;
		}
		f = &res.found[res.count++];
		ix.slot[i] = (uint16_t)res.count;
		*f = {};
		f->family = family;
		memcpy(f->addr, addr, alen);
		f->ttl = ttl;
	} else if (ttl > f->ttl) {
		f->ttl = ttl;
	}
	for (size_t c = 0; c < n.nclaims && f->nclaims < DNS_CLAIMS_MAX; ++c) {
		uint64_t id = slot_id(t, n.claim[c]);
		bool have = false;
		for (size_t j = 0; j < f->nclaims; ++j)
			have |= f->claims[j] == id;
		if (!have)
			f->claims[f->nclaims++] = id;
	}
}

/* Adds what the message gives to `res`. */
dns_read message_read(const uint8_t *msg, size_t len, const name_table *t, dns_result &res,
	found_index &ix)
{
	if (len < header_size)
		return DNS_READ_MALFORMED;
	unsigned flags = get16(msg + 2);
	unsigned qd = get16(msg + 4), an = get16(msg + 6), ns = get16(msg + 8),
		 ar = get16(msg + 10);
	/* QR 0, or an opcode other than QUERY */
	if (!(flags & 0x8000) || (flags >> 11 & 0xf) != 0 || qd == 0)
		return DNS_READ_IGNORED;
	if ((size_t)qd * 5 + ((size_t)an + ns + ar) * 11 > len - header_size)
		return DNS_READ_MALFORMED;

	size_t pos = header_size, end;
	for (unsigned i = 0; i < qd; ++i) {
		if (!name_read(msg, len, pos, end, nullptr) || len - end < 4)
			return DNS_READ_MALFORMED;
		pos = end + 4;
	}

	reader r;
	r.msg = msg;
	r.len = len;
	r.t = t;
	r.nrecords = 0;
	bool addresses = false;
	if (an > records_max)
		an = records_max;
	for (unsigned i = 0; i < an; ++i) {
		size_t owner = pos;
		if (!name_read(msg, len, pos, end, nullptr) || len - end < 10)
			return DNS_READ_MALFORMED;
		unsigned type = get16(msg + end), cls = get16(msg + end + 2);
		uint32_t ttl = get32(msg + end + 4);
		size_t rdlen = get16(msg + end + 8), rdata = end + 10;
		if (len - rdata < rdlen)
			return DNS_READ_MALFORMED;
		pos = rdata + rdlen;
		if (cls != class_in)
			continue;
		if (type == type_a || type == type_aaaa) {
			if (rdlen != (type == type_a ? 4u : 16u))
				return DNS_READ_MALFORMED;
			addresses = true;
		} else if (type == type_cname) {
			/* the name must fill the record exactly */
			if (!name_read(msg, len, rdata, end, nullptr) || end != pos)
				return DNS_READ_MALFORMED;
		} else {
			continue;
		}
		record &rec = r.records[r.nrecords++];
		rec.owner_at = (uint32_t)owner;
		rec.rdata_at = (uint32_t)rdata;
		/* RFC 2181: a TTL with the top bit set counts as 0 */
		rec.ttl = ttl & 0x80000000u ? 0 : ttl;
		rec.type = (uint8_t)type;
	}
	if (!addresses || !t || !t->count)
		return DNS_READ_OK;

	r.nnodes = 0;
	size_t slots = 4;
	while (slots < 4 * r.nrecords)
		slots *= 2;
	r.node_mask = slots - 1;
	memset(r.node_slot, 0, slots * sizeof(r.node_slot[0]));
	bool cnames = false;
	for (size_t i = 0; i < r.nrecords; ++i) {
		record &rec = r.records[i];
		rec.owner = node_of(r, rec.owner_at);
		if (rec.type == type_cname) {
			rec.target = node_of(r, rec.rdata_at);
			cnames = true;
		}
	}
	/* each round carries claims one more CNAME down the chains, in
	 * whatever order the records came; loops end with the rounds */
	for (unsigned step = 0; cnames && step < chain_steps; ++step) {
		bool grew = false;
		for (size_t i = 0; i < r.nrecords; ++i) {
			const record &rec = r.records[i];
			if (rec.type == type_cname)
				grew |= claims_merge(r.nodes[rec.target], r.nodes[rec.owner]);
		}
		if (!grew)
			break;
	}
	for (size_t i = 0; i < r.nrecords; ++i) {
		const record &rec = r.records[i];
		const node &n = r.nodes[rec.owner];
		if (rec.type == type_cname || !n.nclaims)
			continue;
		found_add(res, ix, t, rec.type == type_a ? 4 : 6, msg + rec.rdata_at, rec.ttl, n);
	}
	return DNS_READ_OK;
}

void result_clear(dns_result &res)
{
	res.count = 0;
	res.more = false;
}

/* The run of messages of a TCP segment, each behind its length. */
dns_read tcp_read(const uint8_t *p, size_t len, const name_table *t, dns_result &res)
{
	if (!len)
		return DNS_READ_IGNORED;
	for (size_t at = 0; at < len;) {
		if (len - at < 2 || len - at - 2 < get16(p + at))
			return DNS_READ_TCP_PARTIAL;
		at += 2 + get16(p + at);
	}
	found_index ix{};
	dns_read rc = DNS_READ_IGNORED;
	for (size_t at = 0; at < len;) {
		size_t n = get16(p + at);
		dns_read one = message_read(p + at + 2, n, t, res, ix);
		if (one == DNS_READ_MALFORMED)
			return one;
		if (one == DNS_READ_OK)
			rc = one;
		at += 2 + n;
	}
	return rc;
}

constexpr uint16_t dns_port = 53;

dns_read packet_read(const uint8_t *pkt, size_t len, const name_table *t, dns_result &res)
{
	if (!len)
		return DNS_READ_MALFORMED;
	size_t pos, end;
	unsigned proto;
	switch (pkt[0] >> 4) {
	case 4: {
		if (len < 20)
			return DNS_READ_MALFORMED;
		size_t ihl = (size_t)(pkt[0] & 0xf) * 4, total = get16(pkt + 2);
		if (ihl < 20 || total < ihl || total > len)
			return DNS_READ_MALFORMED;
		/* more fragments, or not the first */
		if (get16(pkt + 6) & 0x3fff)
			return DNS_READ_IGNORED;
		proto = pkt[9];
		pos = ihl;
		end = total;
		break;
	}
	case 6: {
		if (len < 40)
			return DNS_READ_MALFORMED;
		end = 40 + get16(pkt + 4);
		if (end > len)
			return DNS_READ_MALFORMED;
		proto = pkt[6];
		pos = 40;
		for (;;) {
			if (proto == IPPROTO_HOPOPTS || proto == IPPROTO_ROUTING ||
				proto == IPPROTO_DSTOPTS) {
				if (end - pos < 8)
					return DNS_READ_MALFORMED;
				size_t hlen = ((size_t)pkt[pos + 1] + 1) * 8;
				if (end - pos < hlen)
					return DNS_READ_MALFORMED;
				proto = pkt[pos];
				pos += hlen;
				continue;
			}
			if (proto == IPPROTO_FRAGMENT)
				return DNS_READ_IGNORED;
			break;
		}
		break;
	}
	default:
		return DNS_READ_IGNORED;
	}
	if (proto == IPPROTO_UDP) {
		if (end - pos < 8)
			return DNS_READ_MALFORMED;
		if (get16(pkt + pos) != dns_port)
			return DNS_READ_IGNORED;
		size_t ulen = get16(pkt + pos + 4);
		if (ulen < 8 || end - pos < ulen)
			return DNS_READ_MALFORMED;
		found_index ix{};
		return message_read(pkt + pos + 8, ulen - 8, t, res, ix);
	}
	if (proto == IPPROTO_TCP) {
		if (end - pos < 20)
			return DNS_READ_MALFORMED;
		if (get16(pkt + pos) != dns_port)
			return DNS_READ_IGNORED;
		size_t off = (size_t)(pkt[pos + 12] >> 4) * 4;
		if (off < 20 || end - pos < off)
			return DNS_READ_MALFORMED;
		return tcp_read(pkt + pos + off, end - pos - off, t, res);
	}
	return DNS_READ_IGNORED;
}

} // namespace

/* Only a whole read leaves addresses in the result: a message that breaks
 * the format gives none, not the ones before the break. */
enum dns_read dns_message_read(const uint8_t *msg, size_t len, const struct name_table *t,
	struct dns_result &result)
{
	result_clear(result);
	found_index ix{};
	dns_read rc = message_read(msg, len, t, result, ix);
	if (rc != DNS_READ_OK)
		result_clear(result);
	return rc;
}

enum dns_read dns_packet_read(const uint8_t *pkt, size_t len, const struct name_table *t,
	struct dns_result &result)
{
	result_clear(result);
	dns_read rc = packet_read(pkt, len, t, result);
	if (rc != DNS_READ_OK)
		result_clear(result);
	return rc;
}
