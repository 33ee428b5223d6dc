// libubox stand-in: blob/blobmsg encoding, validation, policy parsing and
// JSON conversion, checked against bytes and texts recorded from the real
// libubox + libblobmsg_json (json-c 0.16).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace {

// Writes two lower-case digits per byte, high nibble first, so the byte 0x8e becomes "8e". The
// vectors are stored in the same form, which lets a whole message be compared as one string and
// makes a mismatch readable in the test log.
std::string to_hex(const void *p, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	const auto *b = static_cast<const uint8_t *>(p);
	std::string s;
	for (size_t i = 0; i < len; i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

// Starts at the head attribute itself, so the dump opens with its 4-byte big-endian header,
// followed by every child with its padding. An empty buffer with id 0 dumps as "00000004", because
// the length field counts its own header.
std::string head_hex(const blob_buf &b)
{
	return to_hex(b.head, blob_raw_len(b.head));
}

// The inverse of to_hex. An odd digit at the end is dropped because the loop needs a full pair,
// and std::stoi throws if a pair does not start with a hex digit, so a mistyped vector stops its
// test.
std::vector<uint8_t> from_hex(std::string_view h)
{
	std::vector<uint8_t> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
	return v;
}

// A malloc'ed copy of exactly `len` bytes, so that ASan catches any read
// past the end of a message.
struct exact_copy {
	void *p = nullptr;
	size_t len = 0;
	// malloc(0) may return NULL, so a zero-length copy still asks for one byte and p can be told
	// apart from "no data". Memory from malloc is also aligned well enough for the callers that
	// cast p to a blob_attr.
	exact_copy(const void *src, size_t n) : p(malloc(n ? n : 1)), len(n)
	{
		// An empty vector may give a NULL src, and memcpy must not be called with NULL even for
		// zero bytes.
		if (n)
			memcpy(p, src, n);
	}
	~exact_copy() { free(p); }
	// A copied object would hold the same p, and the second destructor would free it again.
	exact_copy(const exact_copy &) = delete;
	exact_copy &operator=(const exact_copy &) = delete;
};

// Takes ownership of a malloc'ed string returned by the library: the text is copied, then the
// original is freed. The argument must not be used after the call.
std::string take(char *s)
{
	// A NULL result turns into a visible marker, so a comparison fails with a readable text;
	// building a std::string from NULL would be undefined.
	if (!s)
		return "<NULL>";
	std::string r(s);
	free(s);
	return r;
}

// With list true the attribute is printed as a container, its members between brackets and without
// its own name. With list false it is printed as one element, with its name in front.
std::string compact(blob_attr *a, bool list = true)
{
	return take(blobmsg_format_json(a, list));
}

// Like compact, but each member goes on its own line with tabs. indent is the nesting level at
// which the output starts; a negative level gives the compact form.
std::string indented(blob_attr *a, bool list = true, int indent = 0)
{
	return take(blobmsg_format_json_indent(a, list, indent));
}

struct buf_guard {
	// The zeroing matters: blob_buf_init reads the buf, buflen and grow fields before it sets
	// them, so they must start as NULL and 0 and not as stack garbage.
	blob_buf b = {};
	// Runs also when an ASSERT_ macro returns early from the test body, so a failing case does not
	// leak its buffer.
	~buf_guard() { blob_buf_free(&b); }
};

// ---- JSON encoder/formatter vectors ----

struct json_case {
	const char *name;
	const char *input;
	// Expected result of blobmsg_add_json_from_string; false for text that does not parse or whose
	// top level is not an object.
	bool ret;
	// The whole buffer including the head's header, as head_hex prints it.
	const char *hex;
	const char *compact;
	const char *indent0;
};

// To read a vector, take "string". 8300000e is the extended bit plus type 3 and a length of 14: 4
// for the header, 4 for the name part (2-byte name length, "s", NUL) and 6 for "hello" with its
// NUL. Two pad bytes bring the child to 16, and the head's own 4 make 0x14 = 20. Padding is
// counted in the parent's length but not in the child's. Repeated keys keep the place of the first
// and the value of the last, and integers beyond 64 bits are clamped.
const json_case json_cases[] = {
	{"empty-object", "{}", true, "00000004",
	 "{}",
	 "{\n\t\n}"},
	{"string", "{\"s\":\"hello\"}", true, "000000148300000e0001730068656c6c6f000000",
	 "{\"s\":\"hello\"}",
	 "{\n\t\"s\": \"hello\"\n}"},
	{"empty-string", "{\"e\":\"\"}", true, "00000010830000090001650000000000",
	 "{\"e\":\"\"}",
	 "{\n\t\"e\": \"\"\n}"},
	{"int32-zero-and-small", "{\"zero\":0,\"one\":1,\"neg\":-1}", true, "000000348500001000047a65726f0000000000008500001000036f6e65000000000000018500001000036e6567000000ffffffff",
	 "{\"zero\":0,\"one\":1,\"neg\":-1}",
	 "{\n\t\"zero\": 0,\n\t\"one\": 1,\n\t\"neg\": -1\n}"},
	{"int32-boundaries", "{\"max\":2147483647,\"min\":-2147483648}", true, "000000248500001000036d61780000007fffffff8500001000036d696e00000080000000",
	 "{\"max\":2147483647,\"min\":-2147483648}",
	 "{\n\t\"max\": 2147483647,\n\t\"min\": -2147483648\n}"},
	{"int64-just-outside-int32", "{\"big\":2147483648,\"small\":-2147483649}", true, "0000002c8400001400036269670000000000000080000000840000140005736d616c6c00ffffffff7fffffff",
	 "{\"big\":2147483648,\"small\":-2147483649}",
	 "{\n\t\"big\": 2147483648,\n\t\"small\": -2147483649\n}"},
	{"int64-boundaries", "{\"max\":9223372036854775807,\"min\":-9223372036854775808}", true, "0000002c8400001400036d61780000007fffffffffffffff8400001400036d696e0000008000000000000000",
	 "{\"max\":9223372036854775807,\"min\":-9223372036854775808}",
	 "{\n\t\"max\": 9223372036854775807,\n\t\"min\": -9223372036854775808\n}"},
	{"beyond-int64", "{\"over\":9223372036854775808,\"under\":-9223372036854775809}", true, "0000002c8400001400046f76657200007fffffffffffffff840000140005756e646572008000000000000000",
	 "{\"over\":9223372036854775807,\"under\":-9223372036854775808}",
	 "{\n\t\"over\": 9223372036854775807,\n\t\"under\": -9223372036854775808\n}"},
	{"doubles", "{\"half\":1.5,\"neg\":-0.25,\"onepoint0\":1.0,\"exp\":1e3,\"tiny\":1e-7,\"negzero\":-0.0}", true, "0000008488000014000468616c6600003ff80000000000008800001400036e6567000000bfd00000000000008800001800096f6e65706f696e7430003ff0000000000000880000140003657870000000408f40000000000088000014000474696e7900003e7ad7f29abcaf488800001800076e65677a65726f0000008000000000000000",
	 "{\"half\":1.500000,\"neg\":-0.250000,\"onepoint0\":1.000000,\"exp\":1000.000000,\"tiny\":0.000000,\"negzero\":-0.000000}",
	 "{\n\t\"half\": 1.500000,\n\t\"neg\": -0.250000,\n\t\"onepoint0\": 1.000000,\n\t\"exp\": 1000.000000,\n\t\"tiny\": 0.000000,\n\t\"negzero\": -0.000000\n}"},
	{"booleans", "{\"t\":true,\"f\":false}", true, "0000001c870000090001740001000000870000090001660000000000",
	 "{\"t\":true,\"f\":false}",
	 "{\n\t\"t\": true,\n\t\"f\": false\n}"},
	{"null", "{\"n\":null}", true, "0000000c8000000800016e00",
	 "{\"n\":null}",
	 "{\n\t\"n\": null\n}"},
	{"nested-table", "{\"tbl\":{\"a\":1,\"b\":\"x\"}}", true, "0000002882000024000374626c0000008500000c00016100000000018300000a0001620078000000",
	 "{\"tbl\":{\"a\":1,\"b\":\"x\"}}",
	 "{\n\t\"tbl\": {\n\t\t\"a\": 1,\n\t\t\"b\": \"x\"\n\t}\n}"},
	{"mixed-array", "{\"arr\":[1,\"two\",true,null,2.5]}", true, "0000004c8100004800036172720000008500000c00000000000000018300000c0000000074776f00870000090000000001000000800000080000000088000010000000004004000000000000",
	 "{\"arr\":[1,\"two\",true,null,2.500000]}",
	 "{\n\t\"arr\": [\n\t\t1,\n\t\t\"two\",\n\t\ttrue,\n\t\tnull,\n\t\t2.500000\n\t]\n}"},
	{"empty-table-and-array", "{\"et\":{},\"ea\":[]}", true, "0000001c8200000c00026574000000008100000c0002656100000000",
	 "{\"et\":{},\"ea\":[]}",
	 "{\n\t\"et\": {\n\t\t\n\t},\n\t\"ea\": [\n\t\t\n\t]\n}"},
	{"name-lengths-1-to-5", "{\"a\":1,\"ab\":2,\"abc\":3,\"abcd\":4,\"abcde\":5}", true, "000000508500000c000161000000000185000010000261620000000000000002850000100003616263000000000000038500001000046162636400000000000485000010000561626364650000000005",
	 "{\"a\":1,\"ab\":2,\"abc\":3,\"abcd\":4,\"abcde\":5}",
	 "{\n\t\"a\": 1,\n\t\"ab\": 2,\n\t\"abc\": 3,\n\t\"abcd\": 4,\n\t\"abcde\": 5\n}"},
	{"name-length-0", "{\"\":\"no name\"}", true, "0000001483000010000000006e6f206e616d6500",
	 "{\"no name\"}",
	 "{\n\t\"no name\"\n}"},
	{"long-string-300", "{\"long\":\"LxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxR\"}", true, "000001408300013900046c6f6e6700004c787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878787878785200000000",
	 "{\"long\":\"LxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxR\"}",
	 "{\n\t\"long\": \"LxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxR\"\n}"},
	{"utf8", "{\"utf\":\"grüße € 😀\",\"escaped\":\"\\u00e9\"}", true, "000000388300001d00037574660000006772c3bcc39f6520e282ac20f09f98800000000083000013000765736361706564000000c3a90000",
	 "{\"utf\":\"grüße € 😀\",\"escaped\":\"é\"}",
	 "{\n\t\"utf\": \"grüße € 😀\",\n\t\"escaped\": \"é\"\n}"},
	{"string-escapes", "{\"esc\":\"q\\\" b\\\\ n\\n t\\t r\\r bs\\b ff\\f c1\\u0001 del\\u007f sl/\"}", true, "00000034830000300003657363000000712220625c206e0a20740920720d206273082066660c206331012064656c7f20736c2f00",
	 "{\"esc\":\"q\\\" b\\\\ n\\n t\\t r\\r bs\\b ff\\u000c c1\\u0001 del\177 sl/\"}",
	 "{\n\t\"esc\": \"q\\\" b\\\\ n\\n t\\t r\\r bs\\b ff\\u000c c1\\u0001 del\177 sl/\"\n}"},
	{"nested-arrays", "{\"m\":[[1,2],[[]],[{\"k\":\"v\"}]]}", true, "000000588100005400016d0081000020000000008500000c00000000000000018500000c0000000000000002810000100000000081000008000000008100001c0000000082000014000000008300000a00016b0076000000",
	 "{\"m\":[[1,2],[[]],[{\"k\":\"v\"}]]}",
	 "{\n\t\"m\": [\n\t\t[\n\t\t\t1,\n\t\t\t2\n\t\t],\n\t\t[\n\t\t\t[\n\t\t\t\t\n\t\t\t]\n\t\t],\n\t\t[\n\t\t\t{\n\t\t\t\t\"k\": \"v\"\n\t\t\t}\n\t\t]\n\t]\n}"},
	{"deep-nesting", "{\"a\":{\"b\":{\"c\":[1,{\"d\":true}]}},\"z\":0}", true, "000000488200003800016100820000300001620081000028000163008500000c000000000000000182000014000000008700000900016400010000008500000c00017a0000000000",
	 "{\"a\":{\"b\":{\"c\":[1,{\"d\":true}]}},\"z\":0}",
	 "{\n\t\"a\": {\n\t\t\"b\": {\n\t\t\t\"c\": [\n\t\t\t\t1,\n\t\t\t\t{\n\t\t\t\t\t\"d\": true\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t},\n\t\"z\": 0\n}"},
	{"key-order-kept", "{\"z\":1,\"a\":2,\"m\":3}", true, "000000288500000c00017a00000000018500000c00016100000000028500000c00016d0000000003",
	 "{\"z\":1,\"a\":2,\"m\":3}",
	 "{\n\t\"z\": 1,\n\t\"a\": 2,\n\t\"m\": 3\n}"},
	{"duplicate-keys", "{\"a\":1,\"b\":2,\"a\":3}", true, "0000001c8500000c00016100000000038500000c0001620000000002",
	 "{\"a\":3,\"b\":2}",
	 "{\n\t\"a\": 3,\n\t\"b\": 2\n}"},
	{"top-level-array-rejected", "[1,2]", false, "00000004",
	 "{}",
	 "{\n\t\n}"},
	{"invalid-json-rejected", "{\"a\":", false, "00000004",
	 "{}",
	 "{\n\t\n}"},
	{"large-double", "{\"d\":1e20}", true, "0000001488000010000164004415af1d78b58c40",
	 "{\"d\":100000000000000000000.000000}",
	 "{\n\t\"d\": 100000000000000000000.000000\n}"},
};

// Each row goes through the encoder once, and the resulting buffer is then checked as bytes and in
// both text forms. Rejected rows run the same checks: their buffer must still be an empty head
// that prints as an empty object.
TEST(BlobmsgVectors, JsonInputEncodesAndFormatsExactly)
{
	for (const auto &c : json_cases) {
		SCOPED_TRACE(c.name);
		buf_guard g;
		// ASSERT and not EXPECT, because nothing below can work on a buffer that was not set up.
		ASSERT_EQ(blob_buf_init(&g.b, 0), 0);
		EXPECT_EQ(blobmsg_add_json_from_string(&g.b, c.input), c.ret);
		EXPECT_EQ(head_hex(g.b), c.hex);
		EXPECT_EQ(compact(g.b.head), c.compact);
		EXPECT_EQ(indented(g.b.head), c.indent0);
	}
}

TEST(BlobmsgVectors, RecordedBytesFormatExactly)
{
	// the formatter on its own, fed the recorded bytes
	for (const auto &c : json_cases) {
		SCOPED_TRACE(c.name);
		auto bytes = from_hex(c.hex);
		// The copy has the exact size of the message, so a formatter that ran past the head's
		// length would touch memory outside the allocation.
		exact_copy m(bytes.data(), bytes.size());
		auto *head = static_cast<blob_attr *>(m.p);
		EXPECT_EQ(compact(head), c.compact);
		EXPECT_EQ(indented(head), c.indent0);
	}
}

// ---- the C API cases ----

struct api_case {
	// Selects the branch in build_api_case, so the text must match there letter for letter.
	const char *name;
	const char *hex;
	// nullptr in both text fields marks a message that is compared as bytes but not formatted.
	const char *compact;
	const char *indent0;
};

// Scalars are stored big-endian at their own width, and the length leaves out the padding: "u8"
// takes 4 for the header, 8 for the padded name part and 1 for the value, hence 8700000d. The name
// given to an array member is stored in the bytes, yet the formatter leaves it out. The head made
// by blobmsg_buf_init carries the table type, 02, where blob_buf_init with id 0 leaves 00.
const api_case api_cases[] = {
	{"add_u32", "000000108500000c00016e000000002a",
	 "{\"n\":42}",
	 "{\n\t\"n\": 42\n}"},
	{"scalar-types", "0000005c8700000d0002753800000000050000008700000d0002623000000000000000008600000e0003753136000000ffff0000840000140003753634000000010203040506070888000014000364626c0000003fb999999999999a",
	 "{\"u8\":true,\"b0\":false,\"u16\":-1,\"u64\":72623859790382856,\"dbl\":0.100000}",
	 "{\n\t\"u8\": true,\n\t\"b0\": false,\n\t\"u16\": -1,\n\t\"u64\": 72623859790382856,\n\t\"dbl\": 0.100000\n}"},
	{"open_nested-array-with-blob_nest_end", "000000348100003000046c69737400008300000a000000006100000085000018000c69676e6f7265642d6e616d65000000000007",
	 "{\"list\":[\"a\",7]}",
	 "{\n\t\"list\": [\n\t\t\"a\",\n\t\t7\n\t]\n}"},
	{"open_table-null-name", "0000001882000014000000008300000a00016b0076000000",
	 "{{\"k\":\"v\"}}",
	 "{\n\t{\n\t\t\"k\": \"v\"\n\t}\n}"},
	{"blobmsg_buf_init-head", "020000108300000a00016b0076000000",
	 "{\"k\":\"v\"}",
	 "{\n\t\"k\": \"v\"\n}"},
	{"add_field-unspec-3-bytes", "000000248000000f0003726177000000010203008300000e000561667465720078000000",
	 "{\"raw\":null,\"after\":\"x\"}",
	 "{\n\t\"raw\": null,\n\t\"after\": \"x\"\n}"},
	{"plain-blob-ubus-like-body", "0000002803000008123456780400000867657400070000148300000e00046e616d65000078000000",
	 nullptr,
	 nullptr},
	{"reinit-discards-previous", "000000188700001100067365636f6e640000000001000000",
	 "{\"second\":true}",
	 "{\n\t\"second\": true\n}"},
};

// Builds the message for one row of api_cases by running the calls its name stands for. A new row
// needs a branch here as well; a name without one is reported as a test failure at the end of the
// chain.
void build_api_case(std::string_view name, blob_buf *b)
{
	void *c;

	blob_buf_init(b, 0);
	if (name == "add_u32") {
		blobmsg_add_u32(b, "n", 42);
	} else if (name == "scalar-types") {
		// Any non-zero byte prints as true, but the byte itself is stored as given, so the vector
		// holds 05 and not 01.
		blobmsg_add_u8(b, "u8", 5);
		blobmsg_add_u8(b, "b0", 0);
		// All 16 bits set: the formatter reads the value as signed and prints -1.
		blobmsg_add_u16(b, "u16", 65535);
		// Eight different bytes, so that a wrong byte order would show in the hex as well as in
		// the printed number.
		blobmsg_add_u64(b, "u64", 0x0102030405060708ULL);
		blobmsg_add_double(b, "dbl", 0.1);
	} else if (name == "open_nested-array-with-blob_nest_end") {
		// The last argument chooses the container: true opens an array, false a table. The
		// returned cookie must be handed to the matching end call, which restores the enclosing
		// attribute.
		c = blobmsg_open_nested(b, "list", true);
		blobmsg_add_string(b, NULL, "a");
		blobmsg_add_u32(b, "ignored-name", 7);
		// The generic blob call closes what a blobmsg call opened; both work on the same kind of
		// cookie.
		blob_nest_end(b, c);
	} else if (name == "open_table-null-name") {
		c = blobmsg_open_table(b, NULL);
		blobmsg_add_string(b, "k", "v");
		blobmsg_close_table(b, c);
	} else if (name == "blobmsg_buf_init-head") {
		// Starts the buffer over with a table head, which replaces the plain head made at the top
		// of the function.
		blobmsg_buf_init(b);
		blobmsg_add_string(b, "k", "v");
	} else if (name == "add_field-unspec-3-bytes") {
		// Three bytes give a length of 4 + 8 + 3 = 15, so one zero byte of padding follows before
		// "after" starts.
		blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "raw", "\x01\x02\x03", 3);
		blobmsg_add_string(b, "after", "x");
	} else if (name == "plain-blob-ubus-like-body") {
		// blob_put_* writes no name part and leaves the extended bit clear; the id stands where
		// blobmsg keeps its type. Inside the nest with id 7 a named blobmsg member follows, so the
		// vector holds both layouts.
		blob_put_int32(b, 3, 0x12345678);
		blob_put_string(b, 4, "get");
		c = blob_nest_start(b, 7);
		blobmsg_add_string(b, "name", "x");
		blob_nest_end(b, c);
	} else if (name == "reinit-discards-previous") {
		blobmsg_add_string(b, "first", "some longer text that must go away");
		// The value of "second" sits at offset 20 and its padding at 21 to 23, where the text of
		// the first string lay. The zeros in the vector therefore show that padding is cleared and
		// does not carry old bytes along.
		blob_buf_init(b, 0);
		blobmsg_add_u8(b, "second", 1);
	} else {
		ADD_FAILURE() << "no builder for " << name;
	}
}

// Compares the bytes for each row; the texts are compared just for rows that have them, since the
// plain blob message is no blobmsg container.
TEST(BlobmsgVectors, ApiCallsBuildExactBytes)
{
	for (const auto &c : api_cases) {
		SCOPED_TRACE(c.name);
		buf_guard g;
		build_api_case(c.name, &g.b);
		EXPECT_EQ(head_hex(g.b), c.hex);
		if (c.compact) {
			EXPECT_EQ(compact(g.b.head), c.compact);
			EXPECT_EQ(indented(g.b.head), c.indent0);
		}
	}
}

// ---- blobmsg_parse / blobmsg_parse_array vectors ----

enum policy_set { POL_NAME_PORT_ON, POL_V, POL_LIST_TBL, POL_POSITIONAL };

// The order of the entries fixes the result slots: tb[0] is "name", tb[1] is "port", tb[2] is
// "on". The expected slots in parse_cases rely on this order.
const blobmsg_policy pol_name_port_on[] = {
	{"name", BLOBMSG_TYPE_STRING}, {"port", BLOBMSG_TYPE_INT32}, {"on", BLOBMSG_TYPE_INT8},
};
// Asks for one name under several types at once: any type, any integer width, and INT32 exactly.
// The third entry has no name, so no child can match it by name and its slot is expected to stay
// NULL in every row.
const blobmsg_policy pol_v[] = {
	{"v", BLOBMSG_TYPE_UNSPEC}, {"v", BLOBMSG_CAST_INT64}, {NULL, BLOBMSG_TYPE_STRING},
	{"v", BLOBMSG_TYPE_INT32},
};
const blobmsg_policy pol_list_tbl[] = {
	{"list", BLOBMSG_TYPE_ARRAY}, {"tbl", BLOBMSG_TYPE_TABLE},
};
// For blobmsg_parse_array, which goes by position and type. Names play no part, so they are NULL.
const blobmsg_policy pol_positional[] = {
	{NULL, BLOBMSG_TYPE_STRING}, {NULL, BLOBMSG_TYPE_INT32},
};

struct policy_ref {
	const blobmsg_policy *p;
	int n;
};

// Pairs each policy table with its length. The counts are written by hand and must follow the
// tables; the parse test compares them with the number of expected slots before it uses either.
policy_ref policy_of(policy_set s)
{
	switch (s) {
	case POL_NAME_PORT_ON:
		return {pol_name_port_on, 3};
	case POL_V:
		return {pol_v, 4};
	case POL_LIST_TBL:
		return {pol_list_tbl, 2};
	case POL_POSITIONAL:
		return {pol_positional, 2};
	}
	// Reached just for a value outside the enum. A count of 0 then fails the size check for any
	// row that has expected slots.
	return {nullptr, 0};
}

struct slot {
	int element;		// index of the child in data, -1 = NULL
	const char *value;	// blobmsg_format_json_value of it
};

struct parse_case {
	const char *name;
	// Chooses the function under test: true for blobmsg_parse_array, false for blobmsg_parse.
	bool array;
	policy_set policy;
	// Just the run of children, without a head or container header around them, because that is
	// what the parse functions take.
	const char *data_hex;
	int ret;
	// One entry for each entry of the policy, in the same order.
	std::vector<slot> tb;
};

// A child of the wrong type leaves its slot NULL and is no error, while a child that fails
// validation ends the parse with -1. In "malformed-string-aborts" the string is 15 bytes long, 4 +
// 8 + "abc" without a NUL, so the valid "port" behind it is not reached. In
// "parse_array-mismatch-skips-element" the members are 5, "s", 6: slot 0 wants a string and passes
// over 5, so it takes element 1 and slot 1 takes element 2.
const parse_case parse_cases[] = {
	{"all-present", false, POL_NAME_PORT_ON,
	 "8300001000046e616d6500006c616e00850000100004706f72740000000000358700000d00026f6e0000000001000000", 0,
	 {{0, "\"lan\""}, {1, "53"}, {2, "true"}}},
	{"unknown-names-ignored", false, POL_NAME_PORT_ON,
	 "8500001000056f7468657200000000018300000e00046e616d650000780000008300000e00044e414d45000079000000", 0,
	 {{1, "\"x\""}, {-1, nullptr}, {-1, nullptr}}},
	{"type-mismatch-leaves-null", false, POL_NAME_PORT_ON,
	 "8500001000046e616d650000000000058300000f0004706f72740000353300008500001000026f6e0000000000000001", 0,
	 {{-1, nullptr}, {-1, nullptr}, {-1, nullptr}}},
	{"int64-does-not-match-int32", false, POL_NAME_PORT_ON,
	 "840000140004706f72740000000000012a05f200", 0,
	 {{-1, nullptr}, {-1, nullptr}, {-1, nullptr}}},
	{"empty-message-returns-einval", false, POL_NAME_PORT_ON,
	 "", -22,
	 {{-1, nullptr}, {-1, nullptr}, {-1, nullptr}}},
	{"unspec-and-cast-int64", false, POL_V,
	 "8500000c0001760000000007", 0,
	 {{0, "7"}, {0, "7"}, {-1, nullptr}, {0, "7"}}},
	{"unspec-matches-string", false, POL_V,
	 "8300000a0001760073000000", 0,
	 {{0, "\"s\""}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}}},
	{"cast-int64-matches-int64", false, POL_V,
	 "8400001000017600000000012a05f200", 0,
	 {{0, "5000000000"}, {0, "5000000000"}, {-1, nullptr}, {-1, nullptr}}},
	{"array-and-table-types", false, POL_LIST_TBL,
	 "8100002400046c69737400008500000c00000000000000018500000c000000000000000282000018000374626c0000008500000c0001610000000001", 0,
	 {{0, "[1,2]"}, {1, "{\"a\":1}"}}},
	{"array-given-where-table-expected", false, POL_LIST_TBL,
	 "81000018000374626c0000008500000c0000000000000001", 0,
	 {{-1, nullptr}, {-1, nullptr}}},
	{"duplicate-names-first-wins", false, POL_NAME_PORT_ON,
	 "8300001200046e616d65000066697273740000008300001300046e616d6500007365636f6e640000850000100004706f7274000000000001", 0,
	 {{0, "\"first\""}, {2, "1"}, {-1, nullptr}}},
	{"mismatch-then-match-same-name", false, POL_NAME_PORT_ON,
	 "8500001000046e616d650000000000018300001500046e616d65000074797065642d6f6b00000000", 0,
	 {{1, "\"typed-ok\""}, {-1, nullptr}, {-1, nullptr}}},
	{"malformed-string-aborts", false, POL_NAME_PORT_ON,
	 "8300000f00046e616d65000061626300850000100004706f7274000000000001", -1,
	 {{-1, nullptr}, {-1, nullptr}, {-1, nullptr}}},
	{"int16-does-not-match-int32", false, POL_NAME_PORT_ON,
	 "8600000e0004706f7274000000350000", 0,
	 {{-1, nullptr}, {-1, nullptr}, {-1, nullptr}}},
	{"parse_array-in-order", true, POL_POSITIONAL,
	 "8300000a00000000730000008500000c0000000000000005", 0,
	 {{0, "\"s\""}, {1, "5"}}},
	{"parse_array-mismatch-skips-element", true, POL_POSITIONAL,
	 "8500000c00000000000000058300000a00000000730000008500000c0000000000000006", 0,
	 {{1, "\"s\""}, {2, "6"}}},
};

// Runs each row through the parser and identifies what a slot points at by the child's index, then
// by its printed value. The index is what tells two children of the same name or value apart.
TEST(BlobmsgParse, RecordedCases)
{
	for (const auto &c : parse_cases) {
		SCOPED_TRACE(c.name);
		auto bytes = from_hex(c.data_hex);
		exact_copy m(bytes.data(), bytes.size());
		// With no bytes the parser is given NULL and not the one-byte allocation of exact_copy.
		void *data = bytes.empty() ? nullptr : m.p;

		// where each child starts, to name what a slot points at
		std::vector<blob_attr *> children;
		blob_attr *pos;
		// The iteration macro counts rem down as it walks, so it needs its own copy of the size;
		// the parse calls below use bytes.size() again.
		size_t rem = bytes.size();
		if (data) {
			// The form with underscores walks a bare run of children for rem bytes;
			// blob_for_each_attr would expect a container and step over its header first.
			__blob_for_each_attr(pos, data, rem)
				children.push_back(pos);
		}

		auto pol = policy_of(c.policy);
		ASSERT_EQ(static_cast<size_t>(pol.n), c.tb.size());
		// Filled with an address that is neither NULL nor a real child, so a slot the parser
		// forgot to clear cannot pass for a NULL result.
		std::vector<blob_attr *> tb(pol.n, reinterpret_cast<blob_attr *>(uintptr_t{0x1}));
		int ret = c.array
			? blobmsg_parse_array(pol.p, pol.n, tb.data(), data, bytes.size())
			: blobmsg_parse(pol.p, pol.n, tb.data(), data, bytes.size());
		EXPECT_EQ(ret, c.ret);
		for (int i = 0; i < pol.n; i++) {
			SCOPED_TRACE("tb[" + std::to_string(i) + "]");
			const auto &want = c.tb[i];
			if (want.element < 0) {
				EXPECT_EQ(tb[i], nullptr);
				continue;
			}
			// Guards the index below: a damaged vector yields fewer children than the row names,
			// and reading past the vector would hide that.
			ASSERT_LT(static_cast<size_t>(want.element), children.size());
			EXPECT_EQ(tb[i], children[want.element]);
			// The value is formatted once the pointer is known to be the right child; a slot still
			// holding the filler address would crash the formatter.
			if (tb[i] == children[want.element]) {
				EXPECT_EQ(take(blobmsg_format_json_value(tb[i])), want.value);
			}
		}
	}
}

// no data is an error for blobmsg_parse, but not for blobmsg_parse_array;
// both clear every slot
TEST(BlobmsgParse, EmptyInputClearsSlots)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	blobmsg_add_string(&g.b, "name", "x");
	// All slots start out non-NULL, otherwise the checks below could not show that the failing
	// calls cleared them.
	blob_attr *tb[3] = {g.b.head, g.b.head, g.b.head};

	// NULL data is refused although the length says 16; the next call has valid data and a length
	// of 0. Either one alone is enough for -EINVAL.
	EXPECT_EQ(blobmsg_parse(pol_name_port_on, 3, tb, NULL, 16), -EINVAL);
	EXPECT_EQ(blobmsg_parse(pol_name_port_on, 3, tb, blob_data(g.b.head), 0), -EINVAL);
	for (auto *t : tb)
		EXPECT_EQ(t, nullptr);
	// The blobmsg_parse calls have just cleared these two, so they are set again to make the
	// clearing by blobmsg_parse_array visible.
	tb[0] = tb[1] = g.b.head;
	EXPECT_EQ(blobmsg_parse_array(pol_positional, 2, tb, NULL, 0), 0);
	EXPECT_EQ(blobmsg_parse_array(pol_positional, 2, tb, blob_data(g.b.head), 0), 0);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(tb[1], nullptr);
}

TEST(BlobmsgParse, TypeRules)
{
	// The slot order here matches the order of the five flags in each row below.
	const blobmsg_policy pol[] = {
		{"b", BLOBMSG_TYPE_BOOL}, {"i32", BLOBMSG_TYPE_INT32}, {"c", BLOBMSG_CAST_INT64},
		{"d", BLOBMSG_TYPE_DOUBLE}, {"any", BLOBMSG_TYPE_UNSPEC},
	};
	struct {
		const char *name;
		const char *json;
		// Whether the slot of that policy entry is expected to be filled.
		bool b, i32, c, d, any;
	} cases[] = {
		{"true is INT8, taken as BOOL", R"({"b":true})", true, false, false, false, false},
		{"1 is INT32, not BOOL", R"({"b":1})", false, false, false, false, false},
		{"INT64 is not INT32", R"({"i32":5000000000})", false, false, false, false, false},
		{"cast takes INT8", R"({"c":false})", false, false, true, false, false},
		{"cast takes INT64", R"({"c":-5000000000})", false, false, true, false, false},
		{"cast refuses DOUBLE", R"({"c":1.0})", false, false, false, false, false},
		{"cast refuses STRING", R"({"c":"1"})", false, false, false, false, false},
		{"1.0 is DOUBLE", R"({"d":1.0})", false, false, false, true, false},
		{"integer is not DOUBLE", R"({"d":1})", false, false, false, false, false},
		{"unspec takes a table", R"({"any":{"x":1}})", false, false, false, false, true},
		{"unspec takes null", R"({"any":null})", false, false, false, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		buf_guard g;
		blob_buf_init(&g.b, 0);
		ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, c.json));
		blob_attr *tb[5];
		// The return value is 0 for every row, matching type or not, so a caller learns about a
		// mismatch just from the NULL slot.
		ASSERT_EQ(blobmsg_parse(pol, 5, tb, blob_data(g.b.head), blob_len(g.b.head)), 0);
		EXPECT_EQ(tb[0] != nullptr, c.b);
		EXPECT_EQ(tb[1] != nullptr, c.i32);
		EXPECT_EQ(tb[2] != nullptr, c.c);
		EXPECT_EQ(tb[3] != nullptr, c.d);
		EXPECT_EQ(tb[4] != nullptr, c.any);
	}
}

TEST(BlobmsgParse, OneChildFillsEverySlotOfItsName)
{
	const blobmsg_policy pol[] = {{"x", BLOBMSG_TYPE_STRING}, {"x", BLOBMSG_TYPE_UNSPEC}};
	buf_guard g;
	blob_buf_init(&g.b, 0);
	blobmsg_add_string(&g.b, "x", "v");
	blob_attr *tb[2];
	ASSERT_EQ(blobmsg_parse(pol, 2, tb, blob_data(g.b.head), blob_len(g.b.head)), 0);
	EXPECT_NE(tb[0], nullptr);
	// Both slots point at the same child inside the buffer; no copy is made for either.
	EXPECT_EQ(tb[0], tb[1]);
}

// Goes down one level at a time: the outer parse finds the table, and blobmsg_parse_attr takes
// that attribute and parses its payload with a second policy. Slot 1 of pol_list_tbl is "tbl".
TEST(BlobmsgParse, NestedTableThroughParseAttr)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, R"({"tbl":{"name":"lan","port":53}})"));
	blob_attr *outer[2];
	ASSERT_EQ(blobmsg_parse(pol_list_tbl, 2, outer, blob_data(g.b.head), blob_len(g.b.head)), 0);
	ASSERT_NE(outer[1], nullptr);
	blob_attr *tb[3];
	ASSERT_EQ(blobmsg_parse_attr(pol_name_port_on, 3, tb, outer[1]), 0);
	ASSERT_NE(tb[0], nullptr);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "lan");
	EXPECT_EQ(blobmsg_get_u32(tb[1]), 53u);
	// "on" does not occur in the table. A missing name is not an error, so callers must test each
	// slot before using it.
	EXPECT_EQ(tb[2], nullptr);
}

// Every truncation of a valid message, in a buffer of exactly that size:
// the parser and the formatter must stay inside it (ASan checks the reads),
// and anything handed out must lie wholly inside the data.
TEST(BlobmsgParse, TruncatedMessagesAreNeverReadPastTheirEnd)
{
	const blobmsg_policy pol[] = {
		{"name", BLOBMSG_TYPE_STRING}, {"port", BLOBMSG_TYPE_INT32}, {"tbl", BLOBMSG_TYPE_TABLE},
		{"d", BLOBMSG_TYPE_DOUBLE}, {"list", BLOBMSG_TYPE_ARRAY},
	};
	buf_guard g;
	blob_buf_init(&g.b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b,
		R"({"name":"lan0","port":53,"tbl":{"a":[1,2,{"b":"c"}]},"d":2.5,"list":["x",true,null]})"));
	const auto *full = static_cast<const uint8_t *>(blob_data(g.b.head));
	size_t full_len = blob_len(g.b.head);

	// Steps by single bytes up to and including the full length, so the cut falls in turn inside
	// headers, name parts, values, padding and nested containers.
	for (size_t len = 0; len <= full_len; len++) {
		SCOPED_TRACE("len " + std::to_string(len));
		exact_copy m(full, len);
		// Left uninitialised on purpose of use: the loop below reads every slot whatever the
		// return value, so the parser must have written all five even when it fails.
		blob_attr *tb[5];
		int ret = blobmsg_parse(pol, 5, tb, len ? m.p : nullptr, len);
		// 0 means the cut left a run of acceptable children, possibly fewer of them; -1 means a
		// child failed validation; -EINVAL belongs to the empty input alone.
		EXPECT_TRUE(ret == 0 || ret == -1 || (len == 0 && ret == -EINVAL));
		for (auto *t : tb) {
			if (!t)
				continue;
			auto off = reinterpret_cast<uint8_t *>(t) - static_cast<uint8_t *>(m.p);
			EXPECT_GE(off, 0);
			// The raw length counts the child's header and value but no padding, so this is the
			// end of its last meaningful byte.
			EXPECT_LE(off + blob_raw_len(t), len);
			// The texts are thrown away; what counts is that formatting, which descends into
			// nested containers, reads nothing outside the copy.
			free(blobmsg_format_json(t, false));
			free(blobmsg_format_json_indent(t, true, 0));
		}
	}
}

// ---- validation ----

struct attr_case {
	const char *name;
	const char *hex;
	bool valid;		// blobmsg_check_attr(a, false)
	bool valid_named;	// blobmsg_check_attr(a, true)
};

// The rows probe the length rules. An int32 must have exactly 4 value bytes: 8500000b is 4 + 4 + 3
// and fails, and so does 8500000d with 5. A double is checked for a minimum, so 9 bytes pass and 7
// do not. Strings need a closing NUL inside their length. A missing name matters just when the
// caller asks for one, which is why an unnamed array member differs between the two columns.
TEST(BlobmsgCheck, SingleAttribute)
{
	const attr_case cases[] = {
		{"string", "8300000a0001730061000000", true, true},
		{"string without NUL", "8300000900017300610000", false, false},
		{"empty string value", "8300000800017300", false, false},
		{"int32 of 3 bytes", "8500000b0001690001020300", false, false},
		{"int32 of 5 bytes", "8500000d000169000102030405000000", false, false},
		{"int16 of 2 bytes", "8600000a000169000102", true, true},
		{"int8 of 2 bytes", "8700000a000169000102", false, false},
		{"double of 9 bytes", "880000110001640000000000000000000900000000", true, true},
		{"double of 7 bytes", "8800000f00016400000000000000000700", false, false},
		{"type 9 does not exist", "8900000800016e00", false, false},
		{"unspec, any bytes", "8000000b00016e00010203", true, true},
		{"unnamed array member", "8500000c000000000000002a", true, false},
		{"name without NUL", "8500000c00017878000000", false, false},
		{"namelen beyond attribute", "85000008000900610000", false, false},
		{"extended, too short for a name header", "8000000600ff", false, false},
		{"plain attribute", "0300000a6869000000", true, false},
		{"plain string without NUL", "0300000a686961626364", false, false},
		{"length below header size", "83000002", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto bytes = from_hex(c.hex);
		// pad the copy so the (trusted) own length may be used
		bytes.resize((bytes.size() + 3) & ~size_t{3});
		exact_copy m(bytes.data(), bytes.size());
		auto *a = static_cast<blob_attr *>(m.p);
		// blobmsg_check_attr takes the size from the attribute's own header, so it may be called
		// just when that size lies inside the copy. blobmsg_check_attr_len is told the real size
		// and is called for each row.
		if (blob_raw_len(a) <= bytes.size()) {
			EXPECT_EQ(blobmsg_check_attr(a, false), c.valid);
			EXPECT_EQ(blobmsg_check_attr(a, true), c.valid_named);
		}
		EXPECT_EQ(blobmsg_check_attr_len(a, false, bytes.size()), c.valid);
	}
}

// The child is 14 bytes long, 4 + 4 + 6. With a limit of 14 it passes, even though its two pad
// bytes are not counted; 13 cuts off the NUL, and 3 does not even cover the header.
TEST(BlobmsgCheck, AttributeLongerThanItsBufferIsInvalid)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	blobmsg_add_string(&g.b, "s", "hello");
	auto *a = static_cast<blob_attr *>(blob_data(g.b.head));
	EXPECT_TRUE(blobmsg_check_attr_len(a, true, blob_raw_len(a)));
	EXPECT_FALSE(blobmsg_check_attr_len(a, true, blob_raw_len(a) - 1));
	EXPECT_FALSE(blobmsg_check_attr_len(a, true, 3));
}

TEST(BlobmsgCheck, Arrays)
{
	struct {
		const char *name;
		const char *json;
		int type;
		// Number of members, or -1 when the attribute is no container, a member has the wrong
		// type, or the type is unknown.
		int want;
	} cases[] = {
		{"int array as INT32", R"({"a":[1,2,3]})", BLOBMSG_TYPE_INT32, 3},
		{"int array as any", R"({"a":[1,2,3]})", BLOBMSG_TYPE_UNSPEC, 3},
		{"mixed array as INT32", R"({"a":[1,"x"]})", BLOBMSG_TYPE_INT32, -1},
		{"mixed array as any", R"({"a":[1,"x"]})", BLOBMSG_TYPE_UNSPEC, 2},
		{"empty array", R"({"a":[]})", BLOBMSG_TYPE_STRING, 0},
		{"table of strings", R"({"a":{"x":"1","y":"2"}})", BLOBMSG_TYPE_STRING, 2},
		{"not a container", R"({"a":"x"})", BLOBMSG_TYPE_UNSPEC, -1},
		{"type out of range", R"({"a":[1]})", 12, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		buf_guard g;
		blob_buf_init(&g.b, 0);
		ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, c.json));
		auto *a = static_cast<blob_attr *>(blob_data(g.b.head));
		EXPECT_EQ(blobmsg_check_array(a, c.type), c.want);
		// The list check gives the same verdict as a bool. An empty array counts 0 members and is
		// valid, so the limit is >= 0 and not > 0.
		EXPECT_EQ(blobmsg_check_attr_list(a, c.type), c.want >= 0);
	}

	// a table member without a name makes the table invalid
	buf_guard g;
	blob_buf_init(&g.b, 0);
	void *t = blobmsg_open_table(&g.b, "t");
	blobmsg_add_u32(&g.b, "ok", 1);
	// The member in front of it is fine, so the expected -1 shows that one bad member fails the
	// whole table and that no partial count is returned.
	blobmsg_add_u32(&g.b, NULL, 2);
	blobmsg_close_table(&g.b, t);
	EXPECT_EQ(blobmsg_check_array(static_cast<blob_attr *>(blob_data(g.b.head)), BLOBMSG_TYPE_UNSPEC), -1);
}

// ---- iteration bounds ----

TEST(BlobmsgIterate, StopsAtAChildThatDoesNotFit)
{
	// table "t" with children a=1 and b=2; then the second child claims
	// more than is left
	auto bytes = from_hex("8200002000017400" "8500000c0001610000000001" "8500000c0001620000000002");
	struct {
		const char *name;
		// In host byte order; it is converted before it is written over the second child's header.
		uint32_t second_header;
		int want;
	} cases[] = {
		{"intact", 0x8500000c, 2},
		{"second too long", 0x85000010, 1},
		{"second zero length", 0x85000000, 1},
		{"second unpadded beyond end", 0x8500000d, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row damages a fresh copy, so the change of one row does not carry over to the next.
		auto b = bytes;
		uint32_t be = cpu_to_be32(c.second_header);
		// Offset 20 is the second child: 4 bytes of table header, 4 of name part for "t", then 12
		// for the first child.
		memcpy(&b[20], &be, 4);
		exact_copy m(b.data(), b.size());
		blob_attr *pos;
		size_t rem;
		int n = 0;
		// 12 bytes are left at the second child. A length of 16 does not fit, and 13 does not
		// either, since it is padded to 16 before it is compared. A length of 0 has to end the
		// loop, because the next step would otherwise stay on the same child for ever.
		blobmsg_for_each_attr(pos, static_cast<blob_attr *>(m.p), rem)
			n++;
		EXPECT_EQ(n, c.want);
	}
}

// Both macros set rem themselves and treat a NULL container as empty, so a caller can loop over an
// optional slot without a separate test.
TEST(BlobmsgIterate, NullAttributeIteratesNothing)
{
	blob_attr *pos, *none = nullptr;
	size_t rem;
	int n = 0;
	blobmsg_for_each_attr(pos, none, rem)
		n++;
	blob_for_each_attr(pos, none, rem)
		n++;
	EXPECT_EQ(n, 0);
}

// A length field below the header size wraps the payload length to a huge
// value, and the iteration macros would take it: a caller must check such
// an attribute (blobmsg_check_attr) before walking it.
TEST(BlobmsgIterate, LengthBelowHeaderSizeWraps)
{
	for (uint32_t raw : {0u, 1u, 3u}) {
		SCOPED_TRACE(raw);
		uint32_t word = cpu_to_be32(raw);
		exact_copy m(&word, sizeof(word));
		auto *a = static_cast<blob_attr *>(m.p);
		EXPECT_EQ(blob_raw_len(a), raw);
		// The subtraction is done in size_t: for raw = 3 it gives the largest size_t value, for
		// raw = 0 that value minus 3.
		EXPECT_EQ(blob_len(a), size_t{raw} - 4);
		// Holds just where size_t is wider than 32 bits.
		EXPECT_GT(blob_len(a), size_t{UINT32_MAX});
	}
}

// A name length beyond the attribute puts the value past its end and
// wraps the value length, unless the attribute is checked first.
TEST(BlobmsgIterate, NameLengthBeyondTheAttributeWraps)
{
	// extended INT32 "a" = 1 with its name length raised to 9
	auto bytes = from_hex("8500000c0009610000000001");
	exact_copy m(bytes.data(), bytes.size());
	auto *a = static_cast<blob_attr *>(m.p);
	EXPECT_FALSE(blobmsg_check_attr(a, false));
	// The name part would be 2 + 9 + 1 = 12 bytes, but the payload has 8, so the value address
	// lies 4 bytes past the end of the copy. The test compares the address and does not read
	// through it.
	EXPECT_EQ(static_cast<char *>(blobmsg_data(a)), static_cast<char *>(blob_data(a)) + 12);
	// 8 - 12 in size_t, a huge number that a length check against a small limit would catch but a
	// plain read loop would not.
	EXPECT_EQ(blobmsg_data_len(a), size_t{8} - 12);
}

TEST(BlobmsgIterate, HeadTableAndArrayAlike)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, R"({"a":1,"t":{"x":1,"y":2,"z":3},"l":[4,5]})"));
	blob_attr *pos, *cur;
	// The inner loop needs its own counter; sharing rem would overwrite what the outer loop still
	// has to walk.
	size_t rem, rem2;
	std::string seen;
	blobmsg_for_each_attr(pos, g.b.head, rem) {
		seen += blobmsg_name(pos);
		if (blobmsg_type(pos) != BLOBMSG_TYPE_TABLE && blobmsg_type(pos) != BLOBMSG_TYPE_ARRAY)
			continue;
		seen += '(';
		// Array members have an empty name, not a NULL one, so the first character tells them
		// apart; each is recorded as "-".
		blobmsg_for_each_attr(cur, pos, rem2)
			seen += blobmsg_name(cur)[0] ? blobmsg_name(cur) : "-";
		seen += ')';
	}
	EXPECT_EQ(seen, "at(xyz)l(--)");
}

// ---- getters ----

TEST(BlobmsgGet, ValuesAndCasts)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	// Every integer has its top bit set, so reading it as signed or as unsigned gives different
	// results and the two cast functions can be told apart.
	blobmsg_add_u8(&g.b, "i8", 0xff);
	blobmsg_add_u16(&g.b, "i16", 0xfffe);
	blobmsg_add_u32(&g.b, "i32", 0xfffffffd);
	blobmsg_add_u64(&g.b, "i64", 0xfffffffffffffffcULL);
	blobmsg_add_double(&g.b, "d", -2.5);
	blobmsg_add_string(&g.b, "s", "str");

	blob_attr *a[6];
	int n = 0;
	blob_attr *pos;
	size_t rem;
	// Relies on the members coming back in the order they were added; the numbers in a[] below
	// follow that order, with six adds for six entries.
	blobmsg_for_each_attr(pos, g.b.head, rem)
		a[n++] = pos;
	ASSERT_EQ(n, 6);

	EXPECT_EQ(blobmsg_get_u8(a[0]), 0xff);
	EXPECT_TRUE(blobmsg_get_bool(a[0]));
	EXPECT_EQ(blobmsg_get_u16(a[1]), 0xfffe);
	EXPECT_EQ(blobmsg_get_u32(a[2]), 0xfffffffdu);
	EXPECT_EQ(blobmsg_get_u64(a[3]), 0xfffffffffffffffcULL);
	EXPECT_EQ(blobmsg_get_double(a[4]), -2.5);
	EXPECT_STREQ(blobmsg_get_string(a[5]), "str");

	EXPECT_EQ(blobmsg_cast_s64(a[0]), -1);
	EXPECT_EQ(blobmsg_cast_s64(a[1]), -2);
	EXPECT_EQ(blobmsg_cast_s64(a[2]), -3);
	EXPECT_EQ(blobmsg_cast_s64(a[3]), -4);
	// The unsigned cast widens with zeros: the byte 0xff is 255 here, where the signed cast above
	// gives -1.
	EXPECT_EQ(blobmsg_cast_u64(a[0]), 0xffu);
	EXPECT_EQ(blobmsg_cast_u64(a[2]), 0xfffffffdu);
	// Neither a double nor a string is converted; both give 0. A caller that must tell this from a
	// real 0 has to look at the type first.
	EXPECT_EQ(blobmsg_cast_s64(a[4]), 0);
	EXPECT_EQ(blobmsg_cast_u64(a[5]), 0u);

	// Three characters and the NUL: the length of a string value includes its terminator.
	EXPECT_EQ(blobmsg_data_len(a[5]), 4u);
	EXPECT_EQ(blobmsg_len(a[3]), 8u);
	// These accessors accept NULL and return NULL or 0, so they can be applied to an empty parse
	// slot.
	EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
	// the buffer head is not extended: its data is its first child
	EXPECT_EQ(blobmsg_data(g.b.head), blob_data(g.b.head));
}

// ---- buffer growth ----

// Whether a growth moves the buffer is the allocator's choice; this grow
// callback always moves it, so that the nest cookies are seen to survive.
bool grow_by_moving(blob_buf *b, int minlen)
{
	// Whole steps of 256, more than minlen: 0 and 255 give 256, 256 gives 512.
	int delta = (minlen / 256 + 1) * 256;
	// The new tail is zeroed, so no uninitialised bytes can reach a message.
	void *n = calloc(1, b->buflen + delta);
	if (!n)
		return false;
	// The very first growth starts from an empty blob_buf, with no old buffer to copy.
	if (b->buf)
		memcpy(n, b->buf, b->buflen);
	free(b->buf);
	b->buf = n;
	b->buflen += delta;
	return true;
}

// 500 strings inside an array inside a table, through many growths
void check_nested_growth(bool (*grow)(blob_buf *, int))
{
	buf_guard g;
	// Must be set before blob_buf_init, which installs the default callback when it finds none and
	// then calls grow for the first block. nullptr therefore selects the default.
	g.b.grow = grow;
	ASSERT_EQ(blob_buf_init(&g.b, 0), 0);
	EXPECT_EQ(g.b.buflen, 256);

	// Both containers stay open while the buffer grows. Their cookies have to remain valid after a
	// move, so they cannot be plain addresses into the old memory.
	void *outer = blobmsg_open_table(&g.b, "outer");
	void *arr = blobmsg_open_array(&g.b, "list");
	const void *first_buf = g.b.buf;
	// Each member takes 20 bytes: 4 of header, 4 of empty name part, 11 of text and one of
	// padding. Together that is 10,000 bytes, starting from a buffer of 256.
	for (int i = 0; i < 500; i++)
		ASSERT_EQ(blobmsg_add_string(&g.b, NULL, "0123456789"), 0);
	// Checked just with a callback of our own, since the default one may well extend the block
	// where it stands.
	if (grow) {
		EXPECT_NE(g.b.buf, first_buf);
	}
	// Innermost container first: each close makes the enclosing container current again and adds
	// the finished length to it. "n" thus lands in the table and not in the array.
	blobmsg_close_array(&g.b, arr);
	blobmsg_add_u32(&g.b, "n", 500);
	blobmsg_close_table(&g.b, outer);
	EXPECT_EQ(g.b.head, g.b.buf);
	EXPECT_EQ(g.b.buflen % 256, 0);
	EXPECT_GE(static_cast<size_t>(g.b.buflen), blob_raw_len(g.b.head));

	auto *t = static_cast<blob_attr *>(blob_data(g.b.head));
	// The table is the sole child of the head, so its padded size has to make up the head's whole
	// payload.
	EXPECT_EQ(blob_pad_len(t), blob_len(g.b.head));
	const blobmsg_policy pol[] = {{"list", BLOBMSG_TYPE_ARRAY}, {"n", BLOBMSG_TYPE_INT32}};
	blob_attr *tb[2];
	ASSERT_EQ(blobmsg_parse_attr(pol, 2, tb, t), 0);
	ASSERT_NE(tb[0], nullptr);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(blobmsg_check_array(tb[0], BLOBMSG_TYPE_STRING), 500);
	EXPECT_EQ(blobmsg_get_u32(tb[1]), 500u);
}

TEST(BlobBuf, GrowsInWholeStepsOf256AndKeepsNestCookies)
{
	{
		SCOPED_TRACE("default grow");
		check_nested_growth(nullptr);
	}
	{
		SCOPED_TRACE("grow that always moves");
		check_nested_growth(grow_by_moving);
	}
}

// Fills a buffer up to the largest length the 24-bit field can express and then goes beyond it.
// The steps build on each other: the later numbers hold just if the earlier adds left exactly the
// length that is asserted.
TEST(BlobBuf, AddsAtTheLengthFieldLimit)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	std::vector<char> big(1 << 20, 'x');
	int added = 0;
	for (int i = 0; i < 20; i++) {
		if (blobmsg_add_field(&g.b, BLOBMSG_TYPE_UNSPEC, "chunk", big.data(), big.size()) < 0)
			break;
		added++;
	}
	// Each chunk takes 4 + 8 + 1,048,576 = 1,048,588 bytes, so 15 of them and the head's 4 come to
	// 15,728,824. A sixteenth would reach 16,777,412.
	EXPECT_EQ(added, 15);	// 16 MiB - 1 is the most a buffer can hold
	EXPECT_EQ(blob_raw_len(g.b.head), 15728824u);
	// The length is far larger than what big holds. That is fine here because the call has to
	// refuse it before it copies anything.
	EXPECT_EQ(blob_put(&g.b, 1, big.data(), 0x1000000), nullptr);

	// filled to the last few bytes with unnamed members (whole words, so
	// that no padding reaches past the limit; halving, each size fits at
	// most once); the last step of growth ends at 16 MiB, 8 bytes beyond
	// the longest length the head can hold
	for (size_t n = big.size(); n >= 4; n /= 2)
		for (int k = 0; k < 2; k++)
			if (blobmsg_add_field(&g.b, BLOBMSG_TYPE_UNSPEC, "", big.data(), n) < 0)
				break;
	// 2^24 - 8, so 8 more bytes bring the length to exactly 2^24. The cases below depend on that
	// distance.
	ASSERT_EQ(blob_raw_len(g.b.head), 16777208u);
	ASSERT_EQ(g.b.buflen, 16777216);

	// what is there is intact
	blob_attr *pos;
	size_t rem;
	int n = 0;
	// The check asks for a name, which the filler members lack. They are walked too but add 0, so
	// the sum counts just the 15 chunks.
	blobmsg_for_each_attr(pos, g.b.head, rem)
		n += blobmsg_check_attr(pos, true);
	EXPECT_EQ(n, 15);

	// a table whose member needs more than those 8 bytes does not open, and
	// closing the NULL of the failed open writes far before the buffer
	void *t = blobmsg_open_table(&g.b, "table");
	EXPECT_EQ(t, nullptr);
	EXPECT_DEATH(blobmsg_close_table(&g.b, t), "");

	// An empty unnamed member is exactly 8 bytes: it fits, and the head's
	// 24-bit length wraps to 0. Nothing refuses the next ones either (the
	// router's library took 5,000,000 of them): they go in from the start
	// of the buffer, over what was there, and no add ever fails.
	EXPECT_EQ(blobmsg_add_field(&g.b, BLOBMSG_TYPE_UNSPEC, "", nullptr, 0), 0);
	EXPECT_EQ(blob_raw_len(g.b.head), 0u);
	int failed = 0;
	for (int i = 0; i < 100000; i++)
		failed += blobmsg_add_field(&g.b, BLOBMSG_TYPE_UNSPEC, "", nullptr, 0) != 0;
	EXPECT_EQ(failed, 0);
	// the length counts on from 0, modulo 2^24
	EXPECT_GT(blob_raw_len(g.b.head), 0u);
	// 100,000 members of 8 bytes come to about 800,000, too few to bring the length round a second
	// time. The allocation must not have grown in the meantime.
	EXPECT_LT(blob_raw_len(g.b.head), 16777208u);
	EXPECT_EQ(g.b.buflen, 16777216);
}

// Works without buf_guard because the fields are inspected after the free. The cleared fields are
// what allow the same struct to be initialised and freed once more.
TEST(BlobBuf, FreeResets)
{
	blob_buf b = {};
	blob_buf_init(&b, 0);
	blob_buf_free(&b);
	EXPECT_EQ(b.buf, nullptr);
	EXPECT_EQ(b.head, nullptr);
	EXPECT_EQ(b.buflen, 0);
	EXPECT_EQ(blob_buf_init(&b, 0), 0);	// usable again
	blob_buf_free(&b);
}

TEST(BlobBuf, StringBufferAndPrintf)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	// Reserves room for "abc" and its NUL. The string becomes part of the message when
	// blobmsg_add_string_buffer is called, so no other member may be added in between.
	char *s = static_cast<char *>(blobmsg_alloc_string_buffer(&g.b, "s", 4));
	ASSERT_NE(s, nullptr);
	strcpy(s, "abc");
	// Growing may move the buffer, so the earlier pointer is dead after this call and s has to be
	// taken from the result. The text written so far must come along.
	s = static_cast<char *>(blobmsg_realloc_string_buffer(&g.b, 2000));
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc");
	memset(s + 3, 'y', 1000);
	// Ends the text after 3 + 1000 characters; the NUL fits easily in the 2000 bytes asked for.
	s[1003] = 0;
	// Sets the final length from the NUL found in the text, so the unused part of the 2000 bytes
	// does not enter the message.
	blobmsg_add_string_buffer(&g.b);
	// Returns the number of characters without the NUL, as printf does.
	EXPECT_EQ(blobmsg_printf(&g.b, "p", "%d-%s", 42, "x"), 4);
	blob_attr *tb[2];
	const blobmsg_policy pol[] = {{"s", BLOBMSG_TYPE_STRING}, {"p", BLOBMSG_TYPE_STRING}};
	ASSERT_EQ(blobmsg_parse(pol, 2, tb, blob_data(g.b.head), blob_len(g.b.head)), 0);
	ASSERT_NE(tb[0], nullptr);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(strlen(blobmsg_get_string(tb[0])), 1003u);
	EXPECT_STREQ(blobmsg_get_string(tb[1]), "42-x");
}

// Uses the plain blob layer, where attributes are found by numeric id and have no name part. The
// byte value shows the padding: length 5, then three zero bytes, so it occupies 8. With 8 + 8 + 8
// + 12 + 8 and the head's 4 the total is 0x30 = 48.
TEST(Blob, PlainAttributesAndBlobParse)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	blob_put_u8(&g.b, 1, 0x12);
	blob_put_u16(&g.b, 2, 0x1234);
	blob_put_u32(&g.b, 3, 0x12345678);
	blob_put_u64(&g.b, 4, 0x123456789abcdef0ULL);
	blob_put_string(&g.b, 5, "s");
	EXPECT_EQ(head_hex(g.b),
		"00000030" "01000005" "12000000" "02000006" "12340000" "03000008" "12345678"
		"0400000c" "123456789abcdef0" "05000006" "73000000");

	blob_attr *tb[6];
	// Indexed by attribute id, as is tb. Entry 0 is a placeholder, because the ids used here start
	// at 1.
	const blob_attr_info info[6] = {
		{}, {BLOB_ATTR_INT8, 0, 0, nullptr}, {BLOB_ATTR_INT16, 0, 0, nullptr},
		{BLOB_ATTR_INT64, 0, 0, nullptr}, // wrong on purpose: id 3 holds 4 bytes
		{BLOB_ATTR_INT64, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr},
	};
	// Returns the number of slots filled: ids 1, 2, 4 and 5. The attribute with id 3 fails its
	// length check and is left out without ending the parse.
	EXPECT_EQ(blob_parse(g.b.head, tb, info, 6), 4);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(blob_get_u8(tb[1]), 0x12);
	EXPECT_EQ(blob_get_u16(tb[2]), 0x1234);
	EXPECT_EQ(tb[3], nullptr);
	EXPECT_EQ(blob_get_u64(tb[4]), 0x123456789abcdef0ULL);
	EXPECT_STREQ(blob_get_string(tb[5]), "s");
	EXPECT_EQ(blob_get_int16(tb[2]), 0x1234);

	// The duplicate is a separate allocation owned by the caller, hence the free at the end.
	blob_attr *copy = blob_memdup(tb[4]);
	EXPECT_TRUE(blob_attr_equal(copy, tb[4]));
	EXPECT_FALSE(blob_attr_equal(copy, tb[2]));
	free(copy);
}

// ---- JSON details ----

TEST(BlobmsgJson, LenientInputAndNumberTyping)
{
	struct {
		const char *name;
		const char *json;
		bool ret;
		const char *compact;	// formatted result
	} cases[] = {
		{"trailing text", R"({"a":1} trailing)", true, R"({"a":1})"},
		{"trailing comma", R"({"a":1,})", true, R"({"a":1})"},
		{"leading zeros", R"({"a":007})", true, R"({"a":7})"},
		{"minus zero integer", R"({"a":-0})", true, R"({"a":0})"},
		{"NaN", R"({"a":NaN})", true, R"({"a":nan})"},
		{"exponent is double", R"({"a":2E2})", true, R"({"a":200.000000})"},
		{"NUL escape truncates", R"({"a":"x\u0000y"})", true, R"({"a":"x"})"},
		{"empty input", "", false, "{}"},
		{"string top level", R"("x")", false, "{}"},
		{"number top level", "5", false, "{}"},
		{"empty key prints bare", R"({"":1,"b":2})", true, R"({1,"b":2})"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		buf_guard g;
		blob_buf_init(&g.b, 0);
		EXPECT_EQ(blobmsg_add_json_from_string(&g.b, c.json), c.ret);
		EXPECT_EQ(compact(g.b.head), c.compact);
	}
}

// The type is chosen by how the number is written and by its range: 2147483647 still fits INT32
// and one more makes it INT64, while 1.0 stays a double although it has no fraction.
TEST(BlobmsgJson, NumberTypes)
{
	struct {
		const char *json;
		int type;
	} cases[] = {
		{R"({"v":2147483647})", BLOBMSG_TYPE_INT32},
		{R"({"v":-2147483648})", BLOBMSG_TYPE_INT32},
		{R"({"v":2147483648})", BLOBMSG_TYPE_INT64},
		{R"({"v":-2147483649})", BLOBMSG_TYPE_INT64},
		{R"({"v":1.0})", BLOBMSG_TYPE_DOUBLE},
		{R"({"v":-0.0})", BLOBMSG_TYPE_DOUBLE},
		{R"({"v":true})", BLOBMSG_TYPE_INT8},
		{R"({"v":null})", BLOBMSG_TYPE_UNSPEC},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.json);
		buf_guard g;
		blob_buf_init(&g.b, 0);
		ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, c.json));
		EXPECT_EQ(blobmsg_type(static_cast<blob_attr *>(blob_data(g.b.head))), c.type);
	}
}

// Encodes each document, prints it, encodes the text again and compares the bytes. The doubles are
// values that six decimals reproduce exactly; 1e-7 would come back as 0. The integer
// -9007199254740993 lies just beyond what a double holds exactly, so it would change if it passed
// through one.
TEST(BlobmsgJson, RoundTripsInBothFormats)
{
	const char *docs[] = {
		R"({})",
		R"({"s":"hello","n":-42,"big":-9007199254740993,"t":true,"f":false,"z":null})",
		R"({"tbl":{"a":{"b":{"c":[1,[2,[3,[]]],{}]}}},"e":[]})",
		R"({"esc":"q\" b\\ n\n t\t r\r bs\b ff\f c1\u0001 del\u007f sl/ é 😀"})",
		R"({"d":0.5,"neg":-1.25,"arr":[1.5,"x",null]})",
	};
	for (const char *doc : docs) {
		SCOPED_TRACE(doc);
		buf_guard orig;
		blob_buf_init(&orig.b, 0);
		ASSERT_TRUE(blobmsg_add_json_from_string(&orig.b, doc));
		std::string want = head_hex(orig.b);
		// -1 gives the compact form, 0 and 3 the one with tabs. They differ in white space alone,
		// so all three must lead back to the same bytes.
		for (int indent : {-1, 0, 3}) {
			SCOPED_TRACE("indent " + std::to_string(indent));
			std::string text = indented(orig.b.head, true, indent);
			buf_guard again;
			blob_buf_init(&again.b, 0);
			ASSERT_TRUE(blobmsg_add_json_from_string(&again.b, text.c_str())) << text;
			EXPECT_EQ(head_hex(again.b), want);
		}
	}
}

TEST(BlobmsgJson, FormatElementsValuesAndIndentation)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, R"({"t":{"x":[1]},"s":"v"})"));
	auto *t = static_cast<blob_attr *>(blob_data(g.b.head));
	// Steps over the padded table to the next child; this is valid because the document has a
	// second member.
	auto *s = blob_next(t);

	EXPECT_EQ(compact(t, false), R"("t":{"x":[1]})");
	EXPECT_EQ(compact(t, true), R"({"x":[1]})");
	// The payload of the table begins with its first member, so this address is the array "x"
	// itself, printed as a container.
	EXPECT_EQ(compact(static_cast<blob_attr *>(blobmsg_data(t)), true), "[1]");
	EXPECT_EQ(indented(s, false, 0), "\"s\": \"v\"");
	EXPECT_EQ(take(blobmsg_format_json_value(t)), R"({"x":[1]})");
	EXPECT_EQ(take(blobmsg_format_json_value_indent(t, 0)), "{\n\t\"x\": [\n\t\t1\n\t]\n}");
	// Starting at level 1 moves the members to two tabs and the closing bracket to one. The
	// opening bracket gets none, since the caller is taken to have placed it.
	EXPECT_EQ(indented(g.b.head, true, 1),
		"{\n\t\t\"t\": {\n\t\t\t\"x\": [\n\t\t\t\t1\n\t\t\t]\n\t\t},\n\t\t\"s\": \"v\"\n\t}");
}

// What the library reads without a check: a NULL attribute, NULL data of
// some length. On the router it crashes; the stand-in stops with a message.
TEST(BlobmsgDeathTest, NullInputDies)
{
	// The free is there for the case that the call survives: the statement then leaks nothing
	// while the test reports the missing death.
	EXPECT_DEATH(free(blobmsg_format_json(nullptr, true)), "");
	EXPECT_DEATH(free(blobmsg_format_json_value(nullptr)), "");
	EXPECT_DEATH(blobmsg_check_array(nullptr, BLOBMSG_TYPE_UNSPEC), "");
	blob_attr *tb[2];
	// The length is what makes the difference: NULL with length 0 is accepted by the same function
	// and returns 0.
	EXPECT_DEATH(blobmsg_parse_array(pol_positional, 2, tb, nullptr, 16), "");
}

// The number 1 sits inside 20 arrays and one object, so it would need 21 tabs. The output has to
// stop at 16 after the line break, and no longer run of tabs may occur anywhere.
TEST(BlobmsgJson, AtMostSixteenTabsPerBreak)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	std::string doc = "{\"a\":";
	for (int i = 0; i < 20; i++)
		doc += "[";
	doc += "1";
	for (int i = 0; i < 20; i++)
		doc += "]";
	doc += "}";
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, doc.c_str()));
	std::string out = indented(g.b.head);
	EXPECT_NE(out.find("\n" + std::string(16, '\t') + "1"), std::string::npos);
	EXPECT_EQ(out.find(std::string(17, '\t')), std::string::npos);
}

TEST(BlobmsgJson, ScalarFormats)
{
	struct {
		const char *name;
		// The rows use lambdas without captures, which convert to this plain function pointer.
		// Adding through the C API reaches values JSON input cannot give, such as an int16 or a
		// bool byte of 2.
		void (*add)(blob_buf *);
		// nullptr for the row whose text is too long to write out; its length and its ending are
		// checked instead.
		const char *compact;
	} cases[] = {
		{"int8 non-zero is true", [](blob_buf *b) { blobmsg_add_u8(b, "v", 2); }, R"({"v":true})"},
		{"int16 signed", [](blob_buf *b) { blobmsg_add_u16(b, "v", 0x8000); }, R"({"v":-32768})"},
		{"int64 min", [](blob_buf *b) { blobmsg_add_u64(b, "v", 0x8000000000000000ULL); },
		 R"({"v":-9223372036854775808})"},
		{"inf", [](blob_buf *b) { blobmsg_add_double(b, "v", INFINITY); }, R"({"v":inf})"},
		{"tiny double", [](blob_buf *b) { blobmsg_add_double(b, "v", 1e-7); }, R"({"v":0.000000})"},
		{"huge negative double", [](blob_buf *b) { blobmsg_add_double(b, "v", -1e308); }, nullptr},
		{"unspec bytes print null",
		 [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "v", "abc", 3); }, R"({"v":null})"},
		{"control and high bytes", [](blob_buf *b) { blobmsg_add_string(b, "v", "\x1f\x7f\xff/"); },
		 "{\"v\":\"\\u001f\x7f\xff/\"}"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		buf_guard g;
		blob_buf_init(&g.b, 0);
		c.add(&g.b);
		std::string out = compact(g.b.head);
		if (c.compact)
			EXPECT_EQ(out, c.compact);
		else {	// 316 characters at most: the sign, 309 digits, 6 of 7 decimals
			EXPECT_EQ(out.size(), strlen("{\"v\":-") + 309 + strlen(".00000}")) << out;
			EXPECT_TRUE(out.ends_with("6.00000}")) << out;
		}
	}
}

// The bad string is 9 bytes long, 4 + 4 + 1, so its one character is not followed by a NUL within
// its length. The formatter prints nothing for it, but the comma in front is already out, which
// leaves two commas in a row.
TEST(BlobmsgJson, InvalidMemberKeepsItsComma)
{
	// a=1, then a string without its NUL, then c=2
	auto bytes = from_hex("00000028" "8500000c0001610000000001" "8300000900017800" "61000000"
			      "8500000c0001630000000002");
	exact_copy m(bytes.data(), bytes.size());
	auto *head = static_cast<blob_attr *>(m.p);
	EXPECT_EQ(compact(head), R"({"a":1,,"c":2})");
	EXPECT_EQ(indented(head), "{\n\t\"a\": 1,\n\t,\n\t\"c\": 2\n}");
}

// The brackets follow the attribute's own type: passing the array member prints square ones, where
// the buffer head prints braces.
TEST(BlobmsgJson, ArrayAttributeAsListPrintsBrackets)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, R"({"l":["a",{"k":null}]})"));
	auto *l = static_cast<blob_attr *>(blob_data(g.b.head));
	EXPECT_EQ(compact(l), R"(["a",{"k":null}])");
	EXPECT_EQ(indented(l), "[\n\t\"a\",\n\t{\n\t\t\"k\": null\n\t}\n]");
}

TEST(BlobmsgJson, AddObjectAndElement)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, R"({"a":1})"));
	// There is no blob_buf_init between the two calls, so the members of the second object join
	// those already in the head.
	ASSERT_TRUE(blobmsg_add_json_from_string(&g.b, R"({"b":[2]})"));	// appends
	EXPECT_EQ(compact(g.b.head), R"({"a":1,"b":[2]})");
}
} // namespace
