/* Interface discovery: which dump entries are kept, their display names and
 * the ip_filter_dev_get reply. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain_filter_ubus.h"
#include "fake_kestrel.h"
#include "ip_filter.h"
#include "raw_blob.h"

namespace {

/* kept entries as "ifname/l3_device/dev_name" */
std::vector<std::string> discover(const char *dump)
{
	// The canned dump must be set before ip_dev_discover asks the bus for it. A null dump stands
	// for a bus that gives no reply.
	fake::set_bus_reply("network.interface", "dump", dump);
	ip_dev_discover();
	std::vector<std::string> v;
	dev_info *d;
	// Discovery leaves its result in the global dev_list, so the entries are read from there and
	// joined into one string apiece, which lets a row compare order and all three fields at once.
	list_for_each_entry(d, &dev_list, list)
		v.push_back(std::string(d->ifname) + "/" + d->l3_device + "/" + d->dev_name);
	// The strings in v are copies, so the list can be emptied here. Without this the next call
	// would start with the entries of the last one.
	dev_list_free();
	return v;
}

using names = std::vector<std::string>;

// dev_list is global and outlives a test, so the fixture empties it on both sides: before, in case
// an earlier test left entries, and after, so that none are left behind.
struct IpDiscovery : testing::Test {
	void SetUp() override
	{
		fake::reset();
		dev_list_free();
		// ulog writes to stderr in this mode, which is where the tests capture it. The threshold
		// drops debug messages, so a capture can be compared as a whole.
		ulog_open(ULOG_STDIO, LOG_USER, nullptr);
		ulog_threshold(LOG_INFO);
	}

	void TearDown() override { dev_list_free(); }
};

// The display name of a LAN interface depends on these options. With lan_mode 1 it is VLAN plus
// the digits of the interface name. Otherwise it is LAN plus the lowest set bit of bindports,
// taken from the device section named dev_ plus the interface: 12 has bits 2 and 3 set, so lan3
// becomes LAN2. With no bit set it is plain LAN.
const char *const network_pkg =
	"config interface 'lan2'\n\toption lan_mode '1'\n"
	"config interface 'lan3'\n\toption lan_mode '0'\n"
	"config device 'dev_lan3'\n\toption bindports '12'\n"
	"config interface 'lanx'\n\toption lan_mode '1'\n"
	"config device 'dev_lan6'\n\toption bindports '-2147483648'\n"
	"config device 'dev_lan7'\n\toption bindports '1'\n"
	"config interface 'lan8'\n\toption lan_mode '2'\n"
	"config device 'dev_lan8'\n\toption bindports '0'\n";

TEST_F(IpDiscovery, KeepsLanAndWanInterfacesWithTheirDisplayNames)
{
	// The package is written once for the whole table, since discover replaces just the bus reply
	// between rows.
	fake::write_package("network", network_pkg);
	// Of the WAN names, wan1 to wan5 style entries are kept, while wan, wan0, wan6 and wan12 are
	// dropped. An interface without l3_device is kept with an empty device, as lan4 shows. Names
	// and devices are cut to 31 characters.
	const struct {
		const char *name;
		const char *dump;
		names want;
	} rows[] = {
		{ "the usual set, in dump order",
		  R"({"interface":[
			{"interface":"lan","l3_device":"br-lan"},
			{"interface":"lan2","l3_device":"br-lan2"},
			{"interface":"lan3","l3_device":"br-lan3"},
			{"interface":"lan4"},
			{"interface":"wan1","l3_device":"eth0.2"},
			{"interface":"wan","l3_device":"eth0"},
			{"interface":"wan6","l3_device":"eth0"},
			{"interface":"wan0","l3_device":"eth0"},
			{"interface":"wan12","l3_device":"eth0"},
			{"interface":"loopback","l3_device":"lo"},
			{"interface":"wan5","l3_device":"ppp0"}]})",
		  { "lan/br-lan/LAN", "lan2/br-lan2/VLAN2", "lan3/br-lan3/LAN2", "lan4//LAN",
		    "wan1/eth0.2/WAN1", "wan5/ppp0/WAN5" } },
		{ "lan_mode 1 without digits", R"({"interface":[{"interface":"lanx"}]})",
		  { "lanx//VLAN0" } },
		{ "bindports bit 31 and bit 0",
		  R"({"interface":[{"interface":"lan6"},{"interface":"lan7"}]})",
		  { "lan6//LAN31", "lan7//LAN0" } },
		{ "lan_mode other than 1 and no port bits", R"({"interface":[{"interface":"lan8"}]})",
		  { "lan8//LAN" } },
		{ "l3_device before a rejected interface leaves nothing",
		  R"({"interface":[{"l3_device":"eth0","interface":"wan"},
			{"l3_device":"br-lan","interface":"lan"}]})",
		  { "lan/br-lan/LAN" } },
		{ "a table without interface leaves nothing",
		  R"({"interface":[{"l3_device":"eth0"},{"up":true}]})", {} },
		{ "long values are cut",
		  R"({"interface":[{"interface":"lan_with_a_name_longer_than_thirty_two",
			"l3_device":"device_with_a_name_longer_than_thirty_two"}]})",
		  { "lan_with_a_name_longer_than_thi/device_with_a_name_longer_than_/LAN" } },
		{ "an element that is not a table skips the rest of its array",
		  R"({"interface":[{"interface":"lan"},"x",{"interface":"wan1"}],
			"more":[{"interface":"wan2"}]})",
		  { "lan//LAN", "wan2//WAN2" } },
		{ "empty dump", R"({"interface":[]})", {} },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.want, discover(r.dump));
	}
}

TEST_F(IpDiscovery, WithoutTheNetworkPackageNamesAreAsForMissingOptions)
{
	// Without the package lan2 loses its VLAN name and falls back to LAN. WAN3 is unchanged
	// because its number comes from the interface name and not from the configuration.
	EXPECT_EQ((names{ "lan//LAN", "lan2//LAN", "wan3//WAN3" }),
		discover(R"({"interface":[{"interface":"lan"},{"interface":"lan2"},
			{"interface":"wan3"}]})"));
}

TEST_F(IpDiscovery, TopLevelMemberNotAnArrayEndsTheWalk)
{
	testing::internal::CaptureStderr();
	// The string member comes first, so the walk stops before it reaches the interface array and
	// lan is not kept. This is stricter than a bad element inside an array, which ends that array
	// alone.
	EXPECT_EQ(names{}, discover(R"({"first":"x","interface":[{"interface":"lan"}]})"));
	std::string err = testing::internal::GetCapturedStderr();
	// Type 3 is the blobmsg number for a string, the type of the member "first".
	EXPECT_NE(std::string::npos, err.find("ip_filter_ifname_cb: attr type 3.")) << err;
}

TEST_F(IpDiscovery, NoReplyGivesNoEntries)
{
	fake::set_bus_reply("network.interface", "dump", nullptr);
	ip_dev_discover();
	EXPECT_TRUE(list_empty(&dev_list));
	// The callback is also called directly with a null message, which must be taken as an empty
	// reply.
	ip_filter_ifname_cb(nullptr, 0, nullptr);
	EXPECT_TRUE(list_empty(&dev_list));
}

std::vector<std::string> dev_get_reply()
{
	// The buffer has to start zeroed, because blob_buf_init reads its grow hook and data pointer.
	// Being static gives that, and blob_buf_free leaves it fit for the next call.
	static blob_buf buf;
	blob_buf_init(&buf, 0);
	EXPECT_EQ(0, do_ip_filter_dev_get(&buf));
	std::vector<std::string> v;
	blob_attr *arr, *tbl, *m;
	size_t rem, rem_tbl, rem_m;
	// The reply nests three levels: the named array, one unnamed table per interface and the
	// members of that table. Members are collected flat, so an unexpected extra member would show
	// up in the comparison.
	blobmsg_for_each_attr(arr, buf.head, rem) {
		EXPECT_STREQ("dev_array", blobmsg_name(arr));
		EXPECT_EQ(BLOBMSG_TYPE_ARRAY, blobmsg_type(arr));
		blobmsg_for_each_attr(tbl, arr, rem_tbl) {
			EXPECT_EQ(BLOBMSG_TYPE_TABLE, blobmsg_type(tbl));
			blobmsg_for_each_attr(m, tbl, rem_m)
				v.push_back(std::string(blobmsg_name(m)) + "=" + blobmsg_get_string(m));
		}
	}
	blob_buf_free(&buf);
	return v;
}

TEST_F(IpDiscovery, DevGetListsEveryKeptInterfaceOnce)
{
	fake::write_package("network", network_pkg);
	fake::set_bus_reply("network.interface", "dump", R"({"interface":[
		{"interface":"lan","l3_device":"br-lan"},{"interface":"lan4"},
		{"interface":"wan"},{"interface":"wan2","l3_device":"eth1"}]})");
	// lan and lan4 have no section in the package, so both are called LAN. Equal display names are
	// not merged, and wan is dropped as in discovery.
	EXPECT_EQ((names{ "dev_name=LAN", "dev_name=LAN", "dev_name=WAN2" }), dev_get_reply());
	// One reply costs one dump call, however many interfaces it lists, and the next line shows
	// that the entries are gone once the reply is built.
	EXPECT_EQ(std::vector<std::string>{ "network.interface dump" }, fake::bus_calls);
	EXPECT_TRUE(list_empty(&dev_list));

	// A missing dump is not an error for the caller: dev_get_reply still expects status 0, with no
	// names.
	fake::set_bus_reply("network.interface", "dump", nullptr);
	EXPECT_EQ(names{}, dev_get_reply());
}

}

namespace {

using namespace raw_blob;

// Elements of a blobmsg array carry no name of their own, hence the empty one.
std::string table(const std::string &members)
{
	return battr(BLOBMSG_TYPE_TABLE, "", members);
}

std::string iface(const char *name)
{
	return table(bstring("interface", name));
}

/* Members whose own header lies: libubox trusts it, so each is refused
 * like a member of the wrong type before its name or value is read. */
TEST_F(IpDiscovery, MalformedDumpMembers)
{
	// A header word holds the type in its high byte and the length in the low 24 bits. This one
	// announces a table of 8 bytes, but the name length that follows is 0xffff and runs far beyond
	// them.
	const std::string bad_name = words({ 0x82000008, 0xffff0000 });
	// The announced length of 2 does not even cover the 4 byte header.
	const std::string short_len = words({ 0x82000002, 0 });
	const struct {
		const char *name;
		std::string body;
		names want;
		const char *log;
	} rows[] = {
		{ "top member with a name past the end", words({ 0x81000008, 0xffff0000 }) +
			battr(BLOBMSG_TYPE_ARRAY, "interface", iface("lan")),
		  {}, "ip_filter_ifname_cb: attr type 1.\n" },
		{ "top member shorter than its header", words({ 0x81000002 }) +
			battr(BLOBMSG_TYPE_ARRAY, "interface", iface("lan")),
		  {}, "ip_filter_ifname_cb: attr type 1.\n" },
		{ "element with a name past the end skips the rest of its array",
		  battr(BLOBMSG_TYPE_ARRAY, "interface", iface("lan") + bad_name + iface("wan1")) +
			battr(BLOBMSG_TYPE_ARRAY, "more", iface("wan2")),
		  { "lan//LAN", "wan2//WAN2" }, "ip_filter_ifname_cb: attr type 2.\n" },
		{ "element shorter than its header",
		  battr(BLOBMSG_TYPE_ARRAY, "interface", iface("lan") + short_len),
		  { "lan//LAN" }, "ip_filter_ifname_cb: attr type 2.\n" },
		{ "member with a name past the end drops its table",
		  battr(BLOBMSG_TYPE_ARRAY, "interface", iface("lan2") +
			table(bstring("interface", "lan") + words({ 0x83000008, 0xffff0000 }))),
		  { "lan2//LAN" }, "ip_filter_ifname_cb: attr type 2.\n" },
		{ "member value without its NUL",
		  battr(BLOBMSG_TYPE_ARRAY, "interface",
			table(words({ 0x8300000c, 0x00016100, 0x6c616e31 }))),
		  {}, "ip_filter_ifname_cb: attr type 2.\n" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// These bodies cannot be written as JSON, so they are built as raw words and handed to the
		// callback without going through the fake bus.
		message m(r.body);
		testing::internal::CaptureStderr();
		ip_filter_ifname_cb(nullptr, 0, m.attr());
		// The whole capture is compared, so a refused member must log exactly one line, with the
		// type of the member refused.
		EXPECT_EQ(r.log, testing::internal::GetCapturedStderr());
		names got;
		dev_info *d;
		list_for_each_entry(d, &dev_list, list)
			got.push_back(std::string(d->ifname) + "/" + d->l3_device + "/" + d->dev_name);
		dev_list_free();
		EXPECT_EQ(r.want, got);
	}
}

TEST_F(IpDiscovery, ReplyShorterThanItsHeaderGivesNoEntries)
{
	// The body is a well formed lan interface that would be kept, so the empty list comes from the
	// short length alone.
	message m(battr(BLOBMSG_TYPE_ARRAY, "interface", iface("lan")), 2);
	ip_filter_ifname_cb(nullptr, 0, m.attr());
	EXPECT_TRUE(list_empty(&dev_list));
}

/* 37500 LAN interfaces take more than a bus message as display names (28
 * bytes each): the reply is refused whole, not cut, and the daemon says why. */
TEST_F(IpDiscovery, DevGetOfAnAbsurdDumpIsRefused)
{
	std::string dump = R"({"interface":[)";
	// At 28 bytes each the entries need 1050000 bytes, just above the limit of 1048552, which
	// 37448 of them would still fit.
	for (int i = 0; i < 37500; i++)
		dump += std::string(i ? "," : "") + R"({"interface":"lan"})";
	fake::set_bus_reply("network.interface", "dump", (dump + "]}").c_str());
	g_buf.grow = doubling_grow;
	testing::internal::CaptureStderr();
	// Context and request are null, so the refusal has to be decided before any reply is sent.
	EXPECT_EQ(UBUS_STATUS_NOT_SUPPORTED, ip_filter_dev_get(nullptr, nullptr, nullptr,
		"ip_filter_dev_get", nullptr));
	EXPECT_EQ("ip_filter_dev_get: the interfaces would exceed 1048552 bytes in one reply\n",
		testing::internal::GetCapturedStderr());
	EXPECT_TRUE(list_empty(&dev_list));
	domain_filter_ubus_clean();
	// g_buf is shared with other tests. With a null hook, blob_buf_init goes back to the default
	// of libubox.
	g_buf.grow = nullptr;
}

}
