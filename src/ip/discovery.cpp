/* The router's LAN and WAN interfaces, asked of the network manager each
 * time they are needed, with the display names the rules use. */
#include <cstdlib>
#include <cstring>

#include "ip_filter.h"
#include "reply.h"
#include "text.h"

static_assert(std::is_trivial<dev_info>::value, "calloc'd and free'd");

/* valid before start-up makes it empty again */
struct list_head dev_list = LIST_HEAD_INIT(dev_list);

/* A value read as text whatever its type, never past the attribute's data,
 * so a mistyped member cannot make us read beyond it. */
static size_t attr_text(struct blob_attr *a, const char **text)
{
	*text = static_cast<const char *>(blobmsg_data(a));
	return strnlen(*text, blobmsg_data_len(a));
}

template <size_t N>
static void copy_value(char (&dst)[N], const char *v, size_t len)
{
	/* a cut ends after a whole character */
	len = len < N ? len : text_fit(v, N - 1);
	memcpy(dst, v, len);
	dst[len] = '\0';
}

/* Keeps lanX (any length from "lan" on) and wan1 to wan5. */
static bool ifname_wanted(const char *v, size_t len)
{
	if (len >= 3 && strncmp(v, "lan", 3) == 0)
		return true;
	return len == 4 && strncmp(v, "wan", 3) == 0 && v[3] >= '1' && v[3] <= '5';
}

static int uci_int(struct uci_package *p, const char *fmt, const char *ifname)
{
	int value = 0;

	/* without the package every option reads as missing */
	if (p)
		easy_uci_get(p, &value, 0, fmt, ifname);
	return value;
}

void ip_dev_display_name(struct uci_package *p, const char *ifname, char (&out)[32])
{
	static char scratch[32];

	if (!strstr(ifname, "lan")) {
		format_text(scratch, "WAN%d", atoi(ifname + 3));
	} else if (strcmp(ifname, "lan") == 0) {
		format_text(scratch, "LAN");
	} else if (uci_int(p, "network.%s.lan_mode", ifname) == 1) {
		format_text(scratch, "VLAN%d", atoi(ifname + 3));
	} else {
		uint32_t ports = static_cast<uint32_t>(
			uci_int(p, "network.dev_%s.bindports", ifname));
		if (ports)
			format_text(scratch, "LAN%d", __builtin_ctz(ports));
		else
			format_text(scratch, "LAN");
	}
	format_text(out, "%s", scratch);
}

/* Every attribute is checked before its name or data is read: libubox
 * trusts the length fields, and a malformed one reads as a wrong type. */
void ip_filter_ifname_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct uci_package *p = easy_uci_load("network");
	struct blob_attr *top, *elem, *member;
	size_t rem_top, rem_elem, rem_member;

	if (!msg)
		goto out;
	rem_top = blob_len_checked(msg);
	__blob_for_each_attr(top, blob_data(msg), rem_top) {
		if (blobmsg_type(top) != BLOBMSG_TYPE_ARRAY || !blobmsg_check_attr(top, false)) {
			ULOG_ERR("%s: attr type %d.\n", "ip_filter_ifname_cb", blobmsg_type(top));
			goto out;
		}
		blobmsg_for_each_attr(elem, top, rem_elem) {
			/* the table and each of its (named) members */
			if (blobmsg_type(elem) != BLOBMSG_TYPE_TABLE ||
					blobmsg_check_array(elem, BLOBMSG_TYPE_UNSPEC) < 0) {
				ULOG_ERR("%s: attr type %d.\n", "ip_filter_ifname_cb",
					blobmsg_type(elem));
				break;
			}
			dev_info *d = static_cast<dev_info *>(calloc(1, sizeof(*d)));
			if (!d)
				goto out;
			bool kept = false;
			blobmsg_for_each_attr(member, elem, rem_member) {
				const char *name = blobmsg_name(member), *v;
				size_t len;

				if (strcmp(name, "interface") == 0) {
					len = attr_text(member, &v);
					kept = ifname_wanted(v, len);
					if (!kept)
						break;
					copy_value(d->ifname, v, len);
				} else if (strcmp(name, "l3_device") == 0) {
					len = attr_text(member, &v);
					copy_value(d->l3_device, v, len);
				}
			}
			if (!kept) {
				free(d);
				continue;
			}
			ip_dev_display_name(p, d->ifname, d->dev_name);
			list_add_tail(&d->list, &dev_list);
		}
	}
out:
	if (p)
		easy_uci_unload(p, 0);
}

void dev_list_free(void)
{
	dev_info *d, *tmp;

	list_for_each_entry_safe(d, tmp, &dev_list, list) {
		list_del(&d->list);
		free(d);
	}
	INIT_LIST_HEAD(&dev_list);
}

void ip_dev_discover(void)
{
	/* the callback has filled dev_list when the call returns; a failed
	 * call leaves it empty */
	ubus_call("network.interface", "dump", nullptr, ip_filter_ifname_cb, nullptr);
}

/* The display names of dev_list into the open array. An absurd dump (tens
 * of thousands of LAN interfaces) is refused whole rather than cut: a
 * shorter list would look complete to the client. */
static int dev_list_write(struct blob_buf *buf)
{
	dev_info *d;

	list_for_each_entry(d, &dev_list, list) {
		void *tbl = blobmsg_open_nested(buf, nullptr, false);
		if (!tbl || blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, "dev_name", d->dev_name,
				strlen(d->dev_name) + 1))
			return FILTER_ERR;
		blob_nest_end(buf, tbl);
		if (reply_too_big(buf))
			return FILTER_TOO_BIG;
	}
	return FILTER_OK;
}

int do_ip_filter_dev_get(struct blob_buf *buf)
{
	void *arr = blobmsg_open_nested(buf, "dev_array", true);

	ip_dev_discover();
	int ret = arr ? dev_list_write(buf) : FILTER_ERR;
	if (ret == FILTER_OK)
		blob_nest_end(buf, arr);
	dev_list_free();
	return ret;
}
