/* Shared by the core tests: a daemon started over the fake support library
 * in a private working directory, calls of the bus methods without a bus,
 * the log they write, and the lists rendered as short texts. */
#ifndef CORE_TEST_UTIL_H
#define CORE_TEST_UTIL_H

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "domain.h"
#include "domain_filter_ubus.h"
#include "fake_kestrel.h"
#include "filter.h"
#include "ip_filter.h"
#include "mac.h"
#include "loads.h"

namespace core_test {

using method_fn = int (*)(struct ubus_context *, struct ubus_object *,
	struct ubus_request_data *, const char *, struct blob_attr *);

struct call_result {
	int status;
	std::string log; /* what the method logged, file and line masked */
};

constexpr std::string_view ubus_src = "domain_filter_ubus.cpp ";

/* "domain_filter_ubus.cpp 123 missing x" -> "@ missing x": the tests check
 * the wording; the line differs per check and is tested on its own.
 * (No std::regex: g++ 12 warns inside it under the sanitizers.) */
inline std::string mask_lines(const std::string &log)
{
	std::string out;
	size_t pos = 0;
	for (;;) {
		size_t at = log.find(ubus_src, pos);
		if (at == std::string::npos)
			break;
		size_t end = at + ubus_src.size();
		size_t digits = end;
		while (digits < log.size() && isdigit((unsigned char)log[digits]))
			digits++;
		out += log.substr(pos, at - pos);
		if (digits > end && digits < log.size() && log[digits] == ' ') {
			out += "@ ";
			pos = digits + 1;
		} else {
			out += ubus_src;
			pos = end;
		}
	}
	return out + log.substr(pos);
}

/* the line number of a masked line, or -1 */
inline int logged_line(const std::string &log)
{
	if (log.compare(0, ubus_src.size(), ubus_src) != 0)
		return -1;
	return atoi(log.c_str() + ubus_src.size());
}

/* Calls a method with the JSON text as its message, as the bus would
 * deliver it; no context, so no reply can be sent. */
inline call_result call_raw(method_fn fn, const char *json)
{
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	EXPECT_TRUE(blobmsg_add_json_from_string(&b, json)) << json;
	testing::internal::CaptureStderr();
	int status = fn(nullptr, nullptr, nullptr, "test", b.head);
	std::string log = testing::internal::GetCapturedStderr();
	blob_buf_free(&b);
	return { status, log };
}

inline call_result call(method_fn fn, const char *json)
{
	call_result r = call_raw(fn, json);
	r.log = mask_lines(r.log);
	return r;
}

/* "mode=M:a,b" in list order */
inline std::string domain_state()
{
	struct blob_buf b = {};
	do_domain_filter_param_get(&b, 0, 0);
	std::string s = "mode=" + std::to_string(domain_filter_mode) + ":";
	struct blob_attr *list = nullptr, *pos;
	size_t rem;
	blobmsg_for_each_attr(pos, b.head, rem)
		if (!strcmp(blobmsg_name(pos), "dns_list"))
			list = pos;
	bool first = true;
	blobmsg_for_each_attr(pos, list, rem) {
		struct blob_attr *f;
		size_t frem;
		blobmsg_for_each_attr(f, pos, frem) {
			s += first ? "" : ",";
			s += blobmsg_get_string(f);
			first = false;
		}
	}
	blob_buf_free(&b);
	return s;
}

/* "mode=M:AA:..=name,..." in list order */
inline std::string mac_state()
{
	struct blob_buf b = {};
	do_mac_filter_param_get(&b, 0, 0);
	std::string s = "mode=" + std::to_string(mac_filter_mode) + ":";
	struct blob_attr *list = nullptr, *pos;
	size_t rem;
	blobmsg_for_each_attr(pos, b.head, rem)
		if (!strcmp(blobmsg_name(pos), "mac_list"))
			list = pos;
	bool first = true;
	blobmsg_for_each_attr(pos, list, rem) {
		std::string mac, name;
		struct blob_attr *f;
		size_t frem;
		blobmsg_for_each_attr(f, pos, frem) {
			if (!strcmp(blobmsg_name(f), "mac"))
				mac = blobmsg_get_string(f);
			else if (!strcmp(blobmsg_name(f), "name"))
				name = blobmsg_get_string(f);
		}
		s += (first ? "" : ",") + mac + "=" + name;
		first = false;
	}
	blob_buf_free(&b);
	return s;
}

/* "id/name/src_ip" per rule, in list order */
inline std::string ip_state()
{
	std::string s;
	struct ip_cfg *c;
	list_for_each_entry(c, &ip_cfg_list, list) {
		if (!s.empty())
			s += ",";
		s += std::to_string(c->id) + "/" + c->name + "/" + c->src_ip;
	}
	return s;
}

inline void cancel_timers()
{
	struct uloop_timeout *timers[] = {
		&ip_save_timeout, &ip_time_check_timeout, &ip_rule_timeout,
		&mac_ipset_timeout, &mac_save_timeout,
		&domain_ipset_timeout, &domain_save_timeout,
	};
	for (auto *t : timers)
		uloop_timeout_cancel(t);
}

/* A started daemon (empty config unless a test writes packages first) with
 * its working directory in a private temporary directory. */
class daemon_fixture : public testing::Test {
protected:
	std::string workdir;
	bool started = false;

	void SetUp() override
	{
		fake::reset();
		char tmpl[] = "/tmp/core_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		workdir = std::string(tmpl) + "/wd";
		restore_set_workdir(workdir.c_str());
		ulog_open(ULOG_STDIO, LOG_USER, NULL);
		ulog_threshold(LOG_INFO);
		/* as in a fresh process */
		domain_filter_mode = 0;
		mac_filter_mode = 0;
	}

	void start()
	{
		testing::internal::CaptureStdout(); /* the loaders' traces */
		domain_filter_init();
		testing::internal::GetCapturedStdout();
		started = true;
	}

	void TearDown() override
	{
		if (started)
			domain_filter_finalize();
		cancel_timers();
		loads_reset();
		restore_set_workdir(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(std::filesystem::path(workdir).parent_path(), ec);
	}
};

}

#endif
