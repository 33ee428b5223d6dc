/* ubus: command-line client (list and call) */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubus.h>
#include <libubox/blobmsg_json.h>

/* Parses the options into static variables, connects to ubus and runs the one command named on the
   command line through the commands table. Command handlers get the arguments after the name and
   send requests through libubus, which passes the answers to the receive_* callbacks for printing.
   A positive result makes main() print an error, and -2 makes it print the usage text. The
   connection and the shared message buffer are released after the handler returns. */
static const char *progname;
static const char *ubus_socket;
/* In seconds; ubus_cli_call() converts it to milliseconds. */
static int timeout = 30;
static bool simple_output;
static int verbose;
/* Holds the arguments of a call; it must stay intact until ubus_invoke() has taken b.head. */
static struct blob_buf b;

static int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		" -m <type>:\t\t(for monitor): include a specific message type\n"
		"\t\t\t(can be used more than once)\n"
		" -M <r|t>\t\t(for monitor): only capture received or transmitted traffic\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		" - subscribe <path> [<path>...]\t\tSubscribe to object(s) notifications\n"
		" - listen [<path>...]\t\t\tListen for events\n"
		" - send <type> [<message>]\t\tSend an event\n"
		" - wait_for <object> [<object>...]\tWait for multiple objects to appear on ubus\n"
		" - monitor\t\t\t\tMonitor ubus traffic\n"
		"\n", prog);
	return 1;
}

/* JSON string body, escaped as blobmsg_format_json does */
static void print_json_string(const char *s)
{
	putchar('"');
	for (; *s; s++) {
		/* Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test
		   below 0x20. As unsigned it is 195 and is printed unchanged. */
		unsigned char c = (unsigned char) *s;

		switch (c) {
		case '"': fputs("\\\"", stdout); break;
		case '\\': fputs("\\\\", stdout); break;
		case '\b': fputs("\\b", stdout); break;
		case '\n': fputs("\\n", stdout); break;
		case '\t': fputs("\\t", stdout); break;
		case '\r': fputs("\\r", stdout); break;
		default:
			if (c < 0x20)
				printf("\\u%04x", c);
			else
				putchar(c);
		}
	}
	putchar('"');
}

static const char *signature_type_name(struct blob_attr *attr)
{
	/* A signature stores each argument's type as an INT32 whose value is a BLOBMSG_TYPE_* number,
	   so the value is decoded here, not the attribute's own type. */
	if (blobmsg_type(attr) != BLOBMSG_TYPE_INT32)
		return "(unknown)";

	switch (blobmsg_get_u32(attr)) {
	case BLOBMSG_TYPE_STRING:
		return "String";
	case BLOBMSG_TYPE_INT32:
		return "Integer";
	case BLOBMSG_TYPE_BOOL:
		return "Boolean";
	case BLOBMSG_TYPE_TABLE:
		return "Table";
	case BLOBMSG_TYPE_ARRAY:
		return "Array";
	default:
		return "(unknown)";
	}
}

static void receive_list_result(struct ubus_context *ctx, struct ubus_object_data *obj,
				void *priv)
{
	struct blob_attr *method, *arg;
	size_t rem, rem2;
	bool first;

	(void) ctx;
	(void) priv;
	/* Simplified output wins over -v, so scripts get bare paths even when both are given. */
	if (!verbose || simple_output) {
		printf("%s\n", obj->path);
		return;
	}

	/* The id is padded to eight hex digits: 42 prints as @0000002a. */
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;

	/* The outer loop walks the methods, the inner one the arguments in each method's table. A
	   method without arguments prints as "name":{}. */
	blob_for_each_attr(method, obj->signature, rem) {
		putchar('\t');
		print_json_string(blobmsg_name(method));
		fputs(":{", stdout);
		first = true;
		blobmsg_for_each_attr(arg, method, rem2) {
			if (!first)
				putchar(',');
			first = false;
			print_json_string(blobmsg_name(arg));
			putchar(':');
			print_json_string(signature_type_name(arg));
		}
		fputs("}\n", stdout);
	}
}

static void receive_call_result_data(struct ubus_request *req, int type,
				     struct blob_attr *msg)
{
	char *str;

	(void) req;
	(void) type;
	if (!msg)
		return;

	/* Both formatters return an allocated string, which is freed below. */
	if (simple_output)
		str = blobmsg_format_json(msg, true);
	else
		str = blobmsg_format_json_indent(msg, true, 0);
	if (!str)
		return;

	printf("%s\n", str);
	/* When stdout is a pipe it is fully buffered, so without the flush a reader would not see this
	   reply until later. */
	fflush(stdout);
	free(str);
}

/*
 * A failed call names itself when stderr is no terminal (logs, scripts);
 * the negative result then also stands for the exit status.
 */
static int ubus_cli_error(const char *cmd, int argc, char **argv, int err)
{
	int i;

	if (!simple_output && !isatty(fileno(stderr))) {
		fprintf(stderr, "Command failed: ubus %s ", cmd);
		for (i = 0; i < argc; i++)
			fprintf(stderr, "%s ", argv[i]);
		fprintf(stderr, "(%s)\n", ubus_strerror(err));
		/* The sign keeps main() from printing a second "Command failed" line, as that needs ret >
		   0. An err of 4 returns as -4, which a shell shows as 252. */
		return -err;
	}
	return err;
}

static int ubus_cli_list(struct ubus_context *ctx, int argc, char **argv)
{
	const char *path = NULL;

	if (argc > 1)
		return -2;
	if (argc == 1)
		path = argv[0];

	return ubus_lookup(ctx, path, receive_list_result, NULL);
}

static int ubus_cli_call(struct ubus_context *ctx, int argc, char **argv)
{
	uint32_t id;
	int ret;

	if (argc < 2 || argc > 3)
		return -2;

	/* Done even without a message argument, so that b.head is a valid empty message for
	   ubus_invoke(). */
	blob_buf_init(&b, 0);
	if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2]))
		return ubus_cli_error("call", argc, argv, UBUS_STATUS_PARSE_ERROR);

	/* Methods are invoked by object id, so the path is resolved first. A failure here is returned
	   as it is and reported by main(). */
	ret = ubus_lookup_id(ctx, argv[0], &id);
	if (ret)
		return ret;

	/* The default of 30 seconds is passed as 30000 ms. */
	ret = ubus_invoke(ctx, id, argv[1], b.head, receive_call_result_data, NULL,
			  timeout * 1000);
	if (ret)
		return ubus_cli_error("call", argc, argv, ret);
	return 0;
}

/* A new command needs an entry here; its handler returns 0, a ubus status, or -2 for wrong
   arguments. */
static const struct {
	const char *name;
	int (*cb)(struct ubus_context *ctx, int argc, char **argv);
} commands[] = {
	{ "list", ubus_cli_list },
	{ "call", ubus_cli_call },
};

int main(int argc, char **argv)
{
	struct ubus_context *ctx;
	const char *cmd;
	size_t i;
	int ch, ret;

	progname = argv[0];
	while ((ch = getopt(argc, argv, "m:M:vs:t:S")) != -1) {
		switch (ch) {
		case 's':
			ubus_socket = optarg;
			break;
		case 't':
			timeout = atoi(optarg);
			break;
		case 'S':
			simple_output = true;
			break;
		case 'v':
			verbose++;
			break;
		case 'm':
		case 'M':
			/* monitor filters; there is no monitor here */
			break;
		default:
			return usage(progname);
		}
	}

	/* After this argv[0] is the command name, and argc counts it and its arguments. */
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return usage(progname);
	cmd = argv[0];

	ctx = ubus_connect(ubus_socket);
	if (!ctx) {
		if (!simple_output)
			fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}

	argv++;
	argc--;

	/* Stays -2 when no table entry matches, so an unknown command ends in the usage text. */
	ret = -2;
	for (i = 0; i < ARRAY_SIZE(commands); i++) {
		if (strcmp(commands[i].name, cmd))
			continue;
		ret = commands[i].cb(ctx, argc, argv);
		break;
	}

	if (ret > 0 && !simple_output)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
	else if (ret == -2)
		usage(progname);

	ubus_free(ctx);
	blob_buf_free(&b);
	return ret;
}
