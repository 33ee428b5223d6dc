/* Helpers shared by the domain, MAC and restore tests: a private temp
 * directory, the lists in order, and the "get" replies decoded. */
#ifndef LISTS_UTIL_H
#define LISTS_UTIL_H

#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "domain.h"
#include "mac.h"

namespace lists_test {

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

/* a fresh directory, removed with what it holds */
struct temp_dir {
	std::string path;
	temp_dir()
	{
		const char *base = getenv("TMPDIR");
		std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lists_test.XXXXXX";
		if (mkdtemp(tmpl.data()))
			path = tmpl;
		else
			ADD_FAILURE() << "mkdtemp " << tmpl;
	}
	~temp_dir()
	{
		if (!path.empty())
			nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	}
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
};

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

inline std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

/* the domain names from head to tail (records begin with their links) */
inline std::vector<std::string> domain_names()
{
	std::vector<std::string> names;
	for (list_head *p = domain_cfg_list.next; p != &domain_cfg_list; p = p->next)
		names.push_back(domain_cfg_dns(reinterpret_cast<domain_cfg *>(p)));
	return names;
}

struct mac_row {
	std::string mac, name;
	bool operator==(const mac_row &o) const { return mac == o.mac && name == o.name; }
};

inline std::ostream &operator<<(std::ostream &out, const mac_row &r)
{
	return out << "{" << r.mac << ", " << r.name << "}";
}

/* "mode" and the rows of a "get" reply */
struct reply {
	bool has_mode = false;
	int mode = 0;
	std::vector<std::string> dns;
	std::vector<mac_row> macs;
};

inline reply decode_reply(struct blob_buf *buf, const char *array_name)
{
	enum { R_MODE, R_LIST, __R_MAX };
	const struct blobmsg_policy policy[] = {
		{ "mode", BLOBMSG_TYPE_INT32 },
		{ array_name, BLOBMSG_TYPE_ARRAY },
	};
	struct blob_attr *tb[__R_MAX];
	reply r;
	blobmsg_parse(policy, __R_MAX, tb, blob_data(buf->head), blob_len(buf->head));
	if (tb[R_MODE]) {
		r.has_mode = true;
		r.mode = (int)blobmsg_get_u32(tb[R_MODE]);
	}
	EXPECT_TRUE(tb[R_LIST]) << "no array " << array_name;
	if (!tb[R_LIST])
		return r;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, tb[R_LIST], rem) {
		enum { E_DNS, E_MAC, E_NAME, __E_MAX };
		const struct blobmsg_policy entry[] = {
			{ "dns", BLOBMSG_TYPE_STRING },
			{ "mac", BLOBMSG_TYPE_STRING },
			{ "name", BLOBMSG_TYPE_STRING },
		};
		struct blob_attr *eb[__E_MAX];
		EXPECT_EQ(BLOBMSG_TYPE_TABLE, blobmsg_type(cur));
		blobmsg_parse(entry, __E_MAX, eb, blobmsg_data(cur), blobmsg_data_len(cur));
		if (eb[E_DNS])
			r.dns.push_back(blobmsg_get_string(eb[E_DNS]));
		if (eb[E_MAC] && eb[E_NAME])
			r.macs.push_back({ blobmsg_get_string(eb[E_MAC]), blobmsg_get_string(eb[E_NAME]) });
	}
	return r;
}

/* trace lines "name LINE [NN] text" with LINE replaced by N (no
 * std::regex: g++ 12 warns inside it under the sanitizers) */
inline std::vector<std::string> trace_lines(const std::string &out)
{
	std::vector<std::string> lines;
	for (std::string l : split_lines(out)) {
		size_t sp = l.find(' ');
		size_t end = sp == std::string::npos ? sp : l.find_first_not_of("0123456789", sp + 1);
		if (end != std::string::npos && end > sp + 1 && l[end] == ' ')
			l.replace(sp + 1, end - sp - 1, "N");
		lines.push_back(l);
	}
	return lines;
}

/* the text between the first `before` and the next `after`, or "" */
inline std::string between(const std::string &s, const std::string &before, const std::string &after)
{
	size_t b = s.find(before);
	if (b == std::string::npos)
		return "";
	b += before.size();
	size_t e = s.find(after, b);
	return e == std::string::npos ? "" : s.substr(b, e - b);
}

/* paths of the files in dir whose names end with suffix */
inline std::vector<std::string> files_with(const std::string &dir, const std::string &suffix)
{
	std::vector<std::string> out;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (struct dirent *ent = readdir(d)) {
		std::string name = ent->d_name;
		if (name.size() >= suffix.size() &&
				name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
			out.push_back(dir + "/" + name);
	}
	closedir(d);
	return out;
}

}

#endif
