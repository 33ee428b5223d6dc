// sources: platform/libubox/src/blob.c platform/libubox/src/blobmsg.c platform/libubox/src/blobmsg_json.c
// pkg-config: json-c
/*
 * Any bytes as JSON text: blobmsg_add_json_from_string either adds a valid
 * message or reports failure. What it builds is formatted both ways; when
 * that text parses again, formatting the result must give the same text
 * (JSON -> blobmsg -> JSON is stable after one trip), and the policy parser
 * must accept the message.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static const struct blobmsg_policy policy[] = {
	{ "a", BLOBMSG_TYPE_ARRAY },
	{ "t", BLOBMSG_TYPE_TABLE },
	{ "s", BLOBMSG_TYPE_STRING },
	{ "n", BLOBMSG_CAST_INT64 },
	{ "d", BLOBMSG_TYPE_DOUBLE },
};

static void check_same_after_reparse(const char *text, int indent)
{
	struct blob_buf b = {0};
	char *again;

	blob_buf_init(&b, 0);
	if (blobmsg_add_json_from_string(&b, text)) {
		again = blobmsg_format_json_indent(b.head, true, indent);
		if (!again || strcmp(again, text) != 0) {
			fprintf(stderr, "unstable:\n%s\n---\n%s\n", text, again ? again : "(null)");
			abort();
		}
		free(again);
	}
	blob_buf_free(&b);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_buf b = {0};
	struct blob_attr *tb[5];
	char *text, *compact, *indented;

	text = malloc(size + 1);
	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = 0;

	blob_buf_init(&b, 0);
	if (!blobmsg_add_json_from_string(&b, text)) {
		/* a rejected text adds nothing (members only fail when out
		 * of memory, which fuzz-sized inputs never are) */
		if (blob_raw_len(b.head) != sizeof(struct blob_attr))
			abort();
		goto out;
	}

	compact = blobmsg_format_json(b.head, true);
	indented = blobmsg_format_json_indent(b.head, true, 0);
	if (!compact || !indented)
		abort();

	if (blob_len(b.head) &&
	    blobmsg_parse(policy, 5, tb, blob_data(b.head), blob_len(b.head)) != 0)
		abort();

	check_same_after_reparse(compact, -1);
	check_same_after_reparse(indented, 0);

	free(compact);
	free(indented);
out:
	blob_buf_free(&b);
	free(text);
	return 0;
}
