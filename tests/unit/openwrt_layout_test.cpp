// The public records of libubus.h and uci.h, member by member: offset and
// size of each as the router's headers lay them out (LP64: x86-64 and the
// big-endian s390x alike). A stand-in header that grows a member of its own,
// drops one or reorders them fails here, before code written against it
// stops compiling on a router build. Built against installed libraries, the
// same rows check those headers.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstddef>
#include <type_traits>

#include <libubus.h>
#include <uci.h>

#if __SIZEOF_POINTER__ == 8 && __SIZEOF_LONG__ == 8

namespace {

struct member_row {
	const char *name;
	size_t offset, size;		// as compiled from the header
	size_t want_offset, want_size;	// the router's layout
};

#define MEMBER(type, m, off, sz) \
	{ #m, offsetof(type, m), sizeof(static_cast<type *>(nullptr)->m), off, sz }

void check_layout(size_t size, size_t want_size, std::initializer_list<member_row> rows)
{
	EXPECT_EQ(size, want_size) << "sizeof";
	for (const member_row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.offset, r.want_offset);
		EXPECT_EQ(r.size, r.want_size);
	}
}

// the members after uci_context's trap (a jmp_buf, sized by the C library)
constexpr size_t trap_end = 112 + sizeof(jmp_buf);
static_assert(alignof(jmp_buf) == 8 && sizeof(jmp_buf) % 8 == 0, "no padding after trap");

#define SAME_TYPE(type, m, want) std::is_same_v<decltype(type::m), want>

} // namespace

TEST(PublicLayout, UbusContext)
{
	check_layout(sizeof(ubus_context), 344, {
		MEMBER(ubus_context, requests, 0, 16),
		MEMBER(ubus_context, objects, 16, 48),
		MEMBER(ubus_context, pending, 64, 16),
		MEMBER(ubus_context, sock, 80, 16),
		MEMBER(ubus_context, pending_timer, 96, 48),
		MEMBER(ubus_context, local_id, 144, 4),
		MEMBER(ubus_context, request_seq, 148, 2),
		MEMBER(ubus_context, cancel_poll, 150, 1),
		MEMBER(ubus_context, stack_depth, 152, 4),
		MEMBER(ubus_context, connection_lost, 160, 8),
		MEMBER(ubus_context, monitor_cb, 168, 8),
		MEMBER(ubus_context, msgbuf, 176, 16),
		MEMBER(ubus_context, msgbuf_data_len, 192, 4),
		MEMBER(ubus_context, msgbuf_reduction_counter, 196, 4),
		// one union: the auto-subscriber pair, or the request handler
		MEMBER(ubus_context, auto_subscribers, 200, 16),
		MEMBER(ubus_context, auto_subscribe_event_handler, 216, 128),
		MEMBER(ubus_context, request_handler, 200, 8),
	});
	EXPECT_TRUE((SAME_TYPE(ubus_context, msgbuf, ubus_msghdr_buf)));
	EXPECT_TRUE((SAME_TYPE(ubus_context, msgbuf_data_len, uint32_t)));
	EXPECT_TRUE((SAME_TYPE(ubus_context, msgbuf_reduction_counter, int)));
	EXPECT_TRUE((SAME_TYPE(ubus_context, auto_subscribe_event_handler, ubus_event_handler)));
	EXPECT_TRUE((SAME_TYPE(ubus_context, request_handler, ubus_handler_t)));
}

TEST(PublicLayout, UbusEventHandler)
{
	check_layout(sizeof(ubus_event_handler), 128, {
		MEMBER(ubus_event_handler, obj, 0, 120),
		MEMBER(ubus_event_handler, cb, 120, 8),
	});
	EXPECT_TRUE((SAME_TYPE(ubus_event_handler, obj, ubus_object)));
	EXPECT_TRUE((SAME_TYPE(ubus_event_handler, cb, ubus_event_handler_t)));
}

TEST(PublicLayout, UciContext)
{
	check_layout(sizeof(uci_context), trap_end + 24, {
		MEMBER(uci_context, root, 0, 16),
		MEMBER(uci_context, pctx, 16, 8),
		MEMBER(uci_context, backend, 24, 8),
		MEMBER(uci_context, backends, 32, 16),
		MEMBER(uci_context, flags, 48, 4),
		MEMBER(uci_context, confdir, 56, 8),
		MEMBER(uci_context, savedir, 64, 8),
		MEMBER(uci_context, conf2dir, 72, 8),
		MEMBER(uci_context, delta_path, 80, 16),
		MEMBER(uci_context, err, 96, 4),
		MEMBER(uci_context, func, 104, 8),
		MEMBER(uci_context, trap, 112, sizeof(jmp_buf)),
		MEMBER(uci_context, internal, trap_end, 1),
		MEMBER(uci_context, nested, trap_end + 1, 1),
		MEMBER(uci_context, buf, trap_end + 8, 8),
		MEMBER(uci_context, bufsz, trap_end + 16, 4),
	});
	EXPECT_TRUE((SAME_TYPE(uci_context, flags, uci_flags)));
	EXPECT_TRUE((SAME_TYPE(uci_context, trap, jmp_buf)));
	EXPECT_TRUE((SAME_TYPE(uci_context, nested, bool)));
	EXPECT_TRUE((SAME_TYPE(uci_context, buf, char *)));
	EXPECT_TRUE((SAME_TYPE(uci_context, bufsz, int)));
}

TEST(PublicLayout, UciPackage)
{
	check_layout(sizeof(uci_package), 128, {
		MEMBER(uci_package, e, 0, 32),
		MEMBER(uci_package, sections, 32, 16),
		MEMBER(uci_package, ctx, 48, 8),
		MEMBER(uci_package, has_delta, 56, 1),
		MEMBER(uci_package, uses_conf2, 57, 1),
		MEMBER(uci_package, path, 64, 8),
		MEMBER(uci_package, backend, 72, 8),
		MEMBER(uci_package, priv, 80, 8),
		MEMBER(uci_package, n_section, 88, 4),
		MEMBER(uci_package, delta, 96, 16),
		MEMBER(uci_package, saved_delta, 112, 16),
	});
}

#else

TEST(PublicLayout, NeedsAnLp64Target)
{
	GTEST_SKIP() << "the recorded layouts are those of LP64 targets";
}

#endif
