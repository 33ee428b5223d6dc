// sources: src/dns_answer.cpp
/*
 * Any bytes as a DNS answer: read as a whole packet, as one message, and as
 * that message behind a made-up IPv4/UDP header and behind an IPv6/TCP
 * header with its length, so most inputs reach the DNS part at once. Every
 * read must end without a read past the input (each copy is exactly the
 * input's size), and the result must hold together: nothing but OK leaves
 * addresses, claims are ids of listed names, no address twice, and the
 * same message gives the same through every framing.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

/* short names too, so names the fuzzer makes up hit some */
const std::string_view listed[] = { "listed.example", "example.com", "www.example.com", "a",
	"b.a", "cdn.net", "x", "Upper.Case.", "com" };

const name_table *table()
{
	static name_table *t = name_table_build(listed);
	if (!t)
		abort();
	return t;
}

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "dns_answer_fuzz: %s\n", what);
		abort();
	}
}

void check_result(dns_read rc, const dns_result &r)
{
	check(r.count <= DNS_FOUND_MAX, "count over the maximum");
	if (rc != DNS_READ_OK) {
		check(r.count == 0 && !r.more, "addresses from a read that was not OK");
		return;
	}
	check(!r.more || r.count == DNS_FOUND_MAX, "more before the result is full");
	for (size_t i = 0; i < r.count; ++i) {
		const dns_found &f = r.found[i];
		check(f.family == 4 || f.family == 6, "family");
		check(f.nclaims >= 1 && f.nclaims <= DNS_CLAIMS_MAX, "claims count");
		check(f.ttl < 0x80000000u, "TTL with the top bit set");
		for (size_t c = 0; c < f.nclaims; ++c) {
			check(name_table_has_id(table(), f.claims[c]), "a claim of no listed name");
			for (size_t d = 0; d < c; ++d)
				check(f.claims[c] != f.claims[d], "a claim twice");
		}
		for (size_t j = 0; j < i; ++j)
			check(f.family != r.found[j].family ||
					memcmp(f.addr, r.found[j].addr, f.family == 4 ? 4 : 16),
				"an address twice");
	}
}

bool same(dns_read a, const dns_result &ra, dns_read b, const dns_result &rb)
{
	if (a != b || ra.count != rb.count || ra.more != rb.more)
		return false;
	for (size_t i = 0; i < ra.count; ++i) {
		const dns_found &x = ra.found[i], &y = rb.found[i];
		if (x.family != y.family || memcmp(x.addr, y.addr, 16) || x.ttl != y.ttl ||
			x.nclaims != y.nclaims || memcmp(x.claims, y.claims, x.nclaims * sizeof(uint64_t)))
			return false;
	}
	return true;
}

void put16(uint8_t *p, size_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

/* IPv4 + UDP from port 53 around `msg` */
size_t wrap_udp(uint8_t *p, const uint8_t *msg, size_t len)
{
	memset(p, 0, 28);
	p[0] = 0x45;
	put16(p + 2, 28 + len);
	p[8] = 64;
	p[9] = 17;
	put16(p + 20, 53);
	put16(p + 22, 40000);
	put16(p + 24, 8 + len);
	memcpy(p + 28, msg, len);
	return 28 + len;
}

/* IPv6 + a destination options header + TCP from port 53 around `msg`
 * behind its length */
size_t wrap_tcp(uint8_t *p, const uint8_t *msg, size_t len)
{
	memset(p, 0, 70);
	p[0] = 0x60;
	put16(p + 4, 8 + 20 + 2 + len);
	p[6] = 60;
	p[7] = 64;
	p[40] = 6;
	put16(p + 48, 53);
	put16(p + 50, 40000);
	p[60] = 5 << 4;
	put16(p + 68, len);
	memcpy(p + 70, msg, len);
	return 70 + len;
}

} // namespace

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static dns_result as_packet, as_message, framed;
	const name_table *t = table();

	/* copies of the exact size: ASan sees any read past them */
	auto exact = std::make_unique<uint8_t[]>(size ? size : 1);
	if (size)
		memcpy(exact.get(), data, size);

	dns_read rc = dns_packet_read(exact.get(), size, t, as_packet);
	check(rc <= DNS_READ_TCP_PARTIAL, "unknown result");
	check_result(rc, as_packet);

	dns_read msg_rc = dns_message_read(exact.get(), size, t, as_message);
	check(msg_rc != DNS_READ_TCP_PARTIAL, "a message read as partial");
	check_result(msg_rc, as_message);

	/* a UDP datagram and a TCP segment have room for 65507 bytes */
	if (size > 65507)
		return 0;
	auto udp = std::make_unique<uint8_t[]>(28 + size);
	size_t n = wrap_udp(udp.get(), exact.get(), size);
	rc = dns_packet_read(udp.get(), n, t, framed);
	check(same(msg_rc, as_message, rc, framed), "UDP framing changes the result");

	auto tcp = std::make_unique<uint8_t[]>(70 + size);
	n = wrap_tcp(tcp.get(), exact.get(), size);
	rc = dns_packet_read(tcp.get(), n, t, framed);
	check(same(msg_rc, as_message, rc, framed), "TCP framing changes the result");
	return 0;
}
