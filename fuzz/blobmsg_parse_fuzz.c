// sources: platform/libubox/src/blob.c platform/libubox/src/blobmsg.c platform/libubox/src/blobmsg_json.c
// pkg-config: json-c
/*
 * Any bytes as the children area of a table (what a bus handler gets):
 * blobmsg_parse with a policy of every type must stay inside the data, and
 * whatever it hands out must be safe to read, walk and format. The same
 * bytes also go through blobmsg_parse_array and, when they look like a
 * complete head attribute, through the formatter and blob_parse.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static const struct blobmsg_policy policy[] = {
	{ "u", BLOBMSG_TYPE_UNSPEC },
	{ "a", BLOBMSG_TYPE_ARRAY },
	{ "t", BLOBMSG_TYPE_TABLE },
	{ "s", BLOBMSG_TYPE_STRING },
	{ "i64", BLOBMSG_TYPE_INT64 },
	{ "i32", BLOBMSG_TYPE_INT32 },
	{ "i16", BLOBMSG_TYPE_INT16 },
	{ "b", BLOBMSG_TYPE_BOOL },
	{ "d", BLOBMSG_TYPE_DOUBLE },
	{ "c", BLOBMSG_CAST_INT64 },
	{ NULL, BLOBMSG_TYPE_STRING },
	{ "", BLOBMSG_TYPE_UNSPEC },
};

#define N_POLICY ((int) (sizeof(policy) / sizeof(policy[0])))

static volatile uint64_t sink;

static void format_all(struct blob_attr *attr)
{
	char *s;

	s = blobmsg_format_json(attr, false);
	free(s);
	s = blobmsg_format_json(attr, true);
	free(s);
	s = blobmsg_format_json_indent(attr, true, 0);
	free(s);
	s = blobmsg_format_json_value_indent(attr, 3);
	free(s);
}

/* read a checked attribute the way daemon code would */
static void read_value(struct blob_attr *attr, int depth)
{
	struct blob_attr *cur;
	struct blob_attr *tb[N_POLICY];
	size_t rem;

	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_STRING:
		sink += strlen(blobmsg_get_string(attr));
		break;
	case BLOBMSG_TYPE_INT64:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT8:
		sink += blobmsg_cast_u64(attr) + (uint64_t) blobmsg_cast_s64(attr);
		break;
	case BLOBMSG_TYPE_DOUBLE:
		sink += (uint64_t) (blobmsg_get_double(attr) != 0.0);
		break;
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		sink += (uint64_t) blobmsg_check_array(attr, BLOBMSG_TYPE_UNSPEC);
		sink += (uint64_t) blobmsg_check_array(attr, BLOBMSG_TYPE_STRING);
		if (depth > 64)
			break;
		blobmsg_parse_attr(policy, N_POLICY, tb, attr);
		blobmsg_for_each_attr(cur, attr, rem) {
			if (!blobmsg_check_attr(cur, false))
				continue;
			/* only a checked, extended attribute has a name */
			if (blob_is_extended(cur))
				sink += strlen(blobmsg_name(cur));
			read_value(cur, depth + 1);
		}
		break;
	default:
		sink += blobmsg_data_len(attr);
		break;
	}
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_attr *tb[N_POLICY];
	void *buf;
	int i;

	buf = malloc(size ? size : 1);
	if (!buf)
		return 0;
	if (size)
		memcpy(buf, data, size);

	if (blobmsg_parse(policy, N_POLICY, tb, size ? buf : NULL, size) == 0) {
		for (i = 0; i < N_POLICY; i++) {
			if (!tb[i])
				continue;
			read_value(tb[i], 0);
			format_all(tb[i]);
		}
	}

	if (blobmsg_parse_array(policy, N_POLICY, tb, size ? buf : NULL, size) == 0) {
		for (i = 0; i < N_POLICY; i++) {
			if (tb[i])
				format_all(tb[i]);
		}
	}

	/* the bytes as a whole message: head attribute first */
	if (size >= sizeof(struct blob_attr)) {
		struct blob_attr *head = buf;
		struct blob_attr *ptb[8];

		/* the formatter, like the router's, trusts the head's own name
		 * header when it prints its children: check it first */
		if (blob_raw_len(head) >= sizeof(struct blob_attr) && blob_raw_len(head) <= size &&
		    blobmsg_check_attr(head, false)) {
			format_all(head);
			blob_parse(head, ptb, NULL, 8);
			sink += (uint64_t) blobmsg_check_array(head, BLOBMSG_TYPE_UNSPEC);
		}
	}

	free(buf);
	return 0;
}
