/* The DNS answer reader: the time dns_packet_read takes for one answer
 * (IPv4/UDP) with 0, 1024 and 65536 listed names, for a listed name reached
 * through a CNAME and for an unlisted one; the worst a hostile answer can
 * ask (a datagram full of distinct 255-byte names); and the time and the
 * memory of name_table_build at 65536 names of about 20 characters.
 * The per-answer time must not grow with the number of names. */
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns_answer.h"

namespace {

using bytes = std::vector<uint8_t>;

double now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e9 + ts.tv_nsec;
}

void put16(bytes &b, unsigned v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

void put_name(bytes &b, std::string_view dotted)
{
	while (!dotted.empty()) {
		size_t dot = dotted.find('.');
		std::string_view l = dotted.substr(0, dot);
		b.push_back((uint8_t)l.size());
		b.insert(b.end(), l.begin(), l.end());
		if (dot == std::string_view::npos)
			break;
		dotted.remove_prefix(dot + 1);
	}
	b.push_back(0);
}

void put_ptr(bytes &b, size_t to)
{
	put16(b, 0xc000 | (unsigned)to);
}

void put_record(bytes &b, unsigned type, unsigned ttl, const bytes &rdata)
{
	put16(b, type);
	put16(b, 1);
	put16(b, ttl >> 16);
	put16(b, ttl & 0xffff);
	put16(b, rdata.size());
	b.insert(b.end(), rdata.begin(), rdata.end());
}

void set_counts(bytes &m, unsigned an)
{
	m[0] = 0x12;
	m[1] = 0x34;
	m[2] = 0x81;
	m[3] = 0x80;
	m[5] = 1;
	m[6] = (uint8_t)(an >> 8);
	m[7] = (uint8_t)an;
}

/* A typical answer: the question, a CNAME to a CDN name, two A and one
 * AAAA for the CDN name, all compressed. */
bytes answer_through_cname(const char *question)
{
	bytes m(12, 0);
	put_name(m, question);
	put16(m, 1);
	put16(m, 1);
	put_ptr(m, 12);
	bytes target;
	put_name(target, "edge-17.cdn.example.net");
	size_t target_at = m.size() + 10;
	put_record(m, 5, 3600, target);
	const uint8_t a1[] = { 192, 0, 2, 10 }, a2[] = { 192, 0, 2, 11 };
	uint8_t a6[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	a6[15] = 10;
	put_ptr(m, target_at);
	put_record(m, 1, 60, bytes(a1, a1 + 4));
	put_ptr(m, target_at);
	put_record(m, 1, 60, bytes(a2, a2 + 4));
	put_ptr(m, target_at);
	put_record(m, 28, 60, bytes(a6, a6 + 16));
	set_counts(m, 4);
	return m;
}

/* As much work as a datagram can ask: A records whose owners are distinct
 * names of 119 labels (254 bytes), 116 of them one byte long in front of
 * the listed question's name. */
bytes answer_hostile()
{
	bytes m(12, 0);
	put_name(m, "w00001.domain001.com");
	put16(m, 1);
	put16(m, 1);
	unsigned an = 0;
	const uint8_t a[] = { 192, 0, 2, 1 };
	while (m.size() + 232 + 2 + 14 <= 65507) {
		for (int l = 0; l < 114; ++l) {
			m.push_back(1);
			m.push_back((uint8_t)('a' + (an + l) % 26));
		}
		m.push_back(1);
		m.push_back((uint8_t)('a' + an % 26));
		m.push_back(1);
		m.push_back((uint8_t)('a' + an / 26 % 26));
		put_ptr(m, 12);
		put_record(m, 1, 60, bytes(a, a + 4));
		++an;
	}
	set_counts(m, an);
	return m;
}

bytes ipv4_udp(const bytes &msg)
{
	bytes p;
	size_t total = 28 + msg.size();
	p.push_back(0x45);
	p.push_back(0);
	put16(p, total);
	put16(p, 0);
	put16(p, 0);
	p.push_back(64);
	p.push_back(IPPROTO_UDP);
	put16(p, 0);
	const uint8_t src[] = { 192, 168, 1, 1 }, dst[] = { 192, 168, 1, 10 };
	p.insert(p.end(), src, src + 4);
	p.insert(p.end(), dst, dst + 4);
	put16(p, 53);
	put16(p, 40000);
	put16(p, 8 + msg.size());
	put16(p, 0);
	p.insert(p.end(), msg.begin(), msg.end());
	return p;
}

std::vector<std::string> listed_names(size_t n)
{
	std::vector<std::string> v;
	char buf[64];
	for (size_t i = 0; i < n; ++i) {
		/* 20 characters */
		snprintf(buf, sizeof(buf), "w%05zu.domain%03zu.com", i, i % 1000);
		v.push_back(buf);
	}
	return v;
}

size_t heap_used()
{
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

struct table_free {
	void operator()(name_table *t) const { name_table_free(t); }
};
using table_ptr = std::unique_ptr<name_table, table_free>;

table_ptr build(const std::vector<std::string> &names)
{
	std::vector<std::string_view> views(names.begin(), names.end());
	return table_ptr(name_table_build(views));
}

/* ns per read, the best of five rounds of `iters` */
double time_read(const bytes &pkt, const name_table *t, size_t iters, size_t *found)
{
	static dns_result res;
	double best = 1e30;
	for (int round = 0; round < 5; ++round) {
		double t0 = now_ns();
		for (size_t i = 0; i < iters; ++i) {
			if (dns_packet_read(pkt.data(), pkt.size(), t, res) != DNS_READ_OK)
				return -1;
			__asm__ volatile("" : : "r"(&res) : "memory");
		}
		best = std::min(best, (now_ns() - t0) / iters);
	}
	*found = res.count;
	return best;
}

} // namespace

int main()
{
	const bytes listed = ipv4_udp(answer_through_cname("www.w00001.domain001.com"));
	const bytes unlisted = ipv4_udp(answer_through_cname("www.unlisted-site.org"));
	const bytes hostile = ipv4_udp(answer_hostile());
	printf("dns_packet_read, IPv4/UDP, best of 5 rounds:\n");
	printf("%8s  %-36s %6s %10s %6s\n", "names", "answer", "bytes", "ns/answer", "found");
	for (size_t n : { (size_t)0, (size_t)1024, (size_t)65536 }) {
		table_ptr t = build(listed_names(n));
		if (!t)
			return 1;
		const struct {
			const char *name;
			const bytes &pkt;
			size_t iters;
		} runs[] = {
			{ "listed, through a CNAME, 2 A + AAAA", listed, 400000 },
			{ "unlisted, through a CNAME", unlisted, 400000 },
			{ "hostile: 64 KB of 254-byte owners", hostile, 200 },
		};
		for (const auto &r : runs) {
			size_t found = 0;
			double ns = time_read(r.pkt, t.get(), r.iters, &found);
			if (ns < 0) {
				printf("%s: not read\n", r.name);
				return 1;
			}
			printf("%8zu  %-36s %6zu %10.0f %6zu\n", n, r.name, r.pkt.size(), ns, found);
		}
	}

	std::vector<std::string> names = listed_names(65536);
	std::vector<std::string_view> views(names.begin(), names.end());
	size_t chars = 0;
	for (const auto &s : names)
		chars += s.size();
	double best = 1e30;
	size_t bytes_used = 0;
	for (int round = 0; round < 5; ++round) {
		size_t before = heap_used();
		double t0 = now_ns();
		name_table *t = name_table_build(views);
		double ms = (now_ns() - t0) / 1e6;
		bytes_used = heap_used() - before;
		if (!t || name_table_size(t) != names.size())
			return 1;
		t0 = now_ns();
		name_table_free(t);
		double free_ms = (now_ns() - t0) / 1e6;
		best = std::min(best, ms);
		if (round == 4)
			printf("name_table_free: %.3f ms\n", free_ms);
	}
	printf("name_table_build, %zu names of %.1f characters: %.2f ms (best of 5), %zu bytes, "
	       "%.1f bytes a name\n",
		names.size(), (double)chars / names.size(), best, bytes_used,
		(double)bytes_used / names.size());
	return 0;
}
