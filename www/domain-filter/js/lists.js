/* The two simple lists, domains and MAC addresses: mode, one page of the
 * list at a time, add, edit, delete, clean, import and export. */
import { h, replace, field, confirmDialog, download } from './dom.js';
import { call, getPage, getAll, granted, readMethod } from './rpc.js';
import { asciiDomain, bytes, checkDomain, checkMac, checkName, chunks, cutText, explain } from './check.js';
import { notify, report } from './notice.js';

export const DOMAINS = {
	id: 'domains',
	title: 'Domains',
	method: 'domain_filter_deal',
	get: 'domain_filter_get',
	reply: 'dns_list',
	array: 'dns_array',
	what: 'domain list',
	many: 'domain names',
	fields: [
		{ key: 'dns', label: 'Domain name', check: checkDomain, size: 40,
			hint: 'For example example.com; an international name is changed to the form DNS uses.',
			/* what DNS and the router use: the ASCII form */
			convert: asciiDomain },
	],
	modes: [
		[1, 'Allow list', 'Devices behind the router can reach only the domains in this list; everything else is blocked.'],
		[0, 'Block list', 'The domains in this list are blocked; everything else can be reached.'],
	],
	importHint: 'One domain name per line; empty lines and lines starting with # are skipped.',
	importNote: 'Names already in the list stay as they were.',
	fromLine: line => ({ dns: line }),
	toLine: e => e.dns,
	label: e => e.dns,
	file: 'domains.txt',
	/* how the router matches the names (the reply of get_match), in
	 * words a user can act on */
	matchNote: data => {
		if (data.match === 'pending')
			return 'The filter is starting: it is finding out how this router can match names.';
		if (data.match === 'kernel')
			return 'The router checks the name of every connection itself: a listed name and all names under it are filtered for every device, whichever DNS server it asks.';
		const trouble = {
			'no queue support': ' Now no name is filtered: the router\'s system lacks the netfilter queue (install kmod-nfnetlink-queue and the NFQUEUE target, then restart the filter).',
			'queue busy': ' Now no name is filtered: another program on the router reads the DNS answers (queue 5300); stop it, then restart the filter.',
			failed: ' Now no name is filtered: the router could not start reading DNS answers; it keeps trying.',
			pending: ' The router is starting to read DNS answers; filtering begins in a moment.',
		};
		return 'The router filters the addresses that DNS answers give for the listed names (and names under them). This works for devices that ask the router, or a DNS server through it, without encryption: turn off "secure DNS" (DNS over HTTPS or TLS) on them, and a device that looked a name up before it was listed is filtered from its next lookup.' +
			(trouble[data.queue] ?? '');
	},
	/* the switch of the DNS guard, reported by get_match */
	guard: true,
};

/* How the router matches the domain names, and its DNS guard: the
 * read-only method, for every account that has it; an account granted
 * only the changes asks the list's own method. */
function getMatch()
{
	return granted('domain_filter', 'domain_filter_get_match') || !granted('domain_filter', 'domain_filter_deal') ?
		call('domain_filter', 'domain_filter_get_match', {}) :
		call('domain_filter', 'domain_filter_deal', { action: 'get_match' });
}

export const MACS = {
	id: 'macs',
	title: 'MAC addresses',
	method: 'mac_filter_deal',
	get: 'mac_filter_get',
	reply: 'mac_list',
	array: 'mac_array',
	what: 'MAC address list',
	many: 'devices',
	fields: [
		{ key: 'mac', label: 'MAC address', check: checkMac, size: 17,
			hint: 'Six pairs of hex digits, like 00:11:22:33:44:55' },
		/* past max the user is offered the cut (readInputs), an import
		 * leaves the line out */
		{ key: 'name', label: 'Name', check: t => checkName(t, Infinity, false), size: 30, max: 127,
			hint: 'Optional, to recognise the device. An address already listed takes the new name.' },
	],
	modes: [
		[1, 'Allow list', 'Only the devices in this list may open new connections through the router; all other devices may not.'],
		[0, 'Block list', 'The devices in this list may not open new connections through the router; all other devices may.'],
	],
	importHint: 'One device per line: its MAC address, a space, then its name. Empty lines and lines starting with # are skipped.',
	importNote: 'Addresses already in the list took the names given here.',
	/* an address listed already takes the new name: "add" answers 0
	 * for that too */
	renames: true,
	same: (a, b) => a.mac.toUpperCase().replace(/-/g, ':') === b.mac.toUpperCase().replace(/-/g, ':'),
	fromLine: line => {
		const m = /^(\S+)\s*(.*)$/.exec(line);
		return { mac: m[1], name: m[2] };
	},
	toLine: e => (e.name ? `${e.mac} ${e.name}` : e.mac),
	label: e => (e.name ? `${e.mac} (${e.name})` : e.mac),
	file: 'mac-addresses.txt',
};

const PAGE_SIZES = [100, 250, 500, 1000];

/* the first problem of an entry, with the field it belongs to */
function problem(cfg, entry)
{
	for (const [i, f] of cfg.fields.entries()) {
		const why = f.check(entry[f.key]);
		if (why)
			return { index: i, why };
	}
	return null;
}

/* An entry as typed, made what the router keeps: international domain
 * names in their ASCII form. notes: what was changed, for the user. */
function convert(cfg, entry, notes = [])
{
	for (const f of cfg.fields) {
		if (!f.convert || !entry[f.key])
			continue;
		const out = f.convert(entry[f.key]);
		if (out === null)
			continue; /* the check says why */
		if (out !== entry[f.key])
			notes.push(`${entry[f.key]} is ${out} in the form DNS uses`);
		entry[f.key] = out;
	}
	return entry;
}

/* the same entry, as the router lists it */
function sameEntry(cfg, a, b)
{
	return cfg.same ? cfg.same(a, b) && a.name === b.name : cfg.fields.every(f => a[f.key] === b[f.key]);
}

export function listView(cfg)
{
	const id = cfg.id;
	const st = { start: 0, size: PAGE_SIZES[0], page: [], more: false, mode: null, unread: false,
		read: cfg.method, write: false, search: null };
	const deal = args => call('domain_filter', cfg.method, args);
	const writing = { verb: `change the ${cfg.what}` };

	const heading = h('h2', { id: `${id}-title`, tabindex: -1 }, cfg.title);
	const matchNote = cfg.matchNote && h('p', { class: 'hint', id: `${id}-match` });

	/* the DNS guard: shown to who may read, switched by who may write;
	 * hidden until the router says it has one */
	const guardNow = h('p', { class: 'state', id: `${id}-guard-now` });
	const guardButton = h('button', { type: 'submit', id: `${id}-guard-switch` }, 'Turn the DNS guard on');
	const guardForm = cfg.guard && h('form', { class: 'guard', id: `${id}-guard`, hidden: true,
		'aria-labelledby': `${id}-guard-title`, onsubmit: e => { e.preventDefault(); switchGuard(); } },
	h('h3', { id: `${id}-guard-title` }, 'DNS guard'),
	h('p', { class: 'hint' }, 'With the guard on, devices that ask a DNS server of their own get the router\'s answer instead, and DNS over TLS or QUIC (port 853) is blocked, so they cannot step around this list.'),
	guardNow, guardButton);

	function showGuard(value)
	{
		st.guard = value;
		if (!guardForm)
			return;
		/* a router without the guard does not report it */
		guardForm.hidden = !Number.isInteger(value);
		if (guardForm.hidden)
			return;
		const on = value === 1;
		replace(guardNow, 'The DNS guard is ', h('strong', {}, on ? 'on' : 'off'), '.');
		guardButton.textContent = on ? 'Turn the DNS guard off' : 'Turn the DNS guard on';
		guardButton.hidden = !st.write;
	}

	/* the router answers a change it did not make with success too: the
	 * state is read back */
	async function switchGuard()
	{
		const want = st.guard === 1 ? 0 : 1;
		const r = await deal({ action: 'set_dns_guard', dns_guard: want });
		if (!report(r, { ...writing, invalid: 'The router did not take the change of the DNS guard.' }))
			return;
		const back = await getMatch();
		const now = back.status === 0 ? back.data?.dns_guard : undefined;
		showGuard(Number.isInteger(now) ? now : want);
		if (Number.isInteger(now) && (now === 1) !== (want === 1))
			notify(`The DNS guard is still ${now === 1 ? 'on' : 'off'}: the router did not change it.`, 'error');
		else
			notify(want === 1 ? 'The DNS guard is on now.' : 'The DNS guard is off now.');
	}

	/* mode: chosen with the radios, applied with the button */
	const modeNow = h('p', { class: 'current' });
	const modeRadios = cfg.modes.map(([value, label, text]) => {
		const rid = `${id}-mode-${value}`;
		const input = h('input', { type: 'radio', name: `${id}-mode`, id: rid, value,
			'aria-describedby': `${rid}-text` });
		return { value, label, text, input, el: h('div', { class: 'choice' }, input,
			h('label', { for: rid }, label), h('p', { id: `${rid}-text`, class: 'hint' }, text)) };
	});
	const modeButton = h('button', { type: 'submit' }, 'Use this mode');
	const modeFields = h('fieldset', {}, h('legend', {}, 'Mode'), modeRadios.map(r => r.el));
	const modeForm = h('form', { class: 'mode', onsubmit: e => { e.preventDefault(); setMode(); } },
		modeFields, modeNow, modeButton);

	function chosenMode()
	{
		return modeRadios.find(r => r.input.checked)?.value;
	}

	function showMode(mode)
	{
		st.mode = mode;
		/* every value but 1 works as a block list */
		const active = modeRadios.find(r => r.value === (mode === 1 ? 1 : 0));
		active.input.checked = true;
		if (st.write)
			replace(modeNow, 'In use now: ', h('strong', {}, active.label), '.');
		else
			replace(modeNow, 'Mode in use: ', h('strong', {}, active.label), '. ', active.text);
	}

	async function setMode()
	{
		const mode = chosenMode();
		if (mode === undefined)
			return notify('Choose a mode first.', 'error');
		const label = modeRadios.find(m => m.value === mode).label;
		if (mode === (st.mode === 1 ? 1 : 0))
			return notify(`${cfg.title}: ${label} is in use already.`);
		const r = await deal({ action: 'set_mode', mode });
		if (report(r, { ...writing, invalid: 'The router did not take the mode.' }, `${cfg.title}: ${label} in use now.`))
			showMode(mode);
	}

	/* add: a "mod" with no old entry adds the new one and, unlike "add",
	 * answers 8 when it is already in the list */
	const addInputs = cfg.fields.map(f => h('input', { type: 'text', size: f.size,
		autocomplete: 'off', spellcheck: false }));
	const addForm = h('form', { class: 'add', onsubmit: e => { e.preventDefault(); add(); } },
		h('h3', {}, `Add to the list`),
		cfg.fields.map((f, i) => field(`${id}-add-${f.key}`, f.label, addInputs[i], f.hint)),
		h('button', { type: 'submit' }, 'Add'));

	/* The entry in the boxes, as the router will keep it, or null after
	 * saying what is wrong. A name longer than the router keeps is cut
	 * only when the user agrees, never silently by the router. */
	async function readInputs(inputs, notes)
	{
		const entry = {};
		cfg.fields.forEach((f, i) => { entry[f.key] = inputs[i].value.trim(); });
		convert(cfg, entry, notes);
		const bad = problem(cfg, entry);
		inputs.forEach((input, i) => input.toggleAttribute('aria-invalid', bad?.index === i));
		if (bad) {
			notify(bad.why, 'error');
			inputs[bad.index].focus();
			return null;
		}
		for (const [i, f] of cfg.fields.entries()) {
			if (!f.max || bytes(entry[f.key]) <= f.max)
				continue;
			const cut = cutText(entry[f.key], f.max);
			if (!await confirmDialog(`The ${f.label.toLowerCase()} is longer than the router keeps (${f.max} bytes): it would be stored as "${cut}". Shorten it to that?`, 'Shorten')) {
				inputs[i].setAttribute('aria-invalid', '');
				notify(`The ${f.label.toLowerCase()} is longer than ${f.max} bytes; shorten it.`, 'error');
				inputs[i].focus();
				return null;
			}
			entry[f.key] = inputs[i].value = cut;
		}
		return entry;
	}

	/* A new entry goes to the head of the list; a renamed one keeps its
	 * place. So it was a rename when the head did not become the entry,
	 * or was its address before. */
	async function renamed(entry, headBefore)
	{
		const after = await getPage(st.read, 0, 1);
		const head = after.status === 0 ? after.data[cfg.reply]?.[0] : null;
		if (!head)
			return false;
		return !(cfg.same(head, entry) && head.name === entry.name) ||
			(headBefore !== undefined && cfg.same(headBefore, entry));
	}

	async function add()
	{
		const notes = [];
		const entry = await readInputs(addInputs, notes);
		if (!entry)
			return;
		let headBefore;
		if (cfg.renames) {
			const before = await getPage(st.read, 0, 1);
			headBefore = before.status === 0 ? before.data[cfg.reply]?.[0] : undefined;
		}
		const r = await deal({ action: 'mod', old_array: [], new_array: [entry] });
		const what = { ...writing, subject: cfg.label(entry), invalid: `The router found ${cfg.label(entry)} incomplete.` };
		if (!report(r, what))
			return;
		const converted = notes.length ? ` (${notes.join('; ')})` : '';
		if (cfg.renames && await renamed(entry, headBefore))
			notify(entry.name ? `${entry.mac} was in the list already; it is now named ${entry.name}.` :
				`${entry.mac} was in the list already; it now has no name.`);
		else
			notify(`Added ${cfg.label(entry)}${converted}.`);
		/* only what was sent: typing may have gone on meanwhile */
		if (cfg.fields.every((f, i) => convert(cfg, { [f.key]: addInputs[i].value.trim() })[f.key] === entry[f.key]))
			addInputs.forEach(i => { i.value = ''; });
		addInputs[0].focus();
		st.start = 0;
		await load();
	}

	/* the list: one page at a time */
	const search = h('input', { type: 'search', oninput: () => render() });
	const searchAll = h('button', { type: 'button', onclick: () => findAll() }, 'Search the whole list');
	const searchCancel = h('button', { type: 'button', hidden: true, onclick: () => { if (st.search) st.search.stop = true; } }, 'Stop searching');
	const found = h('div', { class: 'found', id: `${id}-found`, role: 'status' });
	const sizeSelect = h('select', { onchange: () => { st.size = Number(sizeSelect.value); st.start = 0; load(); } },
		PAGE_SIZES.map(n => h('option', { value: n }, String(n))));
	const goPrev = () => { st.start = Math.max(0, st.start - st.size); load(); };
	const goNext = () => { st.start += st.size; load(); };
	const prev = h('button', { type: 'button', onclick: goPrev }, 'Previous page');
	const next = h('button', { type: 'button', onclick: goNext }, 'Next page');
	/* the same below the table, for a long page; the range is said above */
	const prevBelow = h('button', { type: 'button', onclick: goPrev }, 'Previous page');
	const nextBelow = h('button', { type: 'button', onclick: goNext }, 'Next page');
	const range = h('span', { class: 'range', 'aria-live': 'polite' });
	const caption = h('caption', {}, cfg.title);
	const thead = h('thead', {});
	const tbody = h('tbody', {});
	const table = h('table', { class: 'entries' }, caption, thead, tbody);

	/* aria-busy tells assistive technology (and the tests) when the page
	 * of the list has come in */
	async function load(focusRow)
	{
		section.setAttribute('aria-busy', 'true');
		try {
			await fetchPage(focusRow);
			/* the way is chosen at the router's start: asked once, after
			 * the list, which does not wait for it; nothing from a daemon
			 * that does not know the method */
			if (matchNote && !matchNote.textContent && !st.unread)
				getMatch().then(r => {
					const data = r.status === 0 && r.data ? r.data : null;
					replace(matchNote, data ? cfg.matchNote(data) : '');
					showGuard(data?.dns_guard);
				});
		} finally {
			section.setAttribute('aria-busy', 'false');
		}
	}

	async function fetchPage(focusRow)
	{
		/* one more than shown tells whether a next page exists */
		const r = await getPage(st.read, st.start, st.size + 1);
		st.unread = !report(r, { get: true, verb: `read the ${cfg.what}` });
		if (st.unread) {
			st.page = [];
			st.more = false;
			render();
			return;
		}
		const list = r.data[cfg.reply] ?? [];
		if (!list.length && st.start > 0) {
			/* the page emptied under us: show the one before */
			st.start = Math.max(0, st.start - st.size);
			return fetchPage(focusRow);
		}
		st.more = list.length > st.size;
		st.page = list.slice(0, st.size);
		if (Number.isInteger(r.data.mode))
			showMode(r.data.mode);
		render(focusRow);
	}

	function render(focusRow)
	{
		const q = search.value.trim().toLowerCase();
		const shown = q ? st.page.filter(e => cfg.fields.some(f => String(e[f.key]).toLowerCase().includes(q))) : st.page;
		const first = st.start + 1, last = st.start + st.page.length;
		let where = st.page.length ? `Entries ${first} to ${last}` : (st.start ? `No entries from ${first} on` : 'The list is empty');
		if (st.unread)
			where = 'The list could not be read';
		replace(range, where + (q ? `; ${shown.length} of them contain "${search.value.trim()}"` : ''));
		/* a pager button that goes disabled hands the focus to the other */
		const had = document.activeElement;
		prev.disabled = prevBelow.disabled = st.start === 0;
		next.disabled = nextBelow.disabled = !st.more;
		const other = new Map([[next, prev], [prev, next], [nextBelow, prevBelow], [prevBelow, nextBelow]]);
		if (had.disabled && other.has(had))
			other.get(had).focus();
		/* nothing to export or remove in an empty list */
		const empty = st.unread || (st.start === 0 && !st.page.length);
		exportButton.disabled = cleanButton.disabled = empty;
		searchAll.disabled = empty && !st.search;
		replace(thead, h('tr', {}, cfg.fields.map(f => h('th', { scope: 'col' }, f.label)),
			st.write && h('th', { scope: 'col' }, 'Actions')));
		table.classList.toggle('read-only', !st.write);
		replace(tbody, shown.length ? shown.map(row) :
			h('tr', {}, h('td', { colspan: cfg.fields.length + (st.write ? 1 : 0), class: 'empty' },
				st.unread ? 'The list could not be read.' : q ? 'No entry on this page contains this text.' : 'No entries.')));
		if (focusRow !== undefined && st.write) {
			const buttons = tbody.querySelectorAll('button.edit');
			(buttons[Math.min(focusRow, buttons.length - 1)] ?? addInputs[0]).focus();
		}
	}

	function row(entry, index)
	{
		const tr = h('tr', {}, cfg.fields.map(f => h('td', {}, entry[f.key])),
			st.write && h('td', { class: 'actions' },
				h('button', { type: 'button', class: 'edit', 'aria-label': `Edit ${cfg.label(entry)}`,
					onclick: () => edit(tr, entry, index) }, 'Edit'),
				h('button', { type: 'button', class: 'delete', 'aria-label': `Delete ${cfg.label(entry)}`,
					onclick: () => remove(entry, index) }, 'Delete')));
		return tr;
	}

	/* Is the entry on the page shown now, as the router has it now? */
	async function onThisPage(entry)
	{
		const r = await getPage(st.read, st.start, st.size + 1);
		if (r.status !== 0)
			return null;
		return (r.data[cfg.reply] ?? []).some(e => sameEntry(cfg, e, entry));
	}

	/* The router answers a delete or a change of an entry it does not have
	 * with success: the page looks first and reads back after, and says
	 * plainly what did not happen. */
	function edit(tr, entry, index)
	{
		const inputs = cfg.fields.map(f => h('input', { type: 'text', size: f.size, value: entry[f.key],
			spellcheck: false, 'aria-label': `${f.label} for ${cfg.label(entry)}` }));
		const save = async () => {
			const notes = [];
			const changed = await readInputs(inputs, notes);
			if (!changed)
				return;
			if (await onThisPage(entry) === false) {
				notify(`${cfg.label(entry)} was not in the list (any more): nothing was changed.`, 'error');
				return load(index);
			}
			const r = await deal({ action: 'mod', old_array: [entry], new_array: [changed] });
			const what = { ...writing, subject: cfg.label(changed), invalid: `The router found ${cfg.label(changed)} incomplete.` };
			if (!report(r, what))
				return;
			await load(index);
			const moved = !sameEntry(cfg, entry, changed);
			if (moved && st.page.some(e => sameEntry(cfg, e, entry)))
				notify(`${cfg.label(entry)} is still there: the router did not change it.`, 'error');
			else
				notify(`Changed ${cfg.label(entry)} to ${cfg.label(changed)}${notes.length ? ` (${notes.join('; ')})` : ''}.`);
		};
		for (const input of inputs)
			input.addEventListener('keydown', e => {
				if (e.key === 'Enter')
					save();
				else if (e.key === 'Escape')
					render(index);
			});
		replace(tr, inputs.map(i => h('td', {}, i)), h('td', { class: 'actions' },
			h('button', { type: 'button', onclick: save }, 'Save'),
			h('button', { type: 'button', onclick: () => render(index) }, 'Cancel')));
		inputs[0].focus();
	}

	async function remove(entry, index)
	{
		if (!await confirmDialog(`Delete ${cfg.label(entry)} from the ${cfg.what}?`, 'Delete'))
			return render(index);
		if (await onThisPage(entry) === false) {
			notify(`${cfg.label(entry)} was not in the list (any more): nothing was deleted.`, 'error');
			return load(index);
		}
		const r = await deal({ action: 'del', del_array: [entry] });
		if (!report(r, { ...writing, invalid: `The router found ${cfg.label(entry)} incomplete.` }))
			return;
		await load(index);
		if (st.page.some(e => sameEntry(cfg, e, entry)))
			notify(`${cfg.label(entry)} is still there: the router did not delete it. "Remove all" removes every entry.`, 'error');
		else
			notify(`Deleted ${cfg.label(entry)}.`);
	}

	/* the whole list searched, page after page in the background */
	async function findAll()
	{
		const q = search.value.trim().toLowerCase();
		if (!q) {
			notify('Type the text to search for first.', 'error');
			return search.focus();
		}
		if (st.search)
			return;
		const job = st.search = { stop: false };
		const size = st.size;
		searchAll.disabled = true;
		searchCancel.hidden = false;
		replace(found, `Searching the whole list for "${search.value.trim()}"…`);
		const r = await getAll(st.read, cfg.reply, n => replace(found, `Searching the whole list: ${n} entries read…`),
			1000, () => job.stop);
		st.search = null;
		searchAll.disabled = false;
		searchCancel.hidden = true;
		if (r.cancelled) {
			replace(found, `Search stopped after ${r.entries.length} entries.`);
			return searchAll.focus();
		}
		if (!report(r, { get: true, verb: `read the ${cfg.what}` }))
			return replace(found, 'The list could not be searched.');
		const hits = [];
		r.entries.forEach((e, i) => {
			if (cfg.fields.some(f => String(e[f.key]).toLowerCase().includes(q)))
				hits.push([e, i]);
		});
		const pages = Math.max(1, Math.ceil(r.entries.length / size));
		const MAX_SHOWN = 200;
		replace(found,
			h('p', {}, hits.length ? `${hits.length} of ${r.entries.length} entries contain "${search.value.trim()}"` +
				(hits.length > MAX_SHOWN ? `; the first ${MAX_SHOWN} are listed.` : ':') :
				`No entry of the ${r.entries.length} contains "${search.value.trim()}".`),
			hits.length && h('ul', {}, hits.slice(0, MAX_SHOWN).map(([e, i]) => {
				const page = Math.floor(i / size) + 1;
				return h('li', {}, cfg.label(e), ' – ', h('a', { href: `#${id}`, onclick: ev => {
					ev.preventDefault();
					st.size = size;
					sizeSelect.value = String(size);
					st.start = (page - 1) * size;
					load().then(() => table.scrollIntoView({ block: 'start' }));
				} }, `page ${page} of ${pages}`));
			})));
		found.scrollIntoView({ block: 'nearest' });
	}

	/* import, export, clean */
	const importText = h('textarea', { rows: 6, cols: 50, spellcheck: false });
	/* emptied once read, so that choosing the same file again reads it again */
	const importFile = h('input', { type: 'file', accept: '.txt,text/plain',
		onchange: async () => {
			importText.value = await importFile.files[0]?.text() ?? '';
			importFile.value = '';
		} });
	const importButton = h('button', { type: 'button', onclick: () => bulkImport() }, 'Import');
	const exportButton = h('button', { type: 'button', onclick: () => bulkExport() }, 'Export as a text file');
	const cleanButton = h('button', { type: 'button', class: 'danger', onclick: () => clean() }, 'Remove all…');
	const progress = h('progress', { max: 1, value: 0, hidden: true, 'aria-labelledby': `${id}-progress` });
	const progressText = h('p', { id: `${id}-progress`, role: 'status', class: 'progress' });

	/* aria-disabled rather than disabled, so the button keeps the focus */
	let running = false;
	function busy(on)
	{
		running = on;
		for (const b of [importButton, exportButton, cleanButton])
			b.setAttribute('aria-disabled', String(on));
	}

	async function bulkImport()
	{
		if (running)
			return;
		const entries = [], bad = [], seen = new Set();
		let converted = 0;
		importText.value.split(/\r?\n/).forEach((raw, i) => {
			const line = raw.trim();
			if (!line || line.startsWith('#'))
				return;
			const notes = [];
			const e = convert(cfg, cfg.fromLine(line), notes);
			const p = problem(cfg, e) ?? cfg.fields.map(f => f.max && bytes(e[f.key]) > f.max ?
				{ why: `The ${f.label.toLowerCase()} is longer than the router keeps (${f.max} bytes).` } : null).find(x => x);
			if (p)
				bad.push(`line ${i + 1}: ${p.why}`);
			else if (!seen.has(cfg.toLine(e))) {
				converted += notes.length;
				seen.add(cfg.toLine(e));
				entries.push(e);
			}
		});
		const skipped = bad.length ? ` ${bad.length} line(s) were left out, ${bad.slice(0, 3).join(' ')}` : '';
		const asAscii = converted ? ` ${converted} international name(s) were changed to the form DNS uses.` : '';
		if (!entries.length) {
			notify(`Nothing to import.${skipped}`, 'error');
			return;
		}

		/* in pieces that each stay well inside one bus message */
		busy(true);
		progress.hidden = false;
		progress.max = entries.length;
		let sent = 0, why = null;
		const parts = chunks(entries);
		for (const part of parts) {
			progress.value = sent;
			replace(progressText, `Importing: ${sent} of ${entries.length} sent.`);
			const r = await deal({ action: 'add', [cfg.array]: part });
			const what = { ...writing, invalid: 'The router found an entry incomplete.' };
			if (!report(r, what)) {
				why = explain(r, what);
				break;
			}
			sent += part.length;
		}
		const ok = !why;
		progress.value = sent;
		/* the reason stays beside the button too, not only at the top */
		replace(progressText, `Imported ${sent} of ${entries.length}` +
			(ok ? ` in ${parts.length} request(s).` : `. ${why}`));
		busy(false);
		if (ok) {
			notify(`Imported ${sent} ${cfg.many}. ${cfg.importNote}${asAscii}${skipped}`,
				bad.length ? 'error' : 'ok', true);
			importText.value = '';
		}
		st.start = 0;
		await load();
	}

	async function bulkExport()
	{
		if (running || exportButton.disabled)
			return;
		busy(true);
		progress.hidden = true;
		const r = await getAll(st.read, cfg.reply,
			n => replace(progressText, `Exporting: ${n} ${cfg.many} read.`));
		busy(false);
		if (!report(r, { get: true, verb: `read the ${cfg.what}` }))
			return;
		const text = r.entries.map(cfg.toLine).join('\n');
		download(cfg.file, text && text + '\n');
		replace(progressText, `Exported ${r.entries.length} ${cfg.many}.`);
		notify(`Exported ${r.entries.length} ${cfg.many} to ${cfg.file}.`, 'ok', true);
	}

	async function clean()
	{
		if (running || cleanButton.disabled)
			return;
		if (!await confirmDialog(`Remove every entry from the ${cfg.what}? This cannot be undone; export the list first to keep a copy.`, 'Remove all'))
			return cleanButton.focus();
		const r = await deal({ action: 'clean' });
		if (report(r, writing, `The ${cfg.what} is now empty.`)) {
			st.start = 0;
			await load();
		}
		(cleanButton.disabled ? heading : cleanButton).focus();
	}

	const denied = h('p', { class: 'note', hidden: true },
		`Your account may not read the ${cfg.what}.`);
	const readOnly = h('p', { class: 'note', hidden: true },
		`Your account may read the ${cfg.what} but not change it.`);
	const importPart = h('div', {},
		field(`${id}-import`, 'Entries to import', importText, cfg.importHint),
		field(`${id}-import-file`, 'Or read them from a text file', importFile));
	const bulkTitle = h('h3', {}, 'Import, export, remove all');
	const body = h('div', {}, matchNote, guardForm, modeForm, addForm,
		h('h3', {}, 'The list'),
		h('div', { class: 'toolbar' },
			field(`${id}-search`, 'Search', search),
			h('div', { class: 'buttons search' }, searchAll, searchCancel),
			field(`${id}-size`, 'Entries per page', sizeSelect),
			h('div', { class: 'pager' }, prev, range, next)),
		found,
		h('div', { class: 'scroll' }, table),
		h('div', { class: 'pager below' }, prevBelow, nextBelow),
		bulkTitle,
		h('div', { class: 'bulk' }, importPart,
			h('div', { class: 'buttons' }, importButton, exportButton, cleanButton),
			progress, progressText));
	const section = h('section', { id: `view-${id}`, class: 'view', 'aria-labelledby': `${id}-title`, hidden: true },
		heading, denied, readOnly, body);

	function show()
	{
		/* rpcd grants whole methods: the list's read-only method to who
		 * may read, its one "_deal" method to who may change it */
		st.write = granted('domain_filter', cfg.method);
		st.read = readMethod(cfg.method, cfg.get);
		const may = st.write || granted('domain_filter', cfg.get);
		denied.hidden = may;
		readOnly.hidden = !may || st.write;
		body.hidden = !may;
		/* who may only read sees the list, its mode and the export */
		for (const el of [modeFields, modeButton, addForm, importPart, importButton, cleanButton])
			el.hidden = !st.write;
		guardButton.hidden = !st.write;
		replace(bulkTitle, st.write ? 'Import, export, remove all' : 'Export');
		if (may)
			return load();
		section.setAttribute('aria-busy', 'false');
	}

	return { id, title: cfg.title, section, heading, show };
}
