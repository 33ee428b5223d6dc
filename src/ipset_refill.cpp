/* The ipset refill of a set (see ipset_refill.h): its restore input, what
 * is done when the kernel refuses a row, and the rows it refused before. */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <unordered_set>

#include "loads.h"
#include "text.h"

namespace {

struct text_hash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using text_set = std::unordered_set<std::string, text_hash, std::equal_to<>>;

/* samples of the rows refused in one refill, for its log line */
constexpr size_t REFUSED_SAMPLES = 3;
/* past this many refusals in one job the restore gives up (retried) */
constexpr unsigned long REFUSED_MAX = 100000;

/* What one set's refills learnt of the rows the kernel refuses. */
struct refused_rows {
	const set_def *def;
	text_set known;  /* refused before: left out of refills */
	text_set seen;   /* of known, those the running refill met */
	text_set fresh;  /* refused in the running refill */
	char samples[REFUSED_SAMPLES][160];
	size_t sampled;
	unsigned long full; /* rows left out because the set was full */
	bool remade;     /* the set was made again in this run of failures */
};

refused_rows g_refused[4];
size_t g_refused_count;

refused_rows &refused_of(const set_def &def)
{
	for (size_t i = 0; i < g_refused_count; i++)
		if (g_refused[i].def == &def)
			return g_refused[i];
	/* a handful of sets, known at build time */
	size_t i = g_refused_count < std::size(g_refused) ? g_refused_count++ : 0;
	refused_rows &r = g_refused[i];
	r.known.clear();
	r.def = &def;
	return r;
}

void refill_begin(refused_rows &r)
{
	r.seen.clear();
	r.fresh.clear();
	r.sampled = 0;
	r.full = 0;
}

/* The job's input from `off` on, mapped for reading. */
struct input_map {
	const char *data = nullptr;
	size_t size = 0;
	input_map(const input_map &) = delete;
	input_map(int fd)
	{
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0)
			return;
		void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
		if (p == MAP_FAILED)
			return;
		data = (const char *)p;
		size = (size_t)st.st_size;
	}
	~input_map()
	{
		if (data)
			munmap(const_cast<char *>(data), size);
	}
	/* the line at `off`, without its line break */
	std::string_view line(size_t off) const
	{
		if (off >= size)
			return {};
		std::string_view rest(data + off, size - off);
		return rest.substr(0, rest.find('\n'));
	}
	/* where the line after the one at `off` begins */
	size_t next(size_t off) const
	{
		std::string_view l = line(off);
		return std::min(off + l.size() + 1, size);
	}
};

/* A swap that failed because the set is gone (someone destroyed it) or is
 * of another type (an older version made it): the temporary set, full of
 * the new rows, takes its name. A set of another type that a rule still
 * uses cannot go; the job then fails and is retried. */
load_step_verdict set_remake(load_job &job, refused_rows &r, const char *why)
{
	const set_def &def = *r.def;
	if (!r.remade)
		ULOG_ERR("%s: cannot swap the new content in (%s); the set is made again\n",
			def.set, why);
	r.remade = true;
	char rename[128];
	if (!format_text(rename, "ipset rename %s %s", def.tmp, def.set) ||
			!load_cmd_args(job, LOAD_MAY_FAIL, { "ipset", "-q", "destroy", def.set }) ||
			!load_cmd(job, 0, rename))
		return LOAD_STEP_FAILED;
	return LOAD_STEP_DONE;
}

/* After a failed restore: a refused add row is left out (and remembered)
 * and the same restore goes on from the row after it; a full set takes no
 * more rows, the lines after the adds still run. */
load_step_verdict refill_step_failed(load_job &job, const char *out)
{
	refused_rows &r = *(refused_rows *)const_cast<void *>(job.ctx);
	const char *at = strstr(out, "Error in line ");
	if (!at)
		return LOAD_STEP_FAILED;
	char *end;
	unsigned long line = strtoul(at + 14, &end, 10);
	if (end == at + 14 || *end != ':' || !line)
		return LOAD_STEP_FAILED;
	const char *why_at = end + 1 + (end[1] == ' ');
	char why[160];
	printable_copy(why, { why_at, strcspn(why_at, "\n") });

	input_map in(job.in_fd);
	size_t off = (size_t)job.in_off;
	for (unsigned long n = 1; n < line && off < in.size; n++)
		off = in.next(off);
	std::string_view row = in.line(off);
	if (off >= in.size)
		return LOAD_STEP_FAILED;
	if (row.starts_with("swap "))
		return set_remake(job, r, why);
	if (!row.starts_with("add "))
		return LOAD_STEP_FAILED; /* not a row: the load itself failed */
	if (r.fresh.size() + r.full >= REFUSED_MAX)
		return LOAD_STEP_FAILED;
	off = in.next(off);
	if (strstr(why, "is full")) {
		/* the rows after it would be refused the same way */
		while (off < in.size && in.line(off).starts_with("add ")) {
			r.full++;
			off = in.next(off);
		}
		r.full++;
	} else {
		row.remove_prefix(4);
		row.remove_prefix(std::min(row.find(' ') + 1, row.size()));
		r.fresh.emplace(row);
		if (r.sampled < REFUSED_SAMPLES) {
			char shown[100];
			printable_copy(shown, row);
			format_text(r.samples[r.sampled++], "\"%s\" (%s)", shown, why);
		}
	}
	job.in_off = (off_t)off;
	return LOAD_STEP_AGAIN;
}

void refill_ended(load_job &job, bool ok)
{
	refused_rows &r = *(refused_rows *)const_cast<void *>(job.ctx);
	const char *set = r.def->set;
	size_t left = r.seen.size() + r.fresh.size();
	if (left) {
		char samples[REFUSED_SAMPLES * 170] = "";
		size_t len = 0;
		for (size_t i = 0; i < r.sampled && len < sizeof(samples); i++) {
			int n = snprintf(samples + len, sizeof(samples) - len, "%s%s",
				i ? ", " : ": ", r.samples[i]);
			if (n < 0)
				break;
			len += (size_t)n;
		}
		ULOG_ERR("%s: %zu entries the kernel refuses left out until they change "
			"(%zu new%s)\n", set, left, r.fresh.size(), samples);
	}
	if (r.full)
		ULOG_ERR("%s: the set is full; %lu entries left out\n", set, r.full);
	/* what the list no longer holds is forgotten; a failed job met only
	 * part of it */
	if (ok) {
		r.known.swap(r.seen);
		r.remade = false;
	}
	r.known.merge(r.fresh);
	r.seen.clear();
	r.fresh.clear();
}

const load_hooks refill_hooks = { refill_step_failed, refill_ended };

} // namespace

bool restore_word_ok(std::string_view word)
{
	if (word.empty() || word[0] == '-' || word.find('"') != std::string_view::npos)
		return false;
	for (char c : word)
		if (isspace(static_cast<unsigned char>(c)))
			return false;
	return true;
}

void set_refused_reset(void)
{
	for (size_t i = 0; i < g_refused_count; i++) {
		refused_rows &r = g_refused[i];
		r.known.clear();
		refill_begin(r);
		r.remade = false;
		r.def = nullptr;
	}
	g_refused_count = 0;
}

bool set_load_open(set_load &l, load_job &job, const set_def &def)
{
	l = set_load{};
	l.def = &def;
	l.job = &job;
	if (job.what & LOAD_CREATE) {
		char create[160];
		/* a temporary set left by a daemon that was killed mid-refill */
		if (!format_text(create, "ipset create %s %s", def.set, def.type) ||
				!load_cmd_args(job, LOAD_MAY_FAIL, { "ipset", "-q", "destroy", def.tmp }) ||
				!load_cmd(job, LOAD_MAY_FAIL, create))
			return false;
	}
	if (job.what & LOAD_FILL) {
		refused_rows &r = refused_of(def);
		refill_begin(r);
		job.hooks = &refill_hooks;
		job.ctx = &r;
	}
	return true;
}

bool set_load_add(set_load &l, std::string_view elem)
{
	if (!(l.job->what & LOAD_FILL) || !restore_word_ok(elem))
		return false;
	refused_rows &r = *(refused_rows *)const_cast<void *>(l.job->ctx);
	if (!r.known.empty()) {
		auto it = r.known.find(elem);
		if (it != r.known.end()) {
			r.seen.insert(*it);
			l.known_refused++;
			return true;
		}
	}
	if (l.rows >= l.def->maxelem) {
		l.over++;
		return true;
	}
	if (!l.f && !l.failed) {
		l.f = load_input(*l.job);
		l.failed = !l.f;
		/* -exist: the same type is made anew over a temporary set that
		 * could not be removed; the flush empties it */
		if (l.f)
			fprintf(l.f, "create %s %s\nflush %s\n", l.def->tmp, l.def->type, l.def->tmp);
	}
	if (l.f)
		fprintf(l.f, "add %s %.*s\n", l.def->tmp, (int)elem.size(), elem.data());
	l.rows++;
	return true;
}

int set_load_finish(set_load &l)
{
	load_job &job = *l.job;
	const set_def &def = *l.def;
	if (!(job.what & LOAD_FILL))
		return 0;
	if (l.over)
		ULOG_ERR("%s: %zu entries do not fit the set (at most %zu), left out\n", def.set,
			l.over, def.maxelem);
	if (!l.rows) {
		char flush[96];
		if (!format_text(flush, "ipset flush %s", def.set) || !load_cmd(job, 0, flush) ||
				!load_cmd_args(job, LOAD_MAY_FAIL, { "ipset", "-q", "destroy", def.tmp }))
			return -1;
		return 0;
	}
	if (l.failed)
		return -1;
	fprintf(l.f, "swap %s %s\ndestroy %s\n", def.tmp, def.set, def.tmp);
	FILE *f = l.f;
	l.f = nullptr;
	if (!load_input_close(job, f))
		return -1;
	/* a temporary set of another type would stop the create line */
	if (!load_cmd_args(job, LOAD_MAY_FAIL, { "ipset", "-q", "destroy", def.tmp }) ||
			!load_cmd_args(job, LOAD_STDIN, { "ipset", "-exist", "restore" }))
		return -1;
	return 0;
}
