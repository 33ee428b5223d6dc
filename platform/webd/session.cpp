/* rpcd-like sessions: users from the UCI package "rpcd", groups from the
 * ACL files, per-method access checks and the "session" bus object. */
#include "webd.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <json-c/json.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <uci.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "text.h"

namespace {

constexpr int default_timeout_s = 300;
/* rpcd has no cap; this one only bounds memory, and a login past it is
 * refused: pushing out a live session would let any account, a viewer
 * too, log everyone else out by logging in often enough */
constexpr size_t max_sessions = 16384;
constexpr off_t max_acl_file = 1 << 20;

struct grant {
	char object[128];
	char method[128];
};

struct group_ref {
	char name[128];
	bool write;
};

struct session {
	struct list_head list;
	char sid[33];
	char username[128];
	int timeout_s; /* 0: never ends (the anonymous session) */
	int64_t expires_ms;
	grant *grants;
	size_t n_grants;
	group_ref *groups;
	size_t n_groups;
};

session_config g_cfg;
LIST_HEAD(g_sessions);
size_t g_n_sessions;
struct blob_buf g_buf;

/* What rpcd's "unauthenticated" group grants: logging in, nothing else. */
grant g_anon_grants[] = { { "session", "login" }, { "session", "access" } };
session g_anon = {
	.sid = "00000000000000000000000000000000",
	.username = "",
	.grants = g_anon_grants,
	.n_grants = ARRAY_SIZE(g_anon_grants),
};

int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Constant time for texts of one length: session ids and password hashes
 * must not leak how many leading bytes matched. */
bool ct_equal(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	unsigned char diff = 0;
	for (size_t i = 0; i < a.size(); i++)
		diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
	return diff == 0;
}

/* A client's text for a log line: printable ASCII only, so a name cannot
 * forge or split lines. */
template <size_t N>
const char *log_safe(char (&dst)[N], const char *src)
{
	size_t i = 0;
	for (; src && src[i] && i < N - 1; i++)
		dst[i] = src[i] >= 0x20 && src[i] < 0x7f ? src[i] : '?';
	dst[i] = '\0';
	return dst;
}

void session_free(session *s)
{
	list_del(&s->list);
	g_n_sessions--;
	free(s->grants);
	free(s->groups);
	free(s);
}

void session_touch(session *s)
{
	if (s->timeout_s)
		s->expires_ms = now_ms() + (int64_t)s->timeout_s * 1000;
}

/* The live session of that id; ended ones are dropped on the way. */
session *session_find(const char *sid)
{
	if (!sid)
		return nullptr;
	int64_t now = now_ms();
	session *s, *tmp, *found = nullptr;
	list_for_each_entry_safe(s, tmp, &g_sessions, list) {
		if (s->expires_ms <= now)
			session_free(s);
		else if (ct_equal(s->sid, sid))
			found = s;
	}
	if (!found && ct_equal(g_anon.sid, sid))
		found = &g_anon;
	return found;
}

bool session_allows(const session *s, const char *object, const char *method)
{
	/* a logged-in session may ask about itself; ending it ("destroy")
	 * is granted by a group like any other call */
	if (s != &g_anon && !strcmp(object, "session") && !strcmp(method, "access"))
		return true;
	for (size_t i = 0; i < s->n_grants; i++)
		if (!fnmatch(s->grants[i].object, object, 0) &&
		    !fnmatch(s->grants[i].method, method, 0))
			return true;
	return false;
}

/* ---- building a login's rights --------------------------------------- */

/* One more element at the end of a malloc'd array; false: out of memory. */
template <class T>
bool append(T *&array, size_t &n, const T &item)
{
	static_assert(std::is_trivially_copyable_v<T>, "realloc'd");
	auto *more = static_cast<T *>(realloc(array, (n + 1) * sizeof(T)));
	if (!more)
		return false;
	array = more;
	array[n++] = item;
	return true;
}

bool add_grant(session *s, const char *object, const char *method)
{
	for (size_t i = 0; i < s->n_grants; i++)
		if (!strcmp(s->grants[i].object, object) && !strcmp(s->grants[i].method, method))
			return true;
	grant g;
	if (!copy_text(g.object, object) || !copy_text(g.method, method)) {
		webd_log("ACL entry %.64s %.64s too long, ignored", object, method);
		return true;
	}
	return append(s->grants, s->n_grants, g);
}

bool add_group(session *s, const char *name, bool write)
{
	for (size_t i = 0; i < s->n_groups; i++)
		if (!strcmp(s->groups[i].name, name)) {
			s->groups[i].write |= write;
			return true;
		}
	group_ref g;
	g.write = write;
	if (!copy_text(g.name, name))
		return true;
	return append(s->groups, s->n_groups, g);
}

/* {"ubus":{"OBJECT":["METHOD",...]}} of a group's read or write part */
bool add_part(session *s, json_object *part)
{
	json_object *ubus;
	if (!part || !json_object_object_get_ex(part, "ubus", &ubus) ||
	    !json_object_is_type(ubus, json_type_object))
		return true;
	json_object_object_foreach(ubus, object, methods) {
		if (!json_object_is_type(methods, json_type_array))
			continue;
		size_t n = json_object_array_length(methods);
		for (size_t i = 0; i < n; i++) {
			json_object *m = json_object_array_get_idx(methods, i);
			if (json_object_is_type(m, json_type_string) &&
			    !add_grant(s, object, json_object_get_string(m)))
				return false;
		}
	}
	return true;
}

/* An rpcd `list read` / `list write`: some pattern matches the group and
 * no "!pattern" does. */
bool list_allows(struct uci_option *o, const char *group)
{
	bool allow = false, deny = false;
	auto one = [&](const char *p) {
		if (p[0] == '!')
			deny |= !fnmatch(p + 1, group, 0);
		else
			allow |= !fnmatch(p, group, 0);
	};
	if (!o)
		return false;
	if (o->type == UCI_TYPE_STRING) {
		one(o->v.string);
	} else {
		struct uci_element *e;
		uci_foreach_element(&o->v.list, e)
			one(e->name);
	}
	return allow && !deny;
}

/* Whole file as a malloc'd text, or null (missing, not a regular file,
 * too big, unreadable). */
char *read_small_file(int dirfd, const char *name)
{
	int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return nullptr;
	struct stat st;
	char *text = nullptr;
	if (!fstat(fd, &st) && S_ISREG(st.st_mode) && st.st_size <= max_acl_file &&
	    (text = static_cast<char *>(malloc(st.st_size + 1)))) {
		ssize_t n = read(fd, text, st.st_size);
		if (n != st.st_size) {
			free(text);
			text = nullptr;
		} else {
			text[n] = '\0';
		}
	}
	close(fd);
	return text;
}

int is_json_name(const struct dirent *d)
{
	size_t len = strlen(d->d_name);
	return d->d_name[0] != '.' && len > 5 && !strcmp(d->d_name + len - 5, ".json");
}

/* Grants of every group the user's read and write lists select, from all
 * ACL files (read again at each login, like a fresh rpcd). */
bool load_rights(session *s, struct uci_section *user)
{
	struct uci_option *read = uci_lookup_option(user->package->ctx, user, "read");
	struct uci_option *write = uci_lookup_option(user->package->ctx, user, "write");
	struct dirent **names;
	int n = scandir(g_cfg.acl_dir, &names, is_json_name, alphasort);
	if (n < 0) {
		webd_log("cannot read the ACL directory %s: %s", g_cfg.acl_dir, strerror(errno));
		return true;
	}
	int dirfd = open(g_cfg.acl_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool ok = true;
	for (int i = 0; i < n; i++) {
		char *text = dirfd >= 0 ? read_small_file(dirfd, names[i]->d_name) : nullptr;
		json_object *root = text ? json_tokener_parse(text) : nullptr;
		free(text);
		if (!root || !json_object_is_type(root, json_type_object)) {
			webd_log("ACL file %s/%s unreadable or not a JSON object", g_cfg.acl_dir,
				 names[i]->d_name);
		} else {
			json_object_object_foreach(root, group, def) {
				bool w = list_allows(write, group);
				if (!ok || !(w || list_allows(read, group)) ||
				    !json_object_is_type(def, json_type_object))
					continue;
				json_object *part;
				ok = add_group(s, group, w) &&
				     add_part(s, json_object_object_get_ex(def, "read", &part) ? part : nullptr) &&
				     (!w || add_part(s, json_object_object_get_ex(def, "write", &part) ? part : nullptr));
			}
		}
		json_object_put(root);
		free(names[i]);
	}
	free(names);
	if (dirfd >= 0)
		close(dirfd);
	return ok;
}

/* ---- passwords ----------------------------------------------------- */

/* The crypt hash an rpcd password option stands for: "$p$USER" is that
 * system account's hash. Plain texts never count as passwords. */
template <size_t N>
bool stored_hash(const char *option, char (&hash)[N])
{
	const char *h = option;
	if (option && !strncmp(option, "$p$", 3)) {
		struct spwd *sp = getspnam(option + 3);
		h = sp ? sp->sp_pwdp : nullptr;
		if (!h) {
			struct passwd *pw = getpwnam(option + 3);
			h = pw ? pw->pw_passwd : nullptr;
		}
	}
	return h && h[0] == '$' && copy_text(hash, h);
}

bool password_matches(const char *password, const char *hash)
{
	static struct crypt_data cd;
	memset(&cd, 0, sizeof(cd));
	const char *out = crypt_r(password, hash, &cd);
	bool ok = out && out[0] == '$' && ct_equal(out, hash);
	explicit_bzero(&cd, sizeof(cd));
	return ok;
}

/* The user's `config login` section if `password` is theirs. A name that
 * is no user costs the same hashing all the same, with the scheme and cost
 * of the first user's hash, so the time of an answer does not tell which
 * names exist. */
struct uci_section *check_login(struct uci_package *pkg, const char *username, const char *password)
{
	struct uci_element *e;
	struct uci_section *found = nullptr;
	char hash[256], dummy[256] = "$6$webdnouser$";
	bool have_dummy = false;
	if (pkg) {
		uci_foreach_element(&pkg->sections, e) {
			struct uci_section *s = uci_to_section(e);
			if (strcmp(s->type, "login"))
				continue;
			const char *name = uci_lookup_option_string(pkg->ctx, s, "username");
			if (!have_dummy)
				have_dummy = stored_hash(uci_lookup_option_string(pkg->ctx, s, "password"), dummy);
			if (name && !strcmp(name, username)) {
				found = s;
				break;
			}
		}
	}
	if (!found || !stored_hash(uci_lookup_option_string(pkg->ctx, found, "password"), hash)) {
		password_matches(password, dummy);
		explicit_bzero(dummy, sizeof(dummy));
		return nullptr;
	}
	bool ok = password_matches(password, hash);
	explicit_bzero(hash, sizeof(hash));
	explicit_bzero(dummy, sizeof(dummy));
	return ok ? found : nullptr;
}

/* ---- sessions ------------------------------------------------------ */

bool new_sid(char (&sid)[33])
{
	unsigned char raw[16];
	if (getrandom(raw, sizeof(raw), 0) != (ssize_t)sizeof(raw))
		return false;
	for (size_t i = 0; i < sizeof(raw); i++)
		snprintf(sid + 2 * i, 3, "%02x", raw[i]);
	return true;
}

/* Room for one more session: ended ones are dropped first; false when
 * the live ones fill the cap. */
bool make_room(void)
{
	if (g_n_sessions < max_sessions)
		return true;
	int64_t now = now_ms();
	session *s, *tmp;
	list_for_each_entry_safe(s, tmp, &g_sessions, list)
		if (s->expires_ms <= now)
			session_free(s);
	return g_n_sessions < max_sessions;
}

/* {"access-group":{GROUP:["read","write"]},"ubus":{OBJECT:[METHOD...]}} */
void put_acls(const session *s)
{
	void *acls = blobmsg_open_table(&g_buf, "acls");
	void *t = blobmsg_open_table(&g_buf, "access-group");
	for (size_t i = 0; i < s->n_groups; i++) {
		void *a = blobmsg_open_array(&g_buf, s->groups[i].name);
		blobmsg_add_string(&g_buf, nullptr, "read");
		if (s->groups[i].write)
			blobmsg_add_string(&g_buf, nullptr, "write");
		blobmsg_close_array(&g_buf, a);
	}
	blobmsg_close_table(&g_buf, t);
	t = blobmsg_open_table(&g_buf, "ubus");
	for (size_t i = 0; i < s->n_grants; i++) {
		bool seen = false;
		for (size_t j = 0; j < i && !seen; j++)
			seen = !strcmp(s->grants[j].object, s->grants[i].object);
		if (seen)
			continue;
		void *a = blobmsg_open_array(&g_buf, s->grants[i].object);
		for (size_t j = i; j < s->n_grants; j++)
			if (!strcmp(s->grants[j].object, s->grants[i].object))
				blobmsg_add_string(&g_buf, nullptr, s->grants[j].method);
		blobmsg_close_array(&g_buf, a);
	}
	blobmsg_close_table(&g_buf, t);
	blobmsg_close_table(&g_buf, acls);
}

/* ---- the bus object ------------------------------------------------ */

enum { LOGIN_USERNAME, LOGIN_PASSWORD, LOGIN_TIMEOUT, __LOGIN_MAX };
const struct blobmsg_policy login_policy[] = {
	[LOGIN_USERNAME] = { .name = "username", .type = BLOBMSG_TYPE_STRING },
	[LOGIN_PASSWORD] = { .name = "password", .type = BLOBMSG_TYPE_STRING },
	[LOGIN_TIMEOUT] = { .name = "timeout", .type = BLOBMSG_TYPE_INT32 },
};
static_assert(ARRAY_SIZE(login_policy) == __LOGIN_MAX, "policy vs enum");

enum { SID_SESSION, __SID_MAX };
const struct blobmsg_policy sid_policy[] = {
	[SID_SESSION] = { .name = "ubus_rpc_session", .type = BLOBMSG_TYPE_STRING },
};
static_assert(ARRAY_SIZE(sid_policy) == __SID_MAX, "policy vs enum");

enum { ACCESS_SESSION, ACCESS_SCOPE, ACCESS_OBJECT, ACCESS_FUNCTION, __ACCESS_MAX };
const struct blobmsg_policy access_policy[] = {
	[ACCESS_SESSION] = { .name = "ubus_rpc_session", .type = BLOBMSG_TYPE_STRING },
	[ACCESS_SCOPE] = { .name = "scope", .type = BLOBMSG_TYPE_STRING },
	[ACCESS_OBJECT] = { .name = "object", .type = BLOBMSG_TYPE_STRING },
	[ACCESS_FUNCTION] = { .name = "function", .type = BLOBMSG_TYPE_STRING },
};
static_assert(ARRAY_SIZE(access_policy) == __ACCESS_MAX, "policy vs enum");

int session_login(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		  const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[__LOGIN_MAX];
	blobmsg_parse(login_policy, __LOGIN_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[LOGIN_USERNAME] || !tb[LOGIN_PASSWORD])
		return UBUS_STATUS_INVALID_ARGUMENT;
	int timeout = default_timeout_s;
	if (tb[LOGIN_TIMEOUT]) {
		int32_t t = (int32_t)blobmsg_get_u32(tb[LOGIN_TIMEOUT]);
		if (t < 0)
			return UBUS_STATUS_INVALID_ARGUMENT;
		if (t > 0)
			timeout = t;
	}
	const char *username = blobmsg_get_string(tb[LOGIN_USERNAME]);
	char shown[64];

	struct uci_context *uci = uci_alloc_context();
	if (!uci)
		return UBUS_STATUS_UNKNOWN_ERROR;
	uci_set_confdir(uci, g_cfg.uci_confdir);
	struct uci_package *pkg = nullptr;
	if (uci_load(uci, "rpcd", &pkg))
		pkg = nullptr;
	struct uci_section *user =
		check_login(pkg, username, blobmsg_get_string(tb[LOGIN_PASSWORD]));
	if (!user) {
		uci_free_context(uci);
		webd_log("login refused for user \"%s\"", log_safe(shown, username));
		return UBUS_STATUS_PERMISSION_DENIED;
	}

	if (!make_room()) {
		uci_free_context(uci);
		webd_log("login of \"%s\" refused: %zu sessions live", log_safe(shown, username),
			 max_sessions);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	auto *s = static_cast<session *>(calloc(1, sizeof(session)));
	bool ok = s && new_sid(s->sid) && copy_text(s->username, username) && load_rights(s, user);
	uci_free_context(uci);
	if (s) {
		list_add_tail(&s->list, &g_sessions);
		g_n_sessions++;
	}
	if (!ok) {
		if (s)
			session_free(s);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	s->timeout_s = timeout;
	session_touch(s);
	webd_log("user \"%s\" logged in", log_safe(shown, username));

	blob_buf_init(&g_buf, 0);
	blobmsg_add_string(&g_buf, "ubus_rpc_session", s->sid);
	blobmsg_add_u32(&g_buf, "timeout", (uint32_t)timeout);
	blobmsg_add_u32(&g_buf, "expires", (uint32_t)timeout);
	put_acls(s);
	void *data = blobmsg_open_table(&g_buf, "data");
	blobmsg_add_string(&g_buf, "username", s->username);
	blobmsg_close_table(&g_buf, data);
	return ubus_send_reply(ctx, req, g_buf.head);
}

int session_destroy(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
		    const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[__SID_MAX];
	blobmsg_parse(sid_policy, __SID_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[SID_SESSION])
		return UBUS_STATUS_INVALID_ARGUMENT;
	session *s = session_find(blobmsg_get_string(tb[SID_SESSION]));
	if (!s)
		return UBUS_STATUS_NOT_FOUND;
	if (s == &g_anon)
		return UBUS_STATUS_PERMISSION_DENIED;
	session_free(s);
	return 0;
}

int session_access_method(struct ubus_context *ctx, struct ubus_object *,
			  struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[__ACCESS_MAX];
	blobmsg_parse(access_policy, __ACCESS_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[ACCESS_SESSION] || !tb[ACCESS_OBJECT] || !tb[ACCESS_FUNCTION])
		return UBUS_STATUS_INVALID_ARGUMENT;
	session *s = session_find(blobmsg_get_string(tb[ACCESS_SESSION]));
	if (!s)
		return UBUS_STATUS_NOT_FOUND;
	session_touch(s);
	/* only the "ubus" scope has grants here */
	bool ubus_scope = !tb[ACCESS_SCOPE] || !strcmp(blobmsg_get_string(tb[ACCESS_SCOPE]), "ubus");
	blob_buf_init(&g_buf, 0);
	blobmsg_add_u8(&g_buf, "access",
		       ubus_scope && session_allows(s, blobmsg_get_string(tb[ACCESS_OBJECT]),
						    blobmsg_get_string(tb[ACCESS_FUNCTION])));
	return ubus_send_reply(ctx, req, g_buf.head);
}

const struct ubus_method session_methods[] = {
	UBUS_METHOD("login", session_login, login_policy),
	UBUS_METHOD("destroy", session_destroy, sid_policy),
	UBUS_METHOD("access", session_access_method, access_policy),
};

struct ubus_object_type session_type = UBUS_OBJECT_TYPE("session", session_methods);

} // namespace

struct ubus_object session_object = {
	.name = "session",
	.type = &session_type,
	.methods = session_methods,
	.n_methods = ARRAY_SIZE(session_methods),
};

int session_init(const session_config &cfg)
{
	g_cfg = cfg;
	return 0;
}

void session_done(void)
{
	while (!list_empty(&g_sessions))
		session_free(list_first_entry(&g_sessions, session, list));
	blob_buf_free(&g_buf);
}

bool session_access(const char *sid, const char *object, const char *method)
{
	session *s = session_find(sid);
	if (!s)
		return false;
	session_touch(s);
	return session_allows(s, object, method);
}
