/* Reading DNS answers on their way to a device: which addresses an answer
 * gives for the listed names (or their subdomains), directly or through a
 * chain of CNAMEs, and for how long.
 *
 * Nothing here allocates per answer or keeps state between answers; every
 * read is bounded by the message it is given. The listed names are an
 * immutable table built once per change of the list, so a reader in
 * another thread never sees it change. */
#ifndef DF_DNS_ANSWER_H
#define DF_DNS_ANSWER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/* ---- the listed names ------------------------------------------------ */

/* An immutable hash of listed names. A listed name covers itself and every
 * name below it ("example.com" covers "www.example.com", not
 * "badexample.com"). Names compare as DNS compares them: ASCII letters
 * without regard to case, one trailing dot ignored. */
struct name_table;

/* The table of `names` (duplicates once; empty names, and names that no
 * answer can carry: longer than 253 characters once normalised, an empty
 * label, a label over 63 characters, are left out). Null when memory ran
 * out. The cost of a lookup depends on the looked-up name's labels only. */
struct name_table *name_table_build(std::span<const std::string_view> names);
void name_table_free(struct name_table *t);
/* Names in the table. */
size_t name_table_size(const struct name_table *t);
/* Whether a name with this name_id() is in the table (false for null). */
bool name_table_has_id(const struct name_table *t, uint64_t id);

/* The id of a listed name: the same for every spelling that compares
 * equal (case, one trailing dot), never 0. What the claims below hold. */
uint64_t name_id(std::string_view listed);

/* ---- answers ----------------------------------------------------------- */

#define DNS_CLAIMS_MAX 4
#define DNS_FOUND_MAX 256

/* One address an answer gives for listed names. */
struct dns_found {
	uint8_t family;   /* 4 or 6 */
	uint8_t addr[16]; /* network order; the first 4 bytes for IPv4 */
	uint32_t ttl;     /* of the A or AAAA record, seconds */
	uint8_t nclaims;  /* 1..DNS_CLAIMS_MAX */
	/* name_id() of the listed names the address is reached through: the
	 * listed names that the record's owner, or a name whose CNAME chain in
	 * the same answer leads to it, is or lies under (more than
	 * DNS_CLAIMS_MAX: the first ones) */
	uint64_t claims[DNS_CLAIMS_MAX];
};

struct dns_result {
	size_t count;      /* found[0..count) */
	bool more;         /* more addresses matched than DNS_FOUND_MAX */
	struct dns_found found[DNS_FOUND_MAX];
};

enum dns_read {
	DNS_READ_OK,        /* read whole; result holds what matched (maybe nothing) */
	DNS_READ_IGNORED,   /* not an answer to read (a query, not port 53, another
			     * protocol, an IP fragment): passed on, not counted */
	DNS_READ_MALFORMED, /* the message breaks the format (see dns_message_read) */
	DNS_READ_TCP_PARTIAL, /* a TCP segment that does not hold whole messages */
};

/* One DNS message (no TCP length prefix). Reads the header, the question
 * and the answer section; the authority and additional sections are not
 * used. A message that is not a response (QR 0), has another opcode than
 * QUERY, or has no question is DNS_READ_IGNORED. Only records of class IN
 * count: A (4 bytes), AAAA (16 bytes), CNAME (a name). Malformed: a name
 * that runs past the end, a compression pointer that does not point
 * strictly backwards (so loops are impossible), a label over 63 bytes, a
 * name over 255 bytes on the wire, a label type other than 0 or 3 (0xc0),
 * a record that runs past the end, an A or AAAA record of the wrong
 * length, counts that cannot fit the message (each record needs at least
 * 11 bytes, each question 5). `result` is filled from the start. */
enum dns_read dns_message_read(const uint8_t *msg, size_t len, const struct name_table *t,
	struct dns_result &result);

/* One packet as the netfilter queue hands it over: an IPv4 or IPv6 header
 * first. UDP or TCP from source port 53 are read: a UDP payload as one
 * message, a TCP payload as a run of messages, each behind its two-byte
 * length, that must end exactly at the end of the segment (else
 * DNS_READ_TCP_PARTIAL; a segment without payload is IGNORED). IPv6
 * extension headers (hop-by-hop, routing, destination options) are skipped;
 * a fragment is IGNORED. A header that runs past the packet is MALFORMED.
 * The results of all messages of a segment are added together. */
enum dns_read dns_packet_read(const uint8_t *pkt, size_t len, const struct name_table *t,
	struct dns_result &result);

#endif
