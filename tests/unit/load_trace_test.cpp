/* The loaders' trace lines gathered in blocks: the same bytes as printf's
 * "%s %d [%02d] %s\n", in order, whatever the block boundaries. */
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "load_trace.h"

namespace {

std::string printf_line(const char *func, int line, int n, const std::string &text)
{
	int len = snprintf(nullptr, 0, "%s %d [%02d] %s\n", func, line, n, text.c_str());
	std::string out(len + 1, '\0');
	snprintf(out.data(), out.size(), "%s %d [%02d] %s\n", func, line, n, text.c_str());
	out.resize(len);
	return out;
}

/* the trace record is 64 KiB: not on the test's stack */
std::unique_ptr<load_trace> new_trace()
{
	auto t = std::make_unique<load_trace>();
	t->len = 0;
	return t;
}

TEST(LoadTrace, EntryIsPrintfsLine)
{
	struct {
		const char *what;
		int line, n;
		std::string text;
	} cases[] = {
		{ "first entry padded", 226, 1, "host1.example.com" },
		{ "nine", 7, 9, "a" },
		{ "two digits unpadded", 7, 10, "b" },
		{ "three digits", 12345, 100, "c" },
		{ "full list", 1, 65536, "02:00:00:00:FF:FF" },
		{ "zero", 3, 0, "z" },
		{ "negative", 3, -7, "neg" },
		{ "empty text", 40, 2, "" },
		{ "blank, tab, line break kept", 40, 3, "a b\tc\nd" },
		{ "long name", 40, 4, std::string(255, 'q') },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto t = new_trace();
		testing::internal::CaptureStdout();
		load_trace_entry(*t, "domain_filter_param_load", c.line, c.n, c.text);
		load_trace_flush(*t);
		EXPECT_EQ(printf_line("domain_filter_param_load", c.line, c.n, c.text),
			testing::internal::GetCapturedStdout());
	}
}

TEST(LoadTrace, HeldUntilTheBlockFillsOrTheFlush)
{
	auto t = new_trace();
	testing::internal::CaptureStdout();
	load_trace_entry(*t, "mac_filter_param_load", 9, 1, "x");
	EXPECT_EQ("", testing::internal::GetCapturedStdout());
	EXPECT_GT(t->len, 0u);
}

/* many blocks' worth, a line much longer than a block in the middle, and
 * a line printed before the loader started: all in order, nothing split */
TEST(LoadTrace, BlocksKeepEveryLineWholeAndInOrder)
{
	auto t = new_trace();
	std::string want = "printed before\n";
	testing::internal::CaptureStdout();
	printf("printed before\n");
	for (int n = 1; n <= 20000; n++) {
		std::string text = n == 7000 ? std::string(70000, 'L') : "host" + std::to_string(n) + ".example.com";
		load_trace_entry(*t, "domain_filter_param_load", 233, n, text);
		want += printf_line("domain_filter_param_load", 233, n, text);
	}
	load_trace_flush(*t);
	std::string got = testing::internal::GetCapturedStdout();
	ASSERT_EQ(want.size(), got.size());
	EXPECT_TRUE(want == got);
	EXPECT_EQ(0u, t->len);
}

}
