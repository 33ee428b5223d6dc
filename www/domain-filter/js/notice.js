/* The page's one message line: successes are announced politely (status),
 * refusals at once (alert). Both regions stay in place, empty when silent,
 * so screen readers keep watching them. */
import { replace } from './dom.js';
import { explain } from './check.js';

/* show: brought into view, for the end of long work the user may have
 * scrolled away from */
export function notify(text, kind = 'ok', show = false)
{
	const ok = document.getElementById('notice-ok');
	const err = document.getElementById('notice-error');
	const [on, off] = kind === 'error' ? [err, ok] : [ok, err];
	replace(off);
	replace(on, text ?? '');
	if (show && text)
		on.scrollIntoView({ block: 'nearest' });
}

/* Shows the outcome of a call: okText on success, else the sentence for
 * the answer. True on success. */
export function report(r, what, okText)
{
	const why = explain(r, what);
	if (why) {
		/* the login form says it itself when the session has ended */
		if (!r.ended)
			notify(why, 'error');
		return false;
	}
	if (okText)
		notify(okText);
	return true;
}
