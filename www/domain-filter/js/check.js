/* Input checks made before anything is sent, the size of entries on the
 * bus, and the sentences for the answers of the router. Each check returns
 * null when the text is fine, else a sentence saying what is wrong. */

const encoder = new TextEncoder();

export function bytes(text)
{
	return encoder.encode(text).length;
}

/* Control characters (a tab, a line break, ...) and halves of a character
 * would not come back from the router as they were sent. */
export function checkText(text, what)
{
	if (/[\u0000-\u001f\u007f-\u009f]/.test(text))
		return `${what} holds a control character, such as a tab or a line break; remove it.`;
	if (typeof text.isWellFormed === 'function' && !text.isWellFormed())
		return `${what} holds a broken character; type it again.`;
	return null;
}

/* An international domain name in the ASCII form DNS uses (xn--...), as
 * the browser's URL parser converts it; null when it is none. A name
 * already in ASCII comes back unchanged. */
export function asciiDomain(text)
{
	if (!/[^\x00-\x7f]/.test(text))
		return text;
	if (/[\s\u0000-\u001f\u007f-\u009f/\\?#@:%[\]<>^|]/.test(text))
		return null;
	try {
		const host = new URL(`http://${text}`).hostname;
		return /^[\x21-\x7e]+$/.test(host) ? host : null;
	} catch {
		return null;
	}
}

/* The longest start of text that takes at most max bytes in UTF-8, whole
 * characters only: what the router would keep of it. */
export function cutText(text, max)
{
	let out = '', size = 0;
	for (const ch of text) {
		const n = bytes(ch);
		if (size + n > max)
			break;
		out += ch;
		size += n;
	}
	return out;
}

/* The daemon keeps a domain in 256 bytes; a longer one would be stored cut
 * and could no longer be found by the name the user knows. International
 * names are converted (asciiDomain) before this check. */
export function checkDomain(text)
{
	if (!text)
		return 'The domain name is missing.';
	const bad = checkText(text, 'The domain name');
	if (bad)
		return bad;
	if (bytes(text) > 255)
		return 'The domain name is longer than 255 characters.';
	if (/\s/.test(text))
		return 'A domain name has no spaces.';
	if (/[^\x21-\x7e]/.test(text))
		return 'This is not a domain name the router can use: it has characters no international domain name may hold.';
	if (!/^[A-Za-z0-9*_.-]+$/.test(text))
		return 'A domain name holds only letters, digits, "-", "_", "." and "*".';
	if (/^\.|\.\./.test(text))
		return 'A domain name has no empty part between dots.';
	return null;
}

function hexDigit(c)
{
	return /^[0-9a-fA-F]$/.test(c);
}

/* The same test as the router's str2mac: exactly 17 characters, six pairs
 * of hex digits, all separated by the same ":" or "-". */
export function checkMac(text)
{
	const want = 'A MAC address is six pairs of hex digits separated by ":" or "-", like 00:11:22:33:44:55.';
	if (!text)
		return 'The MAC address is missing.';
	if (text.length !== 17)
		return want;
	const sep = text[2];
	if (sep !== ':' && sep !== '-')
		return want;
	for (let i = 0; i < 6; i++) {
		const g = i * 3;
		if (!hexDigit(text[g]) || !hexDigit(text[g + 1]) || (i < 5 && text[g + 2] !== sep))
			return want;
	}
	return null;
}

/* Names are cut by the router at a fixed width; a cut name no longer
 * matches what the page sends to change or delete it, so refuse it here. */
export function checkName(text, max, required)
{
	if (required && !text)
		return 'The name is missing.';
	const bad = checkText(text, 'The name');
	if (bad)
		return bad;
	if (bytes(text) > max)
		return `The name is longer than ${max} bytes.`;
	return null;
}

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = `${OCTET}(\\.${OCTET}){3}`;
const ADDRESS = new RegExp(`^${IPV4}(/(3[0-2]|[12]?\\d))?$`);
const RANGE = new RegExp(`^${IPV4}-${IPV4}$`);

function ipv4Value(text)
{
	return text.split('.').reduce((n, o) => n * 256 + Number(o), 0);
}

/* empty: any address; else one address, a network a.b.c.d/n, or a range */
export function checkAddress(text, what)
{
	if (!text || ADDRESS.test(text))
		return null;
	if (RANGE.test(text)) {
		const [a, b] = text.split('-');
		return ipv4Value(a) <= ipv4Value(b) ? null :
			`The ${what} range ends before it starts.`;
	}
	return `The ${what} is not an IPv4 address, network (192.168.1.0/24) or range (192.168.1.10-192.168.1.20).`;
}

/* empty: any port; else one port or a range a-b */
export function checkPort(text, what)
{
	if (!text)
		return null;
	const m = /^(\d{1,5})(?:-(\d{1,5}))?$/.exec(text);
	const ok = n => n >= 1 && n <= 65535;
	if (!m || !ok(Number(m[1])) || (m[2] !== undefined && !ok(Number(m[2]))))
		return `The ${what} is not a port (1 to 65535) or a range of ports (1000-2000).`;
	if (m[2] !== undefined && Number(m[2]) < Number(m[1]))
		return `The ${what} range ends before it starts.`;
	return null;
}

/* A time of day, 24-hour as the rules table shows it: 8:05 or 08:05.
 * what: "opens" or "closes". */
export function checkTime(text, what)
{
	if (!text)
		return `The time the window ${what} is missing.`;
	return /^([01]?\d|2[0-3]):[0-5]\d$/.test(text) ? null :
		`The time the window ${what} is not a time of day from 00:00 to 23:59.`;
}

/* Bytes an array element adds to the request: its JSON text, longer where
 * a name needs escapes, and the comma after it. */
export function entrySize(entry)
{
	return bytes(JSON.stringify(entry)) + 1;
}

/* The router's web server reads at most 64 KiB of a request. Chunks of at
 * most maxCount entries and maxBytes of entries leave ample room for the
 * rest of the request (session id, method, the other arguments); as a bus
 * message such a chunk takes far less than the 1 MiB ubus carries. */
export function chunks(entries, maxCount = 2000, maxBytes = 56 * 1024)
{
	const out = [];
	let cur = [], size = 0;
	for (const e of entries) {
		const n = entrySize(e);
		if (cur.length && (cur.length >= maxCount || size + n > maxBytes)) {
			out.push(cur);
			cur = [];
			size = 0;
		}
		cur.push(e);
		size += n;
	}
	if (cur.length)
		out.push(cur);
	return out;
}

const STATUS_NAMES = ['ok', 'invalid command', 'invalid argument', 'method not found',
	'not found', 'no data', 'permission denied', 'timeout', 'not supported',
	'unknown error', 'connection failed', 'out of memory', 'parse error', 'system error'];

/*
 * The sentence for a failed call, null for success. what tells the action:
 *   get: true          the call was a page of a list
 *   subject            "example.com" or "This rule", for duplicates
 *   invalid            what status 2 means for this request
 *   verb               "change the domain list", for a refused access
 */
export function explain(r, what = {})
{
	if (r.transport)
		return `The router could not be reached (${r.message}).`;
	if (r.tooLarge)
		return `The request was not sent: at ${r.tooLarge} bytes it is larger than the router reads (65536).`;
	if (r.ended)
		return 'Your session has ended. Please log in again.';
	switch (r.error) {
	case undefined:
		break;
	case -32002:
		return `Your account may not do this: ${what.verb ?? 'use this function'}.`;
	case -32000:
		return 'The filter service is not running on the router.';
	case -32003:
		return 'The router did not answer in time. Please try again.';
	default:
		return `The web server refused the request: ${r.message} (${r.error}).`;
	}
	switch (r.status) {
	case 0:
		return null;
	case 2:
		return what.invalid ?? 'The router found a field missing or wrong.';
	case 4:
		return 'The filter service is not running on the router.';
	case 7:
		return 'The router did not answer in time. Please try again.';
	case 8:
		if (what.get)
			return 'This page of the list is too large to send at once: choose fewer entries per page.';
		return `${what.subject ?? 'This entry'} is already in the list.`;
	case 9:
		return `${what.subject ?? 'The new entry'} could not be stored by the router; the old entry was kept.`;
	default:
		return `The router answered with status ${r.status} (${STATUS_NAMES[r.status] ?? 'unknown'}).`;
	}
}
