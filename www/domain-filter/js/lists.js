/* The two simple lists, domains and MAC addresses: mode, one page of the
 * list at a time, add, edit, delete, clean, import and export. */
import { h, replace, field, confirmDialog, download } from './dom.js';
import { call, getPage, getAll, granted } from './rpc.js';
import { checkDomain, checkMac, checkName, chunks, explain } from './check.js';
import { notify, report } from './notice.js';

export const DOMAINS = {
	id: 'domains',
	title: 'Domains',
	method: 'domain_filter_deal',
	reply: 'dns_list',
	array: 'dns_array',
	what: 'domain list',
	many: 'domain names',
	fields: [
		{ key: 'dns', label: 'Domain name', check: checkDomain, size: 40,
			hint: 'For example example.com' },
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
	/* how the router matches the names, in one sentence; nothing from a
	 * daemon that does not know the action */
	matchNote: async deal => {
		const r = await deal({ action: 'get_match' });
		if (r.status !== 0 || !r.data)
			return '';
		if (r.data.match === 'kernel')
			return 'Names are matched by the router\'s kernel.';
		const trouble = {
			'no queue support': ' The router cannot read DNS answers (its kernel lacks the netfilter queue): no name is filtered now.',
			'queue busy': ' Another program on the router reads the DNS answers: no name is filtered now.',
			failed: ' The router could not start reading DNS answers; it is tried again.',
		};
		return 'Names are learned from the DNS answers the router passes on: devices must use the router, or a DNS server reached through it, without encryption.' +
			(trouble[r.data.queue] ?? '');
	},
};

export const MACS = {
	id: 'macs',
	title: 'MAC addresses',
	method: 'mac_filter_deal',
	reply: 'mac_list',
	array: 'mac_array',
	what: 'MAC address list',
	many: 'devices',
	fields: [
		{ key: 'mac', label: 'MAC address', check: checkMac, size: 17,
			hint: 'Six pairs of hex digits, like 00:11:22:33:44:55' },
		{ key: 'name', label: 'Name', check: t => checkName(t, 127, false), size: 30,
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

export function listView(cfg)
{
	const id = cfg.id;
	const st = { start: 0, size: PAGE_SIZES[0], page: [], more: false, mode: null, unread: false };
	const deal = args => call('domain_filter', cfg.method, args);
	const writing = { verb: `change the ${cfg.what}` };

	const heading = h('h2', { id: `${id}-title`, tabindex: -1 }, cfg.title);
	const matchNote = cfg.matchNote && h('p', { class: 'hint', id: `${id}-match` });

	/* mode: chosen with the radios, applied with the button */
	const modeNow = h('p', { class: 'current' });
	const modeRadios = cfg.modes.map(([value, label, text]) => {
		const rid = `${id}-mode-${value}`;
		const input = h('input', { type: 'radio', name: `${id}-mode`, id: rid, value,
			'aria-describedby': `${rid}-text` });
		return { value, label, input, el: h('div', { class: 'choice' }, input,
			h('label', { for: rid }, label), h('p', { id: `${rid}-text`, class: 'hint' }, text)) };
	});
	const modeButton = h('button', { type: 'submit' }, 'Use this mode');
	const modeForm = h('form', { class: 'mode', onsubmit: e => { e.preventDefault(); setMode(); } },
		h('fieldset', {}, h('legend', {}, 'Mode'), modeRadios.map(r => r.el)), modeNow, modeButton);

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
		replace(modeNow, 'In use now: ', h('strong', {}, active.label), '.');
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

	function readInputs(inputs)
	{
		const entry = {};
		cfg.fields.forEach((f, i) => { entry[f.key] = inputs[i].value.trim(); });
		const bad = problem(cfg, entry);
		inputs.forEach((input, i) => input.toggleAttribute('aria-invalid', bad?.index === i));
		if (bad) {
			notify(bad.why, 'error');
			inputs[bad.index].focus();
			return null;
		}
		return entry;
	}

	/* A new entry goes to the head of the list; a renamed one keeps its
	 * place. So it was a rename when the head did not become the entry,
	 * or was its address before. */
	async function renamed(entry, headBefore)
	{
		const after = await getPage(cfg.method, 0, 1);
		const head = after.status === 0 ? after.data[cfg.reply]?.[0] : null;
		if (!head)
			return false;
		return !(cfg.same(head, entry) && head.name === entry.name) ||
			(headBefore !== undefined && cfg.same(headBefore, entry));
	}

	async function add()
	{
		const entry = readInputs(addInputs);
		if (!entry)
			return;
		let headBefore;
		if (cfg.renames) {
			const before = await getPage(cfg.method, 0, 1);
			headBefore = before.status === 0 ? before.data[cfg.reply]?.[0] : undefined;
		}
		const r = await deal({ action: 'mod', old_array: [], new_array: [entry] });
		const what = { ...writing, subject: cfg.label(entry), invalid: `The router found ${cfg.label(entry)} incomplete.` };
		if (!report(r, what))
			return;
		if (cfg.renames && await renamed(entry, headBefore))
			notify(entry.name ? `${entry.mac} was in the list already; it is now named ${entry.name}.` :
				`${entry.mac} was in the list already; it now has no name.`);
		else
			notify(`Added ${cfg.label(entry)}.`);
		/* only what was sent: typing may have gone on meanwhile */
		if (cfg.fields.every((f, i) => addInputs[i].value.trim() === entry[f.key]))
			addInputs.forEach(i => { i.value = ''; });
		addInputs[0].focus();
		st.start = 0;
		await load();
	}

	/* the list: one page at a time */
	const search = h('input', { type: 'search', oninput: () => render() });
	const sizeSelect = h('select', { onchange: () => { st.size = Number(sizeSelect.value); st.start = 0; load(); } },
		PAGE_SIZES.map(n => h('option', { value: n }, String(n))));
	const prev = h('button', { type: 'button', onclick: () => { st.start = Math.max(0, st.start - st.size); load(); } }, 'Previous page');
	const next = h('button', { type: 'button', onclick: () => { st.start += st.size; load(); } }, 'Next page');
	const range = h('span', { class: 'range', 'aria-live': 'polite' });
	const caption = h('caption', {});
	const tbody = h('tbody', {});
	const table = h('table', { class: 'entries' }, caption,
		h('thead', {}, h('tr', {}, cfg.fields.map(f => h('th', { scope: 'col' }, f.label)),
			h('th', { scope: 'col' }, 'Actions'))), tbody);

	/* aria-busy tells assistive technology (and the tests) when the page
	 * of the list has come in */
	async function load(focusRow)
	{
		section.setAttribute('aria-busy', 'true');
		try {
			await fetchPage(focusRow);
			/* the way is chosen at the router's start: asked once, after
			 * the list, which does not wait for it */
			if (matchNote && !matchNote.textContent && !st.unread)
				cfg.matchNote(deal).then(text => replace(matchNote, text));
		} finally {
			section.setAttribute('aria-busy', 'false');
		}
	}

	async function fetchPage(focusRow)
	{
		/* one more than shown tells whether a next page exists */
		const r = await getPage(cfg.method, st.start, st.size + 1);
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
		replace(caption, `${cfg.title}: ${where.toLowerCase()}`);
		/* a pager button that goes disabled hands the focus to the other */
		const had = document.activeElement;
		prev.disabled = st.start === 0;
		next.disabled = !st.more;
		if (had.disabled)
			(had === next ? prev : next).focus();
		replace(tbody, shown.length ? shown.map(row) :
			h('tr', {}, h('td', { colspan: cfg.fields.length + 1, class: 'empty' },
				st.unread ? 'The list could not be read.' : q ? 'No entry on this page contains this text.' : 'No entries.')));
		if (focusRow !== undefined) {
			const buttons = tbody.querySelectorAll('button.edit');
			(buttons[Math.min(focusRow, buttons.length - 1)] ?? addInputs[0]).focus();
		}
	}

	function row(entry, index)
	{
		const tr = h('tr', {}, cfg.fields.map(f => h('td', {}, entry[f.key])),
			h('td', { class: 'actions' },
				h('button', { type: 'button', class: 'edit', 'aria-label': `Edit ${cfg.label(entry)}`,
					onclick: () => edit(tr, entry, index) }, 'Edit'),
				h('button', { type: 'button', class: 'delete', 'aria-label': `Delete ${cfg.label(entry)}`,
					onclick: () => remove(entry, index) }, 'Delete')));
		return tr;
	}

	function edit(tr, entry, index)
	{
		const inputs = cfg.fields.map(f => h('input', { type: 'text', size: f.size, value: entry[f.key],
			spellcheck: false, 'aria-label': `${f.label} for ${cfg.label(entry)}` }));
		const save = async () => {
			const changed = readInputs(inputs);
			if (!changed)
				return;
			const r = await deal({ action: 'mod', old_array: [entry], new_array: [changed] });
			const what = { ...writing, subject: cfg.label(changed), invalid: `The router found ${cfg.label(changed)} incomplete.` };
			if (report(r, what, `Changed ${cfg.label(entry)} to ${cfg.label(changed)}.`))
				await load(index);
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
		const r = await deal({ action: 'del', del_array: [entry] });
		if (report(r, { ...writing, invalid: `The router found ${cfg.label(entry)} incomplete.` }, `Deleted ${cfg.label(entry)}.`))
			await load(index);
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
		importText.value.split(/\r?\n/).forEach((raw, i) => {
			const line = raw.trim();
			if (!line || line.startsWith('#'))
				return;
			const e = cfg.fromLine(line);
			const p = problem(cfg, e);
			if (p)
				bad.push(`line ${i + 1}: ${p.why}`);
			else if (!seen.has(cfg.toLine(e))) {
				seen.add(cfg.toLine(e));
				entries.push(e);
			}
		});
		const skipped = bad.length ? ` ${bad.length} line(s) were left out, ${bad.slice(0, 3).join(' ')}` : '';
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
			notify(`Imported ${sent} ${cfg.many}. ${cfg.importNote}${skipped}`,
				bad.length ? 'error' : 'ok');
			importText.value = '';
		}
		st.start = 0;
		await load();
	}

	async function bulkExport()
	{
		if (running)
			return;
		busy(true);
		progress.hidden = true;
		const r = await getAll(cfg.method, cfg.reply,
			n => replace(progressText, `Exporting: ${n} ${cfg.many} read.`));
		busy(false);
		if (!report(r, { get: true, verb: `read the ${cfg.what}` }))
			return;
		const text = r.entries.map(cfg.toLine).join('\n');
		download(cfg.file, text && text + '\n');
		replace(progressText, `Exported ${r.entries.length} ${cfg.many}.`);
		notify(`Exported ${r.entries.length} ${cfg.many} to ${cfg.file}.`);
	}

	async function clean()
	{
		if (running)
			return;
		if (!await confirmDialog(`Remove every entry from the ${cfg.what}? This cannot be undone; export the list first to keep a copy.`, 'Remove all'))
			return cleanButton.focus();
		const r = await deal({ action: 'clean' });
		if (report(r, writing, `The ${cfg.what} is now empty.`)) {
			st.start = 0;
			await load();
		}
		cleanButton.focus();
	}

	/* rpcd grants the list's one method whole: who may not change the
	 * list may not read it either */
	const denied = h('p', { class: 'note', hidden: true },
		`Your account may not read or change the ${cfg.what}.`);
	const body = h('div', {}, matchNote, modeForm, addForm,
		h('h3', {}, 'The list'),
		h('div', { class: 'toolbar' },
			field(`${id}-search`, 'Search this page', search),
			field(`${id}-size`, 'Entries per page', sizeSelect),
			h('div', { class: 'pager' }, prev, range, next)),
		h('div', { class: 'scroll' }, table),
		h('h3', {}, 'Import, export, remove all'),
		h('div', { class: 'bulk' },
			field(`${id}-import`, 'Entries to import', importText, cfg.importHint),
			field(`${id}-import-file`, 'Or read them from a text file', importFile),
			h('div', { class: 'buttons' }, importButton, exportButton, cleanButton),
			progress, progressText));
	const section = h('section', { id: `view-${id}`, class: 'view', 'aria-labelledby': `${id}-title`, hidden: true },
		heading, denied, body);

	function show()
	{
		const may = granted('domain_filter', cfg.method);
		denied.hidden = may;
		body.hidden = !may;
		if (may)
			return load();
		section.setAttribute('aria-busy', 'false');
	}

	return { id, title: cfg.title, section, heading, show };
}
