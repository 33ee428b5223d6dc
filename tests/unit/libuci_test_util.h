/* What the libuci tests share: a private directory that goes away with the
 * test, and writing a config file into it. */
#ifndef LIBUCI_TEST_UTIL_H
#define LIBUCI_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace uci_test {

struct temp_dir {
	std::string path;

	temp_dir()
	{
		char tmpl[] = "/tmp/libuci_test.XXXXXX";
		if (mkdtemp(tmpl))
			path = tmpl;
	}
	~temp_dir()
	{
		std::error_code ec;
		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
};

inline void write_file(const std::string &path, const std::string &content)
{
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr) << path;
	ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
	ASSERT_EQ(fclose(f), 0);
}

} // namespace uci_test

#endif
