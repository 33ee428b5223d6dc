/* The reader of DNS answers: which addresses an answer gives for the listed
 * names (directly, under them, through CNAME chains), what breaks the
 * format, the IPv4/IPv6/UDP/TCP framing around it, and the table of names. */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_answer.h"

namespace {

using bytes = std::vector<uint8_t>;

/* ---- building messages ---------------------------------------------- */

/* labels from dotted text, without the closing zero */
bytes labels(std::string_view dotted)
{
	// A name with no dot left is taken whole, because find gives npos and substr then runs to the
	// end. "a.bc" becomes 1 'a' 2 'b' 'c'. Empty text gives no bytes, and one trailing dot adds
	// nothing since the loop stops on the empty rest, while "a..b" would put a zero length in the
	// middle.
	bytes b;
	while (!dotted.empty()) {
		size_t dot = dotted.find('.');
		std::string_view l = dotted.substr(0, dot);
		// The length is written unchecked. The format cases depend on that: a label of 64 goes out
		// as 0x40, which is no plain label length any more.
		b.push_back((uint8_t)l.size());
		b.insert(b.end(), l.begin(), l.end());
		if (dot == std::string_view::npos)
			break;
		dotted.remove_prefix(dot + 1);
	}
	return b;
}

/* labels given one by one (a label may hold a '.') */
bytes raw_labels(std::initializer_list<std::string_view> ls)
{
	bytes b;
	for (auto l : ls) {
		b.push_back((uint8_t)l.size());
		b.insert(b.end(), l.begin(), l.end());
	}
	b.push_back(0);
	return b;
}

bytes name(std::string_view dotted)
{
	// The zero byte ends the name, so empty text gives the root name, a single 0.
	bytes b = labels(dotted);
	b.push_back(0);
	return b;
}

/* labels, then a pointer to `to` */
bytes ptr(size_t to, std::string_view dotted = {})
{
	bytes b = labels(dotted);
	// The two top bits mark a pointer and the other 14 hold the offset from the start of the
	// message, so `to` must stay below 0x4000. Offset 12 gives c0 0c and 0x3fff gives ff ff. No
	// zero byte follows: a pointer ends the name it stands in.
	b.push_back((uint8_t)(0xc0 | to >> 8));
	b.push_back((uint8_t)to);
	return b;
}

bytes v4(const char *text)
{
	// A text that does not parse fails the test without stopping it, and the bytes returned are
	// then just zeros.
	bytes b(4);
	EXPECT_EQ(1, inet_pton(AF_INET, text, b.data())) << text;
	return b;
}

bytes v6(const char *text)
{
	bytes b(16);
	EXPECT_EQ(1, inet_pton(AF_INET6, text, b.data())) << text;
	return b;
}

void put16(bytes &b, unsigned v)
{
	// Network byte order, high byte first: 0x8180 becomes 81 80. Bits above the low 16 are
	// dropped.
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

void put32(bytes &b, uint32_t v)
{
	put16(b, v >> 16);
	put16(b, v & 0xffff);
}

// Record type numbers as they stand in DNS messages; NS and TXT serve as types the reader has to
// step over.
enum { T_A = 1, T_NS = 2, T_CNAME = 5, T_TXT = 16, T_AAAA = 28 };

/* A DNS message: a response by default; records go to the answer section
 * until `section` moves on. */
struct Message {
	// The first 12 bytes are room for the header, which done() fills in. They are there from the
	// start so that offsets taken while building are already offsets in the finished message, as
	// pointers need them.
	bytes b = bytes(12);
	// The top bit says response. Cases that want a query or an error overwrite the whole field
	// before done().
	unsigned flags = 0x8180;
	// Questions, answers, authority and additional records, in header order. The builders count up
	// as they append, and a case may overwrite a count afterwards to make the header lie.
	unsigned count[4] = {};
	// Index into count for the next record. It changes only the counting, not where the bytes go,
	// so it may only move forward, and questions must be added before records.
	int sec = 1;

	size_t here() const { return b.size(); }

	size_t question(const bytes &n, unsigned type = T_A)
	{
		// The offset returned is that of the name, ready to be a pointer target; with an empty
		// message it is 12.
		size_t at = here();
		b.insert(b.end(), n.begin(), n.end());
		put16(b, type);
		put16(b, 1);
		++count[0];
		return at;
	}

	/* rdlen: the length field when it is to lie */
	size_t record(const bytes &owner, unsigned type, const bytes &rdata, uint32_t ttl = 300,
		unsigned cls = 1, int rdlen = -1)
	{
		// The offset returned is that of the owner name, which is the record's first byte, so a
		// later ptr() to it repeats the owner.
		size_t at = here();
		b.insert(b.end(), owner.begin(), owner.end());
		put16(b, type);
		put16(b, cls);
		put32(b, ttl);
		// A negative rdlen writes the true size. Any other value goes into the field while the
		// data itself is still appended in full, so the two can disagree.
		put16(b, rdlen < 0 ? rdata.size() : (unsigned)rdlen);
		b.insert(b.end(), rdata.begin(), rdata.end());
		++count[sec];
		return at;
	}

	size_t a(const bytes &owner, const char *addr, uint32_t ttl = 300)
	{
		return record(owner, T_A, v4(addr), ttl);
	}

	size_t aaaa(const bytes &owner, const char *addr, uint32_t ttl = 300)
	{
		return record(owner, T_AAAA, v6(addr), ttl);
	}

	/* the offset of the target name */
	size_t cname(const bytes &owner, const bytes &target, uint32_t ttl = 300)
	{
		// Type, class, TTL and length take 10 bytes after the owner. In the usual answer the first
		// record starts at 36, so with a 2-byte pointer as owner its target stands at 36 + 2 + 10
		// = 48.
		return record(owner, T_CNAME, target, ttl) + owner.size() + 10;
	}

	bytes done() const
	{
		// The header goes into a copy and the builder stays as it was. Flags and counts are read
		// here, so changes made to them after the records still take effect.
		bytes m = b;
		unsigned head[6] = { 0x1234, flags, count[0], count[1], count[2], count[3] };
		for (size_t i = 0; i < 6; ++i) {
			m[2 * i] = (uint8_t)(head[i] >> 8);
			m[2 * i + 1] = (uint8_t)head[i];
		}
		return m;
	}
};

/* The usual answer: the question www.listed.example at 12. */
Message asked(const char *q = "www.listed.example")
{
	Message m;
	m.question(name(q));
	return m;
}

/* ---- packets around a message ----------------------------------------- */

bytes udp(const bytes &payload, unsigned sport = 53)
{
	bytes b;
	put16(b, sport);
	put16(b, 40000);
	// The length field covers the 8-byte header as well as the payload. The checksum after it
	// stays 0.
	put16(b, 8 + payload.size());
	put16(b, 0);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

bytes tcp(const bytes &payload, unsigned sport = 53, unsigned doff = 5)
{
	bytes b;
	put16(b, sport);
	put16(b, 40000);
	put32(b, 1);
	put32(b, 1);
	// The data offset sits in the upper four bits and counts 4-byte words: 5 is the plain 20-byte
	// header.
	b.push_back((uint8_t)(doff << 4));
	b.push_back(0x18);
	put16(b, 65535);
	put32(b, 0);
	// Larger offsets get zero bytes as options, so 8 gives a header of 32. The max keeps an offset
	// below 5 from cutting the header: with 4 the segment still has 20 header bytes but claims 16.
	b.resize(std::max<size_t>(b.size(), doff * 4), 0);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

/* messages behind their two-byte lengths */
bytes tcp_run(std::initializer_list<bytes> msgs)
{
	bytes b;
	for (const auto &m : msgs) {
		// The length counts the message alone, not its own two bytes. An empty message leaves a
		// bare 00 00.
		put16(b, m.size());
		b.insert(b.end(), m.begin(), m.end());
	}
	return b;
}

/* options: 4-byte words after the fixed header */
bytes ipv4(uint8_t proto, const bytes &l4, unsigned option_words = 0, unsigned frag = 0)
{
	bytes b;
	// Version 4 and the header length in 4-byte words: no options give 0x45, three option words
	// give 0x48 and a header of 32 bytes.
	b.push_back((uint8_t)(0x40 | (5 + option_words)));
	b.push_back(0);
	put16(b, 20 + 4 * option_words + l4.size());
	put16(b, 7);
	// This field holds both the flags and the fragment offset: 0x4000 is don't fragment, 0x2000
	// more fragments, and the low 13 bits are the offset in units of 8 bytes.
	put16(b, frag);
	b.push_back(64);
	b.push_back(proto);
	// The header checksum is left 0, so the cases that want OK need a reader that does not verify
	// it.
	put16(b, 0);
	bytes src = v4("192.0.2.53"), dst = v4("192.168.1.10");
	b.insert(b.end(), src.begin(), src.end());
	b.insert(b.end(), dst.begin(), dst.end());
	// Options are filled with 1, the one-byte no-operation option.
	b.resize(b.size() + 4 * option_words, 1);
	b.insert(b.end(), l4.begin(), l4.end());
	return b;
}

struct Ext {
	uint8_t type;
	size_t len; /* bytes, a multiple of 8 */
};

bytes ipv6(uint8_t proto, const bytes &l4, std::initializer_list<Ext> exts = {})
{
	// Each header names the type of the one after it, so the fixed header takes the first
	// extension's type, and the last extension takes the real protocol. Without extensions the
	// fixed header names the protocol itself.
	bytes ext;
	uint8_t first = proto;
	if (exts.size()) {
		first = exts.begin()->type;
		for (auto e = exts.begin(); e != exts.end(); ++e) {
			auto next = e + 1;
			size_t at = ext.size();
			ext.resize(at + e->len, 0);
			ext[at] = next == exts.end() ? proto : next->type;
			// The length byte counts 8-byte units beyond the first 8 bytes: 8 gives 0, 24 gives 2.
			// A length that is no multiple of 8 would be rounded down here and no longer match the
			// bytes written.
			ext[at + 1] = (uint8_t)(e->len / 8 - 1);
		}
	}
	bytes b;
	put32(b, 0x60000000);
	// The payload length leaves out the 40-byte fixed header but includes the extensions, which
	// therefore start at offset 40 of the packet.
	put16(b, ext.size() + l4.size());
	b.push_back(first);
	b.push_back(64);
	bytes src = v6("2001:db8::53"), dst = v6("2001:db8::10");
	b.insert(b.end(), src.begin(), src.end());
	b.insert(b.end(), dst.begin(), dst.end());
	b.insert(b.end(), ext.begin(), ext.end());
	b.insert(b.end(), l4.begin(), l4.end());
	return b;
}

/* ---- tables and results ------------------------------------------------ */

struct table_free {
	void operator()(name_table *t) const { name_table_free(t); }
};
using table_ptr = std::unique_ptr<name_table, table_free>;

table_ptr table_of(const std::vector<std::string> &names)
{
	// The views point into the strings of `names`; nothing is copied here.
	std::vector<std::string_view> views(names.begin(), names.end());
	table_ptr t(name_table_build(views));
	EXPECT_NE(nullptr, t);
	return t;
}

/* "ADDR TTL claim claim..." with the claims as the listed names they are
 * the ids of, sorted; an id of none of them shows as "?" */
std::vector<std::string> described(const dns_result &r, const std::vector<std::string> &listed)
{
	std::vector<std::string> out;
	// Addresses stay in the order of the result, so the expected lists check that order too. Only
	// the claims within one address are sorted.
	for (size_t i = 0; i < r.count; ++i) {
		const dns_found &f = r.found[i];
		char addr[INET6_ADDRSTRLEN] = "?";
		inet_ntop(f.family == 4 ? AF_INET : AF_INET6, f.addr, addr, sizeof(addr));
		std::vector<std::string> claims;
		for (size_t c = 0; c < f.nclaims; ++c) {
			// Ids cannot be turned back into names, so each is compared with the ids of the listed
			// names. If two spellings share an id, the later one in the list is shown.
			std::string who = "?";
			for (const auto &l : listed)
				if (name_id(l) == f.claims[c])
					who = l;
			claims.push_back(who);
		}
		std::sort(claims.begin(), claims.end());
		std::string s = std::string(addr) + " " + std::to_string(f.ttl);
		for (const auto &c : claims)
			s += " " + c;
		out.push_back(s);
	}
	return out;
}

/* a result with stale contents, to see the reader start from the start */
std::unique_ptr<dns_result> stale_result()
{
	auto r = std::make_unique<dns_result>();
	// The filling makes an entry the reader failed to write stand out. The count and the flag are
	// then set to plausible but wrong values, so a reader that adds to what it finds gives seven
	// addresses too many. This needs dns_result to stay plain data.
	memset(r.get(), 0x5a, sizeof(*r));
	r->count = 7;
	r->more = true;
	return r;
}

const char *rc_text(dns_read rc)
{
	// There is no default branch, so compilers that check enum switches can point out a new result
	// value; "?" is for a number outside the enum.
	switch (rc) {
	case DNS_READ_OK:
		return "OK";
	case DNS_READ_IGNORED:
		return "IGNORED";
	case DNS_READ_MALFORMED:
		return "MALFORMED";
	case DNS_READ_TCP_PARTIAL:
		return "TCP_PARTIAL";
	}
	return "?";
}

/* ---- what an answer gives --------------------------------------------- */

struct MatchCase {
	// The message is a function so that a case can compute offsets while it builds. `want` holds
	// the texts that described() gives, in the order the addresses first appear in the answer.
	const char *name;
	std::vector<std::string> listed;
	std::function<bytes()> message;
	std::vector<std::string> want;
};

TEST(DnsAnswer, GivesTheAddressesOfListedNames)
{
	static const MatchCase cases[] = {
		{ "A of a listed name", { "listed.example" },
			[] {
				Message m = asked("listed.example");
				m.a(ptr(12), "192.0.2.1", 300);
				return m.done();
			},
			{ "192.0.2.1 300 listed.example" } },
		{ "A and AAAA under a listed name", { "listed.example" },
			[] {
				Message m = asked();
				m.a(ptr(12), "192.0.2.1", 300);
				m.aaaa(ptr(12), "2001:db8::1", 60);
				return m.done();
			},
			{ "192.0.2.1 300 listed.example", "2001:db8::1 60 listed.example" } },
		{ "a CNAME chain leads to an unlisted owner", { "listed.example" },
			[] {
				Message m = asked();
				// Each cname() returns where its target name stands, so the next record can point
				// at it. Here the first target is at 48 and 19 bytes long, the next record starts
				// at 67 and its target is at 79.
				size_t t = m.cname(ptr(12), name("cdn.other.example"));
				size_t t2 = m.cname(ptr(t), name("edge.cdn.net"));
				m.a(ptr(t2), "192.0.2.7", 20);
				return m.done();
			},
			{ "192.0.2.7 20 listed.example" } },
		{ "the chain's records out of order", { "listed.example" },
			[] {
				// The address comes before both CNAMEs and the later link before the earlier one.
				// A single pass in record order would reach the A while its owner has no claim
				// yet.
				Message m = asked();
				m.a(name("edge.cdn.net"), "192.0.2.7", 20);
				m.cname(name("cdn.other.example"), name("edge.cdn.net"));
				m.cname(ptr(12), name("cdn.other.example"));
				return m.done();
			},
			{ "192.0.2.7 20 listed.example" } },
		{ "the chain compares names without regard to case", { "listed.example" },
			[] {
				Message m = asked();
				m.cname(ptr(12), name("CDN.Other.Example"));
				m.a(name("cdn.other.EXAMPLE"), "192.0.2.7", 20);
				return m.done();
			},
			{ "192.0.2.7 20 listed.example" } },
		{ "a CNAME loop ends and keeps its claims", { "listed.example" },
			[] {
				Message m = asked();
				size_t y = m.cname(ptr(12), name("y.other.example"));
				m.cname(ptr(y), ptr(12));
				m.a(ptr(y), "192.0.2.8");
				m.a(ptr(12), "192.0.2.9");
				return m.done();
			},
			{ "192.0.2.8 300 listed.example", "192.0.2.9 300 listed.example" } },
		{ "a CNAME loop of unlisted names gives nothing", { "listed.example" },
			[] {
				Message m = asked("x.other.example");
				// The same loop with no listed name in it: following it must end although no claim
				// ever turns up.
				size_t y = m.cname(ptr(12), name("y.other.example"));
				m.cname(ptr(y), ptr(12));
				m.a(ptr(y), "192.0.2.8");
				return m.done();
			},
			{} },
		{ "a chain of sixteen CNAMEs backwards", { "listed.example" },
			[] {
				Message m = asked();
				m.a(name("c16.example"), "192.0.2.16");
				// The loop writes c15 to c16 first and c1 to c2 last, 15 records, and the one
				// after it starts the chain. Passes in record order would carry the claim one link
				// each: c1 after the first, c16 only after the sixteenth.
				for (int i = 16; i > 1; --i)
					m.cname(name("c" + std::to_string(i - 1) + ".example"),
						name("c" + std::to_string(i) + ".example"));
				m.cname(ptr(12), name("c1.example"));
				return m.done();
			},
			{ "192.0.2.16 300 listed.example" } },
		{ "a CNAME onto a listed name", { "listed.example" },
			[] {
				Message m = asked("www.unlisted.example");
				// The claim starts in the middle of the chain: the name asked for is not listed,
				// but the target is under a listed one.
				size_t t = m.cname(ptr(12), name("www.listed.example"));
				m.a(ptr(t), "192.0.2.3");
				return m.done();
			},
			{ "192.0.2.3 300 listed.example" } },
		{ "the claim is not passed back against a CNAME", { "listed.example" },
			[] {
				Message m = asked("www.unlisted.example");
				// A claim goes from a CNAME's owner to its target. Here the target is listed and
				// the address belongs to the owner, so it stays unclaimed.
				m.cname(ptr(12), name("www.listed.example"));
				m.a(ptr(12), "192.0.2.3");
				return m.done();
			},
			{} },
		{ "case and a trailing dot in the listed name", { "Listed.EXAMPLE." },
			[] {
				Message m = asked("WWW.lIsTeD.ExAmPlE");
				m.a(ptr(12), "192.0.2.1");
				return m.done();
			},
			{ "192.0.2.1 300 Listed.EXAMPLE." } },
		{ "a similar suffix is no subdomain", { "example.com" },
			[] {
				// The first name ends with the listed text but not at a label boundary, the second
				// has it at the front, the third is its parent, and the last lacks a letter.
				Message m = asked("badexample.com");
				m.a(ptr(12), "192.0.2.1");
				m.a(name("example.com.evil"), "192.0.2.2");
				m.a(name("com"), "192.0.2.3");
				m.a(name("xample.com"), "192.0.2.4");
				return m.done();
			},
			{} },
		{ "several listed names claim one address", { "example.com", "www.example.com", "com" },
			[] {
				Message m = asked("www.example.com");
				m.a(ptr(12), "192.0.2.1");
				return m.done();
			},
			{ "192.0.2.1 300 com example.com www.example.com" } },
		{ "a name under no listed name", { "listed.example", "example.com" },
			[] {
				Message m = asked("www.other.example");
				m.a(ptr(12), "192.0.2.1");
				m.aaaa(ptr(12), "2001:db8::1");
				return m.done();
			},
			{} },
		{ "a backward pointer into the question", { "example.com" },
			[] {
				Message m = asked("www.example.com");
				/* "mail" + the question's "example.com" */
				size_t owner = m.a(ptr(16, "mail"), "192.0.2.1");
				// This owner is a pointer to an owner that itself ends in a pointer, so reading it
				// takes two jumps.
				m.a(ptr(owner), "192.0.2.2");
				return m.done();
			},
			{ "192.0.2.1 300 example.com", "192.0.2.2 300 example.com" } },
		{ "a chain of pointers", { "example.com" },
			[] {
				Message m = asked("www.example.com");
				// The names grow by pointing back: x.example.com, then y.x.example.com. The owner
				// of the A passes three pointers, to the "y" label, to the "x" label and to 16.
				size_t a = m.cname(ptr(12), ptr(16, "x"));
				size_t b = m.cname(ptr(a), ptr(a, "y"));
				m.a(ptr(b), "192.0.2.1");
				return m.done();
			},
			{ "192.0.2.1 300 example.com" } },
		{ "one address twice: the larger TTL, both claims", { "example.com", "other.example" },
			[] {
				Message m = asked("www.example.com");
				// TTLs of 10, 30 and 20 merge to 30, so the last record must not overwrite the
				// larger one. The IPv6 address ends in the same four bytes c0 00 02 01 but is an
				// entry of its own, because the family is part of what makes addresses equal.
				m.a(ptr(12), "192.0.2.1", 10);
				m.a(name("other.example"), "192.0.2.1", 30);
				m.a(ptr(12), "192.0.2.1", 20);
				m.aaaa(ptr(12), "::c000:201", 5);
				return m.done();
			},
			{ "192.0.2.1 30 example.com other.example", "::192.0.2.1 5 example.com" } },
		{ "records of another class do not count", { "listed.example" },
			[] {
				Message m = asked();
				m.record(ptr(12), T_A, v4("192.0.2.1"), 300, 3);
				// The last record is of the usual class and would be claimed if this CNAME were
				// followed, so the empty result shows that the class is checked for CNAMEs as well
				// as addresses.
				m.record(ptr(12), T_CNAME, name("cdn.other.example"), 300, 3);
				m.a(name("cdn.other.example"), "192.0.2.2");
				return m.done();
			},
			{} },
		{ "other types are passed over", { "listed.example" },
			[] {
				Message m = asked();
				m.record(ptr(12), T_TXT, { 3, 'a', 'b', 'c' });
				m.record(ptr(12), T_NS, name("ns.listed.example"));
				m.a(ptr(12), "192.0.2.1");
				return m.done();
			},
			{ "192.0.2.1 300 listed.example" } },
		{ "the authority and additional sections are not used", { "listed.example" },
			[] {
				Message m = asked();
				// Both records would match in the answer section; only the counters they fall
				// under differ.
				m.sec = 2;
				m.a(ptr(12), "192.0.2.1");
				m.sec = 3;
				m.aaaa(ptr(12), "2001:db8::1");
				return m.done();
			},
			{} },
		{ "a TTL with the top bit set counts as 0", { "listed.example" },
			[] {
				Message m = asked();
				// The limit lies between these two: 0x80000001 is read as 0 and 0x7fffffff stays
				// 2147483647.
				m.a(ptr(12), "192.0.2.1", 0x80000001u);
				m.a(ptr(12), "192.0.2.2", 0x7fffffffu);
				return m.done();
			},
			{ "192.0.2.1 0 listed.example", "192.0.2.2 2147483647 listed.example" } },
		{ "a label holding a dot is no two labels", { "example.com", "b.example.com" },
			[] {
				Message m = asked("x.example");
				// Read as dotted text, the first owner would also be under b.example.com and the
				// second would be example.com itself. By labels the first is only under
				// example.com, the second is a single label, and the third is under "com" alone.
				m.a(raw_labels({ "a.b", "example", "com" }), "192.0.2.1");
				m.a(raw_labels({ "example.com" }), "192.0.2.2");
				m.a(raw_labels({ "www", "b.example", "com" }), "192.0.2.3");
				return m.done();
			},
			{ "192.0.2.1 300 example.com" } },
		{ "a name of 255 bytes", { std::string(63, 'a') + "." + std::string(63, 'b') + "." +
						   std::string(63, 'c') + "." + std::string(61, 'd') },
			[] {
				// Three labels of 63 take 64 bytes each with their lengths, the one of 61 takes
				// 62, and the closing zero makes 192 + 62 + 1 = 255, the longest name allowed. As
				// text it has 253 characters.
				std::string n = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
					std::string(63, 'c') + "." + std::string(61, 'd');
				Message m = asked(n.c_str());
				m.a(ptr(12), "192.0.2.1");
				return m.done();
			},
			{ "192.0.2.1 300 " + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
				std::string(63, 'c') + "." + std::string(61, 'd') } },
		{ "an error response with a CNAME only", { "listed.example" },
			[] {
				Message m = asked();
				// The low four bits now hold an error code. The message is still read and is OK;
				// it just gives no address.
				m.flags = 0x8183;
				m.cname(ptr(12), name("gone.example"));
				return m.done();
			},
			{} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		table_ptr t = table_of(c.listed);
		bytes msg = c.message();
		auto r = stale_result();
		// The text after the failure reads the message again, and only when the check fails. A
		// failure here ends the whole test, so later cases do not run.
		ASSERT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r))
			<< rc_text(dns_message_read(msg.data(), msg.size(), t.get(), *r));
		EXPECT_EQ(c.want, described(*r, c.listed));
		EXPECT_FALSE(r->more);
	}
}

/* A packet of the same answer through every framing gives the same. */
TEST(DnsAnswer, TheSameAnswerInEveryFraming)
{
	std::vector<std::string> listed = { "listed.example" };
	table_ptr t = table_of(listed);
	// The address needs a CNAME to be claimed, so each framing must hand on the whole message, not
	// just its first record.
	Message m = asked();
	size_t c = m.cname(ptr(12), name("cdn.other.example"));
	m.a(ptr(c), "192.0.2.7", 20);
	bytes msg = m.done();
	const struct {
		const char *name;
		bytes pkt;
	} framings[] = {
		{ "IPv4 UDP", ipv4(IPPROTO_UDP, udp(msg)) },
		{ "IPv4 with options", ipv4(IPPROTO_UDP, udp(msg), 3) },
		{ "IPv4 TCP", ipv4(IPPROTO_TCP, tcp(tcp_run({ msg }))) },
		{ "TCP with options", ipv4(IPPROTO_TCP, tcp(tcp_run({ msg }), 53, 8)) },
		{ "IPv6 UDP", ipv6(IPPROTO_UDP, udp(msg)) },
		{ "IPv6 TCP", ipv6(IPPROTO_TCP, tcp(tcp_run({ msg }))) },
		{ "IPv6 hop-by-hop, routing, destination options",
			ipv6(IPPROTO_UDP, udp(msg),
				{ { IPPROTO_HOPOPTS, 8 }, { IPPROTO_ROUTING, 24 },
					{ IPPROTO_DSTOPTS, 16 } }) },
	};
	for (const auto &f : framings) {
		SCOPED_TRACE(f.name);
		auto r = stale_result();
		ASSERT_EQ(DNS_READ_OK, dns_packet_read(f.pkt.data(), f.pkt.size(), t.get(), *r));
		EXPECT_EQ(std::vector<std::string>{ "192.0.2.7 20 listed.example" }, described(*r, listed));
	}
}

/* ---- what breaks the format ------------------------------------------- */

struct FormatCase {
	// These cases are checked for the return value only; the addresses found in the OK ones do not
	// matter.
	const char *name;
	std::function<bytes()> message;
	dns_read want;
};

/* 130 pointers, each to the one before, the first to the question at 12;
 * an A record's owner passes `hops` pointers (its own and hops - 1 of them) */
bytes pointer_chain(unsigned hops)
{
	// The question takes 12 to 31, so the TXT record starts at 32 and its data at 44. Pointer 0
	// leads to 12, pointer 1 to 44, pointer 2 to 46. TXT data is not read as a name, which lets
	// the chain sit there.
	Message m = asked("listed.example");
	bytes chain;
	size_t first = m.here() + 12; /* after the TXT record's fixed part */
	for (unsigned i = 0; i < 130; ++i) {
		size_t to = i ? first + 2 * (i - 1) : 12;
		chain.push_back((uint8_t)(0xc0 | to >> 8));
		chain.push_back((uint8_t)to);
	}
	size_t at = m.record(ptr(12), T_TXT, chain);
	EXPECT_EQ(first, at + 12);
	// The owner points at number hops - 2 of the chain, which passes hops - 1 pointers down to
	// number 0, plus its own. With 127 that is number 125 at 44 + 250. `hops` must be 2 to 131:
	// less wraps around, more leaves the chain.
	m.a(ptr(first + 2 * (hops - 2)), "192.0.2.1");
	return m.done();
}

TEST(DnsAnswer, TellsWhatBreaksTheFormat)
{
	static const FormatCase cases[] = {
		{ "a backward pointer", [] {
			 Message m = asked();
			 m.a(ptr(12), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_OK },
		{ "a forward pointer", [] {
			 Message m = asked();
			 size_t at = m.here();
			 // The record starts at 36 and is 16 bytes long, so 56 falls on the class field of the
			 // next one. The byte there is 0 and would pass as the root name: it is the direction
			 // alone that is refused.
			 m.a(ptr(at + 20), "192.0.2.1");
			 m.a(ptr(12), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a pointer to itself", [] {
			 Message m = asked();
			 m.a(ptr(m.here()), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a pointer to its own name's start", [] {
			 Message m = asked();
			 m.a(ptr(m.here(), "www"), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a pointer into its own name: a loop", [] {
			 Message m;
			 /* www.foo.<foo> */
			 m.question(ptr(16, "www.foo"));
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "two names pointing at each other", [] {
			 Message m = asked();
			 /* the CNAME's target points at the A's owner after it, whose
			  * pointer comes back */
			 size_t t = m.cname(ptr(12), ptr(0, "x"));
			 size_t owner = m.a(ptr(t, "y"), "192.0.2.1");
			 bytes msg = m.done();
			 msg[t + 2] = (uint8_t)(0xc0 | owner >> 8);
			 msg[t + 3] = (uint8_t)owner;
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "a pointer past the end", [] {
			 Message m = asked();
			 m.a(ptr(0x3fff), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a pointer cut after its first byte", [] {
			 Message m;
			 m.question(labels("www"));
			 bytes msg = m.done();
			 /* the question is its name only: "www" and half a pointer */
			 msg.resize(17);
			 msg[16] = 0xc0;
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "127 pointers in a name", [] { return pointer_chain(127); }, DNS_READ_OK },
		{ "128 pointers in a name", [] { return pointer_chain(128); }, DNS_READ_MALFORMED },
		{ "a label of 63", [] {
			 Message m = asked((std::string(63, 'a') + ".example").c_str());
			 m.a(ptr(12), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_OK },
		{ "a label of 64", [] {
			 // The length byte is 0x40, whose top bits are 01: neither a plain label nor a
			 // pointer.
			 Message m = asked((std::string(64, 'a') + ".example").c_str());
			 m.a(ptr(12), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "the reserved label type 0x80", [] {
			 Message m = asked();
			 m.a(raw_labels({ "a" }), "192.0.2.1");
			 bytes msg = m.done();
			 // Counted from the end: 4 bytes of address, 10 of fixed fields and the 3-byte owner 1
			 // 'a' 0, which leads to the owner's length byte. 0x81 keeps the length 1 and sets the
			 // top bits to 10.
			 msg[msg.size() - 4 - 10 - 3] = 0x81;
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "a name over 255 bytes", [] {
			 // One character more than the longest name: 192 + 63 + 1 = 256 bytes.
			 std::string n = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
				 std::string(63, 'c') + "." + std::string(62, 'd');
			 Message m = asked(n.c_str());
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a name over 255 bytes through a pointer", [] {
			 std::string n = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
				 std::string(63, 'c');
			 Message m = asked(n.c_str());
			 // The question's name is 193 bytes and fine by itself, and the owner adds 63 before
			 // its pointer. Together they make 256, so the limit must count the name as expanded,
			 // not the bytes at one place.
			 m.a(ptr(12, std::string(62, 'd')), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a question name past the end", [] {
			 Message m = asked();
			 bytes msg = m.done();
			 // The name runs from 12 to 31, so this cuts it inside the "listed" label.
			 msg.resize(20);
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "a question without its type and class", [] {
			 Message m = asked();
			 bytes msg = m.done();
			 msg.resize(msg.size() - 1);
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "a record past the end", [] {
			 Message m = asked();
			 // The length field says 3 where two bytes of data follow and the message ends.
			 m.record(ptr(12), T_TXT, { 1, 'a' }, 300, 1, 3);
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a record's fixed part past the end", [] {
			 Message m = asked();
			 m.a(ptr(12), "192.0.2.1");
			 bytes msg = m.done();
			 // Of the record's 16 bytes, 8 stay: the owner, type, class and half of the TTL.
			 msg.resize(msg.size() - 8);
			 /* keep the counts possible: the record needs 11 */
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "an A of 5 bytes", [] {
			 Message m = asked();
			 m.record(ptr(12), T_A, { 192, 0, 2, 1, 0 });
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "an A of 5 bytes in another class", [] {
			 Message m = asked();
			 // The length of the data is checked only for records that count; in another class the
			 // same five bytes are passed over.
			 m.record(ptr(12), T_A, { 192, 0, 2, 1, 0 }, 300, 3);
			 return m.done();
		 }, DNS_READ_OK },
		{ "an AAAA of 4 bytes", [] {
			 Message m = asked();
			 m.record(ptr(12), T_AAAA, { 192, 0, 2, 1 });
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a CNAME with a byte after its name", [] {
			 Message m = asked();
			 bytes target = name("x.example");
			 // The name itself is well formed, but it has to fill the record's data exactly.
			 target.push_back(0);
			 m.record(ptr(12), T_CNAME, target);
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a CNAME whose name runs past its record", [] {
			 Message m = asked();
			 bytes target = name("x.example");
			 // The name takes 11 bytes and the length says 9. All of it is inside the message, so
			 // the check must be against the end of the record, not only the end of the message.
			 m.record(ptr(12), T_CNAME, target, 300, 1, (int)target.size() - 2);
			 m.a(ptr(12), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a CNAME with a bad name", [] {
			 Message m = asked();
			 m.record(ptr(12), T_CNAME, ptr(0x3000));
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "absurd answer count", [] {
			 Message m = asked();
			 m.a(ptr(12), "192.0.2.1");
			 m.count[1] = 65535;
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "absurd additional count", [] {
			 Message m = asked();
			 m.a(ptr(12), "192.0.2.1");
			 // The addresses of this section are never used, yet its count still has to fit the
			 // message.
			 m.count[3] = 3;
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "more questions than there are", [] {
			 Message m = asked();
			 m.a(ptr(12), "192.0.2.1");
			 // The first 6 bytes of the A record pass as a second question: a pointer, a type and
			 // a class. That leaves 10 bytes for the answer, and a record needs at least 11.
			 m.count[0] = 2;
			 return m.done();
		 }, DNS_READ_MALFORMED },
		{ "a query", [] {
			 Message m = asked();
			 m.flags = 0x0100;
			 return m.done();
		 }, DNS_READ_IGNORED },
		{ "a query with garbage after its header", [] {
			 // The counts are absurd and the body is half a pointer, yet the result is IGNORED:
			 // the flags must be judged before anything behind them.
			 bytes msg = { 0x12, 0x34, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc0 };
			 return msg;
		 }, DNS_READ_IGNORED },
		{ "another opcode", [] {
			 Message m = asked();
			 // The shift binds first, giving 0x9000: a response with opcode 2. The rest would be a
			 // good answer.
			 m.flags = 0x8000 | 2 << 11;
			 m.a(ptr(12), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_IGNORED },
		{ "no question", [] {
			 // The record would match, but an answer that repeats no question is passed over
			 // rather than called malformed.
			 Message m;
			 m.a(name("listed.example"), "192.0.2.1");
			 return m.done();
		 }, DNS_READ_IGNORED },
		{ "a header only", [] { return Message().done(); }, DNS_READ_IGNORED },
		{ "a header cut short", [] {
			 bytes msg = asked().done();
			 msg.resize(11);
			 return msg;
		 }, DNS_READ_MALFORMED },
		{ "nothing", [] { return bytes(); }, DNS_READ_MALFORMED },
	};
	// Both names cover most of the questions, so a broken message often has a claimed address
	// before or after the fault. The checks on a failed read then show that nothing of it is left
	// in the result.
	std::vector<std::string> listed = { "listed.example", "example" };
	table_ptr t = table_of(listed);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bytes msg = c.message();
		auto r = stale_result();
		dns_read rc = dns_message_read(msg.data(), msg.size(), t.get(), *r);
		EXPECT_STREQ(rc_text(c.want), rc_text(rc));
		if (rc != DNS_READ_OK) {
			EXPECT_EQ(0u, r->count);
			EXPECT_FALSE(r->more);
		}
		/* the same bytes in a copy of their own size: ASan sees any read past */
		auto copy = std::make_unique<uint8_t[]>(msg.size());
		// The second read goes into the same result and must return the same value, whatever the
		// first left there.
		std::copy(msg.begin(), msg.end(), copy.get());
		EXPECT_EQ(rc, dns_message_read(copy.get(), msg.size(), t.get(), *r));
	}
}

/* Every prefix of a valid answer is read without a read past its end; only
 * the whole one is OK. */
TEST(DnsAnswer, EveryCutOfAnAnswerIsMalformed)
{
	std::vector<std::string> listed = { "listed.example" };
	table_ptr t = table_of(listed);
	Message m = asked();
	size_t c = m.cname(ptr(12), name("cdn.other.example"));
	m.a(ptr(c), "192.0.2.7", 20);
	m.aaaa(ptr(c), "2001:db8::7", 20);
	bytes msg = m.done();
	auto r = stale_result();
	// The header of a longer cut still promises all three answer records, so one missing byte
	// anywhere is enough to break it. Cuts below 12 lack part of the header itself.
	for (size_t n = 0; n < msg.size(); ++n) {
		SCOPED_TRACE(n);
		auto cut = std::make_unique<uint8_t[]>(n + 1);
		std::copy(msg.begin(), msg.begin() + n, cut.get());
		EXPECT_EQ(DNS_READ_MALFORMED, dns_message_read(cut.get(), n, t.get(), *r));
		// The UDP and IP lengths are made for the cut message, so the framing is in order and the
		// verdict comes from the message alone.
		bytes pkt = ipv4(IPPROTO_UDP, udp(bytes(msg.begin(), msg.begin() + n)));
		EXPECT_EQ(DNS_READ_MALFORMED, dns_packet_read(pkt.data(), pkt.size(), t.get(), *r));
	}
	EXPECT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
	EXPECT_EQ(2u, r->count);
}

/* ---- limits -------------------------------------------------------------- */

TEST(DnsAnswer, MoreAddressesThanTheResultHolds)
{
	std::vector<std::string> listed = { "listed.example" };
	table_ptr t = table_of(listed);
	Message m = asked();
	// The ten addresses over the maximum are dropped and set `more`. With the repeats the answer
	// has 276 records, below the 512 the reader looks at, so it is the size of the result that
	// limits here.
	for (unsigned i = 0; i < DNS_FOUND_MAX + 10; ++i) {
		char addr[32];
		snprintf(addr, sizeof(addr), "10.0.%u.%u", i / 256, i % 256);
		m.a(ptr(12), addr);
		/* repeats of addresses already in do not count as more */
		if (i < 10)
			m.a(ptr(12), "10.0.0.0", 999);
	}
	bytes msg = m.done();
	auto r = stale_result();
	ASSERT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
	EXPECT_EQ((size_t)DNS_FOUND_MAX, r->count);
	EXPECT_TRUE(r->more);
	EXPECT_EQ("10.0.0.0 999 listed.example", described(*r, listed)[0]);
	EXPECT_EQ("10.0.0.255 300 listed.example", described(*r, listed)[DNS_FOUND_MAX - 1]);

	/* exactly full is not more */
	Message full = asked();
	for (unsigned i = 0; i < DNS_FOUND_MAX; ++i) {
		char addr[32];
		snprintf(addr, sizeof(addr), "10.1.%u.%u", i / 256, i % 256);
		full.a(ptr(12), addr);
	}
	// The result is full by now, but a repeat needs no new entry and so must not set `more`.
	full.a(ptr(12), "10.1.0.0");
	msg = full.done();
	ASSERT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
	EXPECT_EQ((size_t)DNS_FOUND_MAX, r->count);
	EXPECT_FALSE(r->more);
}

/* Records after the first 512 of the answer are not read: not even a
 * broken one makes the message malformed. */
TEST(DnsAnswer, ReadsTheFirst512AnswerRecords)
{
	std::vector<std::string> listed = { "listed.example" };
	table_ptr t = table_of(listed);
	Message m = asked();
	for (unsigned i = 0; i < 511; ++i)
		m.record(ptr(12), T_TXT, { 1, 'x' });
	// This is record 512, the last one read. The next would add a second address, and the one
	// after it, an A of five bytes, would make the message malformed.
	m.a(ptr(12), "192.0.2.1");
	m.a(ptr(12), "192.0.2.2");
	m.record(ptr(12), T_A, { 1, 2, 3, 4, 5 });
	bytes msg = m.done();
	auto r = stale_result();
	ASSERT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
	EXPECT_EQ(std::vector<std::string>{ "192.0.2.1 300 listed.example" }, described(*r, listed));
}

TEST(DnsAnswer, ClaimsBeyondTheMaximumKeepTheFirst)
{
	// The name asked for lies under all six, listed from the longest to the shortest. The maximum
	// must stay below six for a claim to be left out.
	std::vector<std::string> listed = { "a.b.c.d.e.f", "b.c.d.e.f", "c.d.e.f", "d.e.f", "e.f", "f" };
	table_ptr t = table_of(listed);
	Message m = asked("x.a.b.c.d.e.f");
	m.a(ptr(12), "192.0.2.1");
	// The same address again under a name nobody listed: it must neither add an entry nor disturb
	// the claims already there.
	m.a(name("other.example"), "192.0.2.1");
	bytes msg = m.done();
	auto r = stale_result();
	ASSERT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
	ASSERT_EQ(1u, r->count);
	EXPECT_EQ(DNS_CLAIMS_MAX, r->found[0].nclaims);
	/* the most specific names first */
	for (size_t i = 0; i < DNS_CLAIMS_MAX; ++i)
		EXPECT_EQ(name_id(listed[i]), r->found[0].claims[i]) << i;
}

/* ---- packets ------------------------------------------------------------- */

struct PacketCase {
	const char *name;
	// Gets the good answer built below and wraps or damages it; some cases leave it unused and
	// send `query` or `broken` instead.
	std::function<bytes(const bytes &msg)> packet;
	dns_read want;
	size_t found;
};

TEST(DnsAnswer, ReadsPackets)
{
	std::vector<std::string> listed = { "listed.example" };
	table_ptr t = table_of(listed);
	Message m = asked();
	m.a(ptr(12), "192.0.2.1");
	bytes answer = m.done();
	// Static, as is the next one, so that the packet functions can use them without capturing.
	static const bytes query = [] {
		Message q = asked();
		q.flags = 0x0100;
		return q.done();
	}();
	static const bytes broken = [] {
		Message b = asked();
		b.record(ptr(12), T_A, { 1, 2, 3 });
		return b.done();
	}();
	static const PacketCase cases[] = {
		{ "IPv4 UDP", [](const bytes &a) { return ipv4(IPPROTO_UDP, udp(a)); }, DNS_READ_OK, 1 },
		{ "not from port 53", [](const bytes &a) { return ipv4(IPPROTO_UDP, udp(a, 5353)); },
			DNS_READ_IGNORED, 0 },
		{ "TCP not from port 53", [](const bytes &a) { return ipv4(IPPROTO_TCP, tcp(tcp_run({ a }), 853)); },
			DNS_READ_IGNORED, 0 },
		{ "ICMP", [](const bytes &a) { return ipv4(IPPROTO_ICMP, udp(a)); }, DNS_READ_IGNORED, 0 },
		{ "a query", [](const bytes &) { return ipv4(IPPROTO_UDP, udp(query)); }, DNS_READ_IGNORED, 0 },
		{ "a broken answer", [](const bytes &) { return ipv4(IPPROTO_UDP, udp(broken)); },
			DNS_READ_MALFORMED, 0 },
		{ "an empty UDP payload", [](const bytes &) { return ipv4(IPPROTO_UDP, udp({})); },
			DNS_READ_MALFORMED, 0 },
		{ "padding after the IPv4 total length", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 // Bytes after the total length are not part of the packet, as when a short frame is
			 // padded on the link.
			 p.resize(p.size() + 6, 0xff);
			 return p;
		 }, DNS_READ_OK, 1 },
		{ "IPv4 more fragments", [](const bytes &a) { return ipv4(IPPROTO_UDP, udp(a), 0, 0x2000); },
			DNS_READ_IGNORED, 0 },
		{ "IPv4 a later fragment", [](const bytes &a) { return ipv4(IPPROTO_UDP, udp(a), 0, 0x0010); },
			DNS_READ_IGNORED, 0 },
		{ "IPv4 don't fragment", [](const bytes &a) { return ipv4(IPPROTO_UDP, udp(a), 0, 0x4000); },
			DNS_READ_OK, 1 },
		{ "IPv4 header of 16", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 // A header length of 4 words is 16 bytes, below the minimum of 20.
			 p[0] = 0x44;
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IPv4 header past the packet", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 // 15 words claim a header of 60 bytes in a packet of 50. The total length is set to
			 // 50 as well, so only the header length is wrong.
			 p[0] = 0x4f;
			 p.resize(50);
			 p[2] = 0;
			 p[3] = 50;
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IPv4 total length past the packet", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 p.pop_back();
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IPv4 total length inside the header", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 p[2] = 0;
			 p[3] = 19;
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "19 bytes", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 p.resize(19);
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "UDP header cut", [](const bytes &a) {
			 // The ports are whole, 53 and 40000, but one byte of the length is all that follows.
			 // Coming from port 53, it is malformed rather than ignored.
			 bytes p = ipv4(IPPROTO_UDP, bytes{ 0, 53, 0x9c, 0x40, 0 });
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "UDP length past the packet", [](const bytes &a) {
			 bytes u = udp(a);
			 // The low byte of the length: 8 + 52 = 60 becomes 61, one more than there is.
			 u[5] += 1;
			 return ipv4(IPPROTO_UDP, u);
		 }, DNS_READ_MALFORMED, 0 },
		{ "UDP length under its header", [](const bytes &a) {
			 bytes u = udp(a);
			 u[4] = 0;
			 u[5] = 7;
			 return ipv4(IPPROTO_UDP, u);
		 }, DNS_READ_MALFORMED, 0 },
		{ "UDP length shorter than the packet", [](const bytes &a) {
			 bytes u = udp(a);
			 // The UDP length, not the IP one, decides where the message ends, so the spare byte
			 // is left out.
			 u.push_back(0);
			 return ipv4(IPPROTO_UDP, u);
		 }, DNS_READ_OK, 1 },
		{ "IPv6 UDP", [](const bytes &a) { return ipv6(IPPROTO_UDP, udp(a)); }, DNS_READ_OK, 1 },
		{ "IPv6 destination options", [](const bytes &a) {
			 return ipv6(IPPROTO_UDP, udp(a), { { IPPROTO_DSTOPTS, 8 } });
		 }, DNS_READ_OK, 1 },
		{ "IPv6 fragment", [](const bytes &a) {
			 // The offset and the more-fragments bit are 0 here, so the packet is in fact whole;
			 // the fragment header alone makes the reader pass it over.
			 return ipv6(IPPROTO_UDP, udp(a), { { IPPROTO_FRAGMENT, 8 } });
		 }, DNS_READ_IGNORED, 0 },
		{ "IPv6 fragment after hop-by-hop", [](const bytes &a) {
			 return ipv6(IPPROTO_UDP, udp(a), { { IPPROTO_HOPOPTS, 8 }, { IPPROTO_FRAGMENT, 8 } });
		 }, DNS_READ_IGNORED, 0 },
		{ "IPv6 no next header", [](const bytes &a) { return ipv6(IPPROTO_NONE, a); },
			DNS_READ_IGNORED, 0 },
		{ "IPv6 extension header past the payload", [](const bytes &a) {
			 bytes p = ipv6(IPPROTO_UDP, udp(a), { { IPPROTO_HOPOPTS, 8 } });
			 // Byte 41 is the length of the first extension header: 200 claims (200 + 1) * 8 =
			 // 1608 bytes.
			 p[41] = 200;
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IPv6 extension header cut", [](const bytes &) {
			 // Four bytes of a header that is never shorter than 8.
			 bytes p = ipv6(IPPROTO_HOPOPTS, bytes{ 17, 0, 0, 0 });
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IPv6 payload length past the packet", [](const bytes &a) {
			 bytes p = ipv6(IPPROTO_UDP, udp(a));
			 p.pop_back();
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IPv6 header cut", [](const bytes &a) {
			 bytes p = ipv6(IPPROTO_UDP, udp(a));
			 p.resize(39);
			 return p;
		 }, DNS_READ_MALFORMED, 0 },
		{ "IP version 5", [](const bytes &a) {
			 bytes p = ipv4(IPPROTO_UDP, udp(a));
			 p[0] = 0x55;
			 return p;
		 }, DNS_READ_IGNORED, 0 },
		{ "empty", [](const bytes &) { return bytes(); }, DNS_READ_MALFORMED, 0 },
		{ "TCP: two whole messages", [](const bytes &a) {
			 Message m2 = asked("two.listed.example");
			 m2.a(ptr(12), "192.0.2.2");
			 // This repeats the address of the first message, so three records over the two
			 // messages give two addresses.
			 m2.a(ptr(12), "192.0.2.1", 900);
			 return ipv4(IPPROTO_TCP, tcp(tcp_run({ a, m2.done() })));
		 }, DNS_READ_OK, 2 },
		{ "TCP: a query and an answer", [](const bytes &a) {
			 // A message that is passed over does not stop the ones after it, and one good answer
			 // is enough for OK.
			 return ipv6(IPPROTO_TCP, tcp(tcp_run({ query, a })));
		 }, DNS_READ_OK, 1 },
		{ "TCP: a query", [](const bytes &) { return ipv4(IPPROTO_TCP, tcp(tcp_run({ query }))); },
			DNS_READ_IGNORED, 0 },
		{ "TCP: an answer and a broken one", [](const bytes &a) {
			 // The broken message also discards what the good one before it gave: the count must
			 // be 0.
			 return ipv4(IPPROTO_TCP, tcp(tcp_run({ a, broken })));
		 }, DNS_READ_MALFORMED, 0 },
		{ "TCP: a message of length 0", [](const bytes &a) {
			 return ipv4(IPPROTO_TCP, tcp(tcp_run({ a, bytes() })));
		 }, DNS_READ_MALFORMED, 0 },
		{ "TCP: one and a half messages", [](const bytes &a) {
			 bytes run = tcp_run({ a, a });
			 // The first message is whole and the second lacks half its bytes. Nothing is taken
			 // from the first either.
			 run.resize(run.size() - a.size() / 2);
			 return ipv4(IPPROTO_TCP, tcp(run));
		 }, DNS_READ_TCP_PARTIAL, 0 },
		{ "TCP: half a message", [](const bytes &a) {
			 bytes run = tcp_run({ a });
			 run.pop_back();
			 return ipv4(IPPROTO_TCP, tcp(run));
		 }, DNS_READ_TCP_PARTIAL, 0 },
		{ "TCP: one byte of a length", [](const bytes &a) {
			 bytes run = tcp_run({ a });
			 run.resize(run.size() + 1, 0);
			 return ipv4(IPPROTO_TCP, tcp(run));
		 }, DNS_READ_TCP_PARTIAL, 0 },
		{ "TCP: the rest of a message", [](const bytes &a) {
			 // The stream resumes inside the header. Its bytes read as a length of 1, then one of
			 // 256, which runs past the end. The result is partial although a one-byte message
			 // would be malformed, so the lengths must be judged before the contents.
			 return ipv4(IPPROTO_TCP, tcp(bytes(a.begin() + 4, a.end())));
		 }, DNS_READ_TCP_PARTIAL, 0 },
		{ "TCP: no payload", [](const bytes &) { return ipv4(IPPROTO_TCP, tcp({})); },
			DNS_READ_IGNORED, 0 },
		{ "TCP header cut", [](const bytes &a) {
			 bytes s = tcp(tcp_run({ a }));
			 s.resize(19);
			 return ipv4(IPPROTO_TCP, s);
		 }, DNS_READ_MALFORMED, 0 },
		{ "TCP data offset under 20", [](const bytes &a) {
			 return ipv4(IPPROTO_TCP, tcp(tcp_run({ a }), 53, 4));
		 }, DNS_READ_MALFORMED, 0 },
		{ "TCP data offset past the segment", [](const bytes &) {
			 bytes s = tcp({});
			 // 15 words claim a header of 60 bytes in a segment of 20.
			 s[12] = 0xf0;
			 return ipv4(IPPROTO_TCP, s);
		 }, DNS_READ_MALFORMED, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bytes pkt = c.packet(answer);
		// The heap copy has exactly the packet's size, so a read past its end shows under ASan; a
		// vector may hold spare room.
		auto copy = std::make_unique<uint8_t[]>(pkt.size());
		std::copy(pkt.begin(), pkt.end(), copy.get());
		auto r = stale_result();
		dns_read rc = dns_packet_read(copy.get(), pkt.size(), t.get(), *r);
		EXPECT_STREQ(rc_text(c.want), rc_text(rc));
		EXPECT_EQ(c.found, r->count);
		EXPECT_FALSE(r->more);
	}
}

/* The messages of one segment add up, repeats merged across them. */
TEST(DnsAnswer, TheMessagesOfASegmentAddUp)
{
	std::vector<std::string> listed = { "listed.example", "other.example" };
	table_ptr t = table_of(listed);
	Message m1 = asked();
	// The second message raises this TTL to 900 and adds its own claim, while the entry keeps the
	// first place it got here.
	m1.a(ptr(12), "192.0.2.1", 60);
	Message m2 = asked("www.other.example");
	m2.a(ptr(12), "192.0.2.2");
	m2.a(ptr(12), "192.0.2.1", 900);
	bytes pkt = ipv4(IPPROTO_TCP, tcp(tcp_run({ m1.done(), m2.done() })));
	auto r = stale_result();
	ASSERT_EQ(DNS_READ_OK, dns_packet_read(pkt.data(), pkt.size(), t.get(), *r));
	EXPECT_EQ((std::vector<std::string>{ "192.0.2.1 900 listed.example other.example",
			  "192.0.2.2 300 other.example" }),
		described(*r, listed));
}

/* ---- the table ---------------------------------------------------------- */

TEST(NameTable, KeepsEachAnswerableNameOnce)
{
	// The lengths on both sides of the limits: labels of 63 and 64, and a name of 253 characters,
	// which takes 255 bytes in a message.
	const std::string l63(63, 'x'), l64(64, 'x');
	/* 253 characters: four labels */
	const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
	const struct {
		const char *name;
		std::vector<std::string> names;
		// The number left after names no answer can carry are dropped and different spellings of
		// one name are merged. "a.." does not count as "a": one trailing dot is removed, not two.
		size_t size;
		std::vector<std::string> present, absent;
	} cases[] = {
		{ "empty", {}, 0, {}, { "example.com" } },
		{ "duplicates in any spelling", { "example.com", "EXAMPLE.com.", "example.com", "Example.Com" }, 1,
			{ "example.com" }, {} },
		{ "a trailing dot is one only", { "a..", "a." }, 1, { "a" }, {} },
		{ "empty and root", { "", ".", ".." }, 0, {}, {} },
		{ "empty labels", { ".a", "a..b", "a...", ".com" }, 0, {}, { "a", "a.b", "com" } },
		{ "label lengths", { l63 + ".com", l64 + ".com", "a." + l64 }, 1, { l63 + ".com" }, {} },
		{ "name lengths", { n253, n253 + ".", "z" + n253 }, 1, { n253 }, { "z" + n253.substr(1) } },
		{ "other bytes are kept", { "a b.example", "ex_ample.com", "\xc3\xa9.fr" }, 3,
			{ "a b.example", "ex_ample.com", "\xc3\xa9.fr" }, {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		table_ptr t = table_of(c.names);
		ASSERT_NE(nullptr, t);
		EXPECT_EQ(c.size, name_table_size(t.get()));
		/* a name is in the table when an answer for it is claimed */
		auto claimed = [&](const std::string &n) {
			Message m;
			// The question is under none of the names, so a claim can come from the record alone.
			// Asking for exactly one also catches a name claimed twice or through a parent.
			m.question(name("q.example"));
			m.a(name(n), "192.0.2.1");
			bytes msg = m.done();
			auto r = stale_result();
			EXPECT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
			return r->count == 1 && r->found[0].nclaims == 1 &&
				r->found[0].claims[0] == name_id(n);
		};
		for (const auto &n : c.present)
			EXPECT_TRUE(claimed(n)) << n;
		for (const auto &n : c.absent)
			EXPECT_FALSE(claimed(n)) << n;
	}
	// Null stands for no table: its size is 0 and freeing it does nothing.
	EXPECT_EQ(0u, name_table_size(nullptr));
	name_table_free(nullptr);
}

TEST(NameTable, IdsCompareAsDnsDoes)
{
	// Case and one trailing dot do not matter. A second dot does, in line with the table refusing
	// such names.
	EXPECT_EQ(name_id("example.com"), name_id("Example.COM"));
	EXPECT_EQ(name_id("example.com"), name_id("example.com."));
	EXPECT_NE(name_id("example.com"), name_id("example.com.."));
	EXPECT_NE(name_id("example.com"), name_id("www.example.com"));
	EXPECT_NE(name_id("example.com"), name_id("example.co"));
	/* only ASCII letters fold */
	EXPECT_NE(name_id("\xc3\xa9.fr"), name_id("\xc3\x89.fr"));
	EXPECT_NE(0u, name_id(""));
}

/* Ids next to a listed name's land on its slot or walk past it: only the
 * whole id is in. */
TEST(NameTable, HasTheIdsOfItsNames)
{
	std::vector<std::string> names;
	for (int i = 0; i < 1000; ++i)
		names.push_back("h" + std::to_string(i) + ".example");
	table_ptr t = table_of(names);
	for (const auto &n : names) {
		// The last check is a name under a listed one: this lookup wants the exact id and does not
		// climb to the parents, as reading an answer does.
		uint64_t id = name_id(n);
		EXPECT_TRUE(name_table_has_id(t.get(), id)) << n;
		EXPECT_TRUE(name_table_has_id(t.get(), name_id("H" + n.substr(1) + "."))) << n;
		EXPECT_FALSE(name_table_has_id(t.get(), id ^ 1)) << n;
		EXPECT_FALSE(name_table_has_id(t.get(), id ^ 2)) << n;
		// The shift binds before the xor, so this flips bit 40 and leaves the low bits as they
		// are; a comparison of the low half would take it for the same id.
		EXPECT_FALSE(name_table_has_id(t.get(), id ^ 1ull << 40)) << n;
		EXPECT_FALSE(name_table_has_id(t.get(), name_id("www." + n))) << n;
	}
	EXPECT_FALSE(name_table_has_id(nullptr, name_id(names[0])));
	EXPECT_FALSE(name_table_has_id(table_of({}).get(), name_id(names[0])));
}

/* Without a table, or with an empty one, answers are still checked. */
TEST(NameTable, NoTableMatchesNothing)
{
	Message m = asked();
	m.a(ptr(12), "192.0.2.1");
	bytes msg = m.done();
	table_ptr empty = table_of({});
	// Nothing can match in either case, but the reader must not return early on that: a message
	// short of one byte is still reported as malformed.
	for (const name_table *t : { (const name_table *)nullptr, (const name_table *)empty.get() }) {
		auto r = stale_result();
		EXPECT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t, *r));
		EXPECT_EQ(0u, r->count);
		bytes bad = msg;
		bad.pop_back();
		EXPECT_EQ(DNS_READ_MALFORMED, dns_message_read(bad.data(), bad.size(), t, *r));
	}
}

/* Every name of a big table is found through an answer for a name under it,
 * and names next to them are not (the probing wraps around the slots). */
TEST(NameTable, FindsEveryNameOfABigTable)
{
	std::vector<std::string> names;
	for (int i = 0; i < 5000; ++i)
		names.push_back("n" + std::to_string(i) + ".example");
	table_ptr t = table_of(names);
	ASSERT_EQ(names.size(), name_table_size(t.get()));
	auto r = stale_result();
	// The last hundred names, n5000 to n5099, were never put in and must not be found, though they
	// look just like the others.
	for (int i = 0; i < 5000 + 100; ++i) {
		Message m = asked(("www.n" + std::to_string(i) + ".example").c_str());
		m.a(ptr(12), "192.0.2.1");
		bytes msg = m.done();
		ASSERT_EQ(DNS_READ_OK, dns_message_read(msg.data(), msg.size(), t.get(), *r));
		if (i < 5000) {
			// This one stops the test on failure, because the next line reads the first entry.
			ASSERT_EQ(1u, r->count) << i;
			EXPECT_EQ(name_id(names[i]), r->found[0].claims[0]) << i;
		} else {
			EXPECT_EQ(0u, r->count) << i;
		}
	}
}

} // namespace
