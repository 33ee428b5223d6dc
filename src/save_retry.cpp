/* The retry of a save that could not be written (see save_retry.h). */
#include <cerrno>
#include <cstring>

#include "loads.h"
#include "save_retry.h"

void save_finish(save_state &s, struct uloop_timeout *t, bool ok)
{
	if (ok) {
		if (s.failures)
			ULOG_NOTE("%s: saved again after %u failed tries\n", s.package, s.failures);
		s.failures = 0;
		return;
	}
	int err = errno;
	int delay = retry_delay_ms(s.failures);
	if (!s.failures)
		ULOG_ERR("%s: cannot save the list (%s); the package keeps its old content, "
			"trying again in %d s, then less often until it works\n", s.package,
			strerror(err), delay / 1000);
	s.failures++;
	uloop_timeout_set(t, delay);
}
