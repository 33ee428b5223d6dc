/* MAC address text and bounded copying of the support library. */
#include <cstring>
#include <gtest/gtest.h>

#include "kestrel.h"

namespace {

// These tests fix the contract of the MAC text conversions and of the bounded string copy. Parsing
// takes six two-digit hex groups with one kind of separator throughout, and formatting yields
// upper case with colons, which the parser must read back to the same bytes. Buffers are filled
// with known values beforehand, so that a write where none is allowed shows up.
TEST(Str2Mac, AcceptsBothSeparatorsAndCases)
{
	static const struct { const char *name, *text; uint8_t want[6]; } rows[] = {
		{ "colon upper", "AA:BB:CC:DD:EE:FF", { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff } },
		{ "colon lower", "0a:1b:2c:3d:4e:5f", { 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f } },
		{ "dash mixed case", "00-Ab-cD-90-fF-01", { 0x00, 0xab, 0xcd, 0x90, 0xff, 0x01 } },
		{ "all zero", "00:00:00:00:00:00", { 0, 0, 0, 0, 0, 0 } },
		{ "broadcast", "ff-ff-ff-ff-ff-ff", { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		uint8_t mac[6] = { 1, 2, 3, 4, 5, 6 };
		ASSERT_EQ(0, str2mac(r.text, mac));
		EXPECT_EQ(0, memcmp(r.want, mac, 6));
	}
}

TEST(Str2Mac, RefusesAnythingElseAndLeavesTheBufferAlone)
{
	// Many of these texts are 17 characters long like a valid address, for instance
	// "A:BB:CC:DD:EE:FF0", so a length check alone would not refuse them. The sign and "0x" rows
	// are forms that strtoul would accept as a number.
	static const struct { const char *name, *text; } rows[] = {
		{ "null", nullptr },
		{ "empty", "" },
		{ "five groups", "AA:BB:CC:DD:EE" },
		{ "seven groups", "AA:BB:CC:DD:EE:FF:00" },
		{ "one-digit group", "A:BB:CC:DD:EE:FF0" },
		{ "one-digit groups", "A:B:C:D:E:F" },
		{ "three-digit group", "AAA:BB:CC:DD:EE:F" },
		{ "mixed separators", "AA:BB-CC:DD:EE:FF" },
		{ "mixed separators at the end", "AA-BB-CC-DD-EE:FF" },
		{ "dot separator", "AA.BB.CC.DD.EE.FF" },
		{ "space separator", "AA BB CC DD EE FF" },
		{ "no separators", "AABBCCDDEEFF" },
		{ "cisco dots", "AABB.CCDD.EEFF" },
		{ "trailing newline", "AA:BB:CC:DD:EE:FF\n" },
		{ "trailing separator", "AA:BB:CC:DD:EE:FF:" },
		{ "leading space", " AA:BB:CC:DD:EE:FF" },
		{ "trailing text", "AA:BB:CC:DD:EE:FFx" },
		{ "non-hex letter", "AA:BB:CC:DD:EE:FG" },
		{ "non-hex in first group", "zA:BB:CC:DD:EE:FF" },
		{ "sign in group", "+A:BB:CC:DD:EE:FF" },
		{ "hex prefix", "0x:BB:CC:DD:EE:FF" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		uint8_t mac[6] = { 1, 2, 3, 4, 5, 6 };
		static const uint8_t untouched[6] = { 1, 2, 3, 4, 5, 6 };
		// Some rows fail only at their last characters, after five good groups; even then no byte
		// of mac may have changed.
		EXPECT_EQ(-1, str2mac(r.text, mac));
		EXPECT_EQ(0, memcmp(untouched, mac, 6));
	}
}

TEST(Mac2StrFmt, UpperCaseColonTextThatReadsBack)
{
	static const uint8_t macs[][6] = {
		{ 0, 0, 0, 0, 0, 0 },
		{ 0x0a, 0xb0, 0x1c, 0xd2, 0x3e, 0xf4 },
		{ 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe },
	};
	static const char *want[] = {
		"00:00:00:00:00:00", "0A:B0:1C:D2:3E:F4", "FF:FF:FF:FF:FF:FE",
	};
	for (size_t i = 0; i < 3; i++) {
		SCOPED_TRACE(want[i]);
		// Six groups of two digits and five colons make 17 characters, plus one for the
		// terminator.
		char buf[18];
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(buf, mac2str_fmt(buf, macs[i]));
		EXPECT_STREQ(want[i], buf);
		uint8_t back[6];
		ASSERT_EQ(0, str2mac(buf, back));
		EXPECT_EQ(0, memcmp(macs[i], back, 6));
	}
}

TEST(Mac2StrFmt, NullBufferUsesAStaticOneUntilTheNextCall)
{
	static const uint8_t a[6] = { 1, 2, 3, 4, 5, 6 }, b[6] = { 6, 5, 4, 3, 2, 1 };
	char *first = mac2str_fmt(nullptr, a);
	EXPECT_STREQ("01:02:03:04:05:06", first);
	char *second = mac2str_fmt(nullptr, b);
	// The shared buffer means the first result is overwritten by the second call, so a caller that
	// needs both must copy or pass its own buffer.
	EXPECT_EQ(first, second);
	EXPECT_STREQ("06:05:04:03:02:01", second);
}

TEST(StrcpySize, CopiesAtMostSizeLessOneAndTerminates)
{
	static const struct { const char *name, *src; size_t size; const char *want; } rows[] = {
		{ "fits", "abc", 8, "abc" },
		{ "exact fit", "1234567", 8, "1234567" },
		{ "one too long", "12345678", 8, "1234567" },
		{ "much too long", "123456789abcdef", 4, "123" },
		{ "size one", "abc", 1, "" },
		{ "empty source", "", 8, "" },
		{ "null source", nullptr, 8, "" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		char buf[16];
		// The fill makes stray writes visible: with size 4, "123" and its terminator use bytes 0
		// to 3, and bytes 4 to 15 must still be '#'.
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(buf, strcpy_size(buf, r.src, r.size));
		EXPECT_STREQ(r.want, buf);
		/* nothing written past the given size */
		for (size_t i = r.size; i < sizeof(buf); i++)
			EXPECT_EQ('#', buf[i]) << "byte " << i;
	}
}

TEST(StrcpySize, SizeZeroCopiesNothing)
{
	char buf[4] = { 'x', 'y', 'z', '\0' };
	// With size 0 there is no room even for a terminator, so the buffer keeps its old text.
	EXPECT_EQ(buf, strcpy_size(buf, "abc", 0));
	EXPECT_STREQ("xyz", buf);
}

}
