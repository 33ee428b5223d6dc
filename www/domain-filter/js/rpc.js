/* ubus over HTTP: JSON-RPC 2.0 posted to /ubus on the page's own origin.
 * The rpcd session id lives in sessionStorage (gone with the tab) and is
 * sent only inside the request body, never in a cookie, header or URL. */

export const ANONYMOUS = '00000000000000000000000000000000';
const KEY = 'domain-filter-session';
/* uhttpd reads no more of a request body than this */
export const MAX_REQUEST = 65536;
const encoder = new TextEncoder();

let nextId = 1;
let expired = () => {};

export function session()
{
	try {
		const s = JSON.parse(sessionStorage.getItem(KEY));
		return s && /^[0-9a-f]{32}$/i.test(s.sid) ? s : null;
	} catch {
		return null;
	}
}

/* acls: the "acls" of the login's answer, the calls the session was
 * granted ({ ubus: { OBJECT: [METHOD, ...] } }, "*" and "?" as patterns) */
export function saveSession(sid, user, acls)
{
	sessionStorage.setItem(KEY, JSON.stringify({ sid, user, acls }));
}

/* rpcd matches grants as shell patterns */
function glob(pattern, text)
{
	const re = String(pattern).replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
	return new RegExp(`^${re}$`).test(text);
}

/* Was the session granted METHOD of OBJECT at its login? True when the
 * login did not say. */
export function granted(object, method, s = session())
{
	const ubus = s?.acls?.ubus;
	if (!ubus || typeof ubus !== 'object')
		return true;
	return Object.entries(ubus).some(([o, methods]) => glob(o, object) &&
		Array.isArray(methods) && methods.some(m => glob(m, method)));
}

export function dropSession()
{
	sessionStorage.removeItem(KEY);
}

/* fn runs when an answer says the session is gone (expired or destroyed) */
export function onSessionEnd(fn)
{
	expired = fn;
}

/*
 * One call of OBJECT METHOD with ARGS. Resolves, never rejects, to one of
 *   { status, data }       the method answered (status 0 is success)
 *   { error, message }     the web server refused the call (JSON-RPC error)
 *   { transport, message } no usable answer came back
 *   { tooLarge }           not sent: the router would not read it whole
 * and sets ended: true when the session is gone.
 */
export async function call(object, method, args = {}, sid = session()?.sid ?? ANONYMOUS)
{
	const id = nextId++;
	/* the session as it was when the call was made */
	const asked = sid === session()?.sid ? session() : null;
	const body = JSON.stringify({ jsonrpc: '2.0', id, method: 'call', params: [sid, object, method, args] });
	const size = encoder.encode(body).length;
	if (size > MAX_REQUEST)
		return { tooLarge: size };
	let reply;
	try {
		const res = await fetch('/ubus', {
			method: 'POST',
			headers: { 'Content-Type': 'application/json' },
			body,
			credentials: 'omit',
			cache: 'no-store',
			redirect: 'error',
			referrerPolicy: 'no-referrer',
		});
		reply = await res.json().catch(() => null);
		if (!reply)
			return { transport: true, message: `HTTP ${res.status} without a JSON answer` };
	} catch (e) {
		return { transport: true, message: e.message };
	}

	let r;
	if (reply.error)
		r = { error: reply.error.code, message: String(reply.error.message ?? '') };
	else if (Array.isArray(reply.result) && Number.isInteger(reply.result[0]))
		r = { status: reply.result[0], data: reply.result[1] ?? {} };
	else
		return { transport: true, message: 'an answer in an unknown form' };

	/* The router answers a session that has ended (idle too long, or
	 * closed) with "access denied", as it answers a call never granted:
	 * denied what the login granted, the session is gone. A login refused
	 * with status 6 is a wrong password, not a lost session. */
	const gone = r.error === -32002 && asked?.acls && granted(object, method, asked);
	if (gone || r.error === -32001 || (r.status === 6 && object !== 'session')) {
		r.ended = true;
		/* once: calls made together end together */
		if (session()?.sid === sid)
			expired();
	} else if (sid !== ANONYMOUS && session()?.sid !== sid) {
		/* the session ended while this call was on its way: its answer
		 * belongs to a page that is gone, and says nothing */
		r.ended = true;
	}
	return r;
}

/* The method that reads a list: its read-only method where the session
 * was granted it (an account that may only read has nothing else), else
 * the "get" of the list's one method. */
export function readMethod(deal, get)
{
	return granted('domain_filter', get) || !granted('domain_filter', deal) ? get : deal;
}

/* One page of a list of the daemon, with start and count, never without
 * them (an unpaged list may not fit in one bus message). method: a
 * read-only method or a list's "_deal" method. */
export function getPage(method, start, count)
{
	return call('domain_filter', method, method.endsWith('_deal') ? { action: 'get', start, count } : { start, count });
}

/* Every entry of a list, page after page. A page the router finds too
 * large to send (status 8) is asked for again at half the size. */
export async function getAll(method, key, progress = () => {}, size = 1000, stopped = () => false)
{
	const all = [];
	for (;;) {
		if (stopped())
			return { cancelled: true, entries: all };
		const r = await getPage(method, all.length, size);
		if (r.status === 8 && size > 1) {
			size = Math.ceil(size / 2);
			continue;
		}
		if (r.status !== 0)
			return r;
		const page = r.data[key] ?? [];
		for (const e of page)
			all.push(e);
		progress(all.length);
		if (page.length < size)
			return { ...r, entries: all };
	}
}
