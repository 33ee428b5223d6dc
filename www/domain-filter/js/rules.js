/* IP rules: a table of every rule in id order, a form to add or change
 * one, switching rules on and off, deleting them. */
import { h, replace, field, confirmDialog } from './dom.js';
import { call, getAll, granted, readMethod } from './rpc.js';
import { bytes, checkName, checkAddress, checkPort, checkTime, cutText } from './check.js';
import { notify, report } from './notice.js';

const METHOD = 'ip_filter_deal';
const READ = 'ip_filter_get';

/* bit n of day_flags is weekday n as the C library counts (0 = Sunday);
 * listed here from Monday */
const DAYS = [[1, 'Mon', 'Monday'], [2, 'Tue', 'Tuesday'], [3, 'Wed', 'Wednesday'],
	[4, 'Thu', 'Thursday'], [5, 'Fri', 'Friday'], [6, 'Sat', 'Saturday'], [0, 'Sun', 'Sunday']];

const PROTOCOLS = [['all', 'Any protocol'], ['tcp', 'TCP'], ['udp', 'UDP'],
	['TCP+UDP', 'TCP and UDP'], ['icmp', 'ICMP']];
const WITH_PORTS = new Set(['tcp', 'udp', 'TCP+UDP']);

const SCHEDULES = [[0, 'Always'], [1, 'Weekends, all day'], [2, 'Working days, all day'],
	[3, 'Chosen days and hours']];

const SPECIAL_DEVS = [['all', 'Any interface'], ['all_lan', 'All LAN interfaces'], ['all_wan', 'All WAN interfaces']];

const two = n => String(n).padStart(2, '0');
const any = t => (!t || t === 'all' ? 'any' : t);

function protoText(p)
{
	return p && p !== 'all' ? (PROTOCOLS.find(([v]) => v === p)?.[1] ?? p) : 'any';
}

function devText(d)
{
	if (d === 'all_lan')
		return 'all LAN';
	if (d === 'all_wan')
		return 'all WAN';
	return any(d);
}

function scheduleText(r)
{
	if (r.time_mode === 0)
		return 'Always';
	if (r.time_mode === 1)
		return 'Weekends';
	if (r.time_mode === 2)
		return 'Working days';
	const days = DAYS.filter(([bit]) => r.day_flags & (1 << bit)).map(([, short]) => short);
	return `${days.length ? days.join(', ') : 'No day'}; ${two(r.start_hour)}:${two(r.start_min)} to ${two(r.end_hour)}:${two(r.end_min)}`;
}

/* the attributes of a rule as the router takes them back */
const RULE_KEYS = ['name', 'enable', 'id', 'src_ip', 'dst_ip', 'proto', 'src_port', 'dst_port',
	'time_mode', 'day_flags', 'start_hour', 'start_min', 'end_hour', 'end_min',
	'in_dev', 'out_dev', 'strategy'];

function ruleArgs(r)
{
	return Object.fromEntries(RULE_KEYS.map(k => [k, r[k]]));
}

const sameRule = (a, b) => RULE_KEYS.every(k => a[k] === b[k]);

/* Interfaces a rule names that the router does not have now: the rule is
 * stored but left out of the firewall until they exist. [] when the
 * interfaces are not known. */
function missingDevs(r, devs)
{
	if (!devs)
		return [];
	return [...new Set([r.in_dev, r.out_dev])].filter(d => d && !SPECIAL_DEVS.some(([v]) => v === d) && !devs.includes(d));
}

function notApplied(missing)
{
	return `not applied: there is no interface ${missing.join(' or ')}`;
}

export function rulesView()
{
	/* devsKnown: the router said which interfaces it has */
	const st = { rules: [], devs: [], devsKnown: false, editing: null, unread: false, write: false };
	const writing = { verb: 'change the IP rules' };
	const heading = h('h2', { id: 'rules-title', tabindex: -1 }, 'IP rules');

	const tbody = h('tbody', {});
	const COLUMNS = ['Id', 'Name', 'On', 'Source', 'Destination', 'Protocol', 'Source port',
		'Destination port', 'Schedule', 'Incoming', 'Outgoing', 'Action', 'Actions'];
	const thead = h('thead', {});
	const table = h('table', { class: 'rules' },
		h('caption', {}, 'Rules in the order they are applied (by id)'), thead, tbody);

	async function load(focus)
	{
		section.setAttribute('aria-busy', 'true');
		try {
			await fetchRules(focus);
		} finally {
			section.setAttribute('aria-busy', 'false');
		}
	}

	async function fetchRules(focus)
	{
		const mayRead = granted('domain_filter', METHOD) || granted('domain_filter', READ);
		const [rules, devs] = await Promise.all([
			mayRead ? getAll(readMethod(METHOD, READ), 'list_array', () => {}, 100) : null,
			granted('domain_filter', 'ip_filter_dev_get') ? call('domain_filter', 'ip_filter_dev_get', {}) : null,
		]);
		st.devsKnown = devs?.status === 0;
		if (st.devsKnown)
			st.devs = [...new Set((devs.data.dev_array ?? []).map(d => d.dev_name))];
		else if (devs && !rules?.ended)
			report(devs, { verb: 'list the interfaces' });
		replace(devsNote, st.devs.length ? `Interfaces on the router now: ${st.devs.join(', ')}.` : '');
		st.unread = !rules || !report(rules, { get: true, verb: 'read the IP rules' });
		if (st.unread)
			st.rules = [];
		else
			/* stable: rules with the same id keep the router's order */
			st.rules = rules.entries.map((r, i) => [r, i])
				.sort((a, b) => a[0].id - b[0].id || a[1] - b[1]).map(([r]) => r);
		render(focus);
		fillDevs();
	}

	function render(focus)
	{
		const columns = st.write ? COLUMNS : COLUMNS.slice(0, -1);
		replace(thead, h('tr', {}, columns.map(c => h('th', { scope: 'col' }, c))));
		replace(tbody, st.rules.length ? st.rules.map(row) :
			h('tr', {}, h('td', { colspan: columns.length, class: 'empty' },
				st.unread ? 'The IP rules could not be read.' : 'No rules.')));
		if (focus !== undefined)
			(tbody.querySelectorAll('button.edit')[focus] ?? form.name).focus();
	}

	function row(r, index)
	{
		const label = `rule ${r.id} ${r.name}`;
		const toggle = st.write ? h('input', { type: 'checkbox', checked: r.enable !== 0, 'aria-label': `Rule ${r.id} ${r.name} on`,
			onchange: () => setEnabled(r, toggle.checked, index) }) : (r.enable !== 0 ? 'On' : 'Off');
		const missing = missingDevs(r, st.devsKnown ? st.devs : null);
		return h('tr', { class: missing.length ? 'not-applied' : null },
			h('td', { class: 'num' }, String(r.id)), h('td', {}, r.name),
			h('td', {}, toggle, missing.length && h('span', { class: 'warn' }, ' ', notApplied(missing))),
			h('td', {}, any(r.src_ip)), h('td', {}, any(r.dst_ip)), h('td', {}, protoText(r.proto)),
			h('td', {}, any(r.src_port)), h('td', {}, any(r.dst_port)), h('td', {}, scheduleText(r)),
			h('td', {}, devText(r.in_dev)), h('td', {}, devText(r.out_dev)),
			h('td', {}, r.strategy === 0 ? 'Accept' : 'Drop'),
			st.write && h('td', { class: 'actions' },
				h('button', { type: 'button', class: 'edit', 'aria-label': `Edit ${label}`, onclick: () => startEdit(r) }, 'Edit'),
				h('button', { type: 'button', class: 'delete', 'aria-label': `Delete ${label}`, onclick: () => remove(r, index) }, 'Delete')));
	}

	/* Is the rule, as the page shows it, on the router now? null when the
	 * rules cannot be read. */
	async function present(r)
	{
		const all = await getAll(readMethod(METHOD, READ), 'list_array', () => {}, 100);
		return all.status === 0 ? all.entries.some(x => sameRule(x, r)) : null;
	}

	/* The router changes a rule it does not have by adding the new one, and
	 * answers a change it did not make with success: the page looks first
	 * and reads back after, and says plainly what did not happen. The
	 * caller has loaded the rules again; notices: [done, not made]. */
	function checkChange(old, changed, [done, notMade])
	{
		if (st.rules.some(x => sameRule(x, changed)))
			notify(done);
		else if (st.rules.some(x => sameRule(x, old)))
			notify(notMade, 'error');
		else
			notify(`The rule ${old.name} is not in the list any more: the change did not take.`, 'error');
	}

	async function setEnabled(r, on, index)
	{
		const changed = { ...ruleArgs(r), enable: on ? 1 : 0 };
		const focusToggle = () => tbody.querySelectorAll('input[type=checkbox]')[index]?.focus();
		if (await present(r) === false) {
			notify(`The rule ${r.name} was not in the list (any more): nothing was switched.`, 'error');
			await load();
			return focusToggle();
		}
		const res = await call('domain_filter', METHOD, { action: 'mod', old_array: [ruleArgs(r)], new_array: [changed] });
		const ok = report(res, { ...writing, subject: `Rule ${r.name}` });
		await load();
		if (ok)
			checkChange(r, changed, [`Rule ${r.name} is now ${on ? 'on' : 'off'}.`,
				`The rule ${r.name} is still ${on ? 'off' : 'on'}: the router did not switch it.`]);
		focusToggle();
	}

	async function remove(r, index)
	{
		if (!await confirmDialog(`Delete the rule ${r.name} (id ${r.id})?`, 'Delete'))
			return render(index);
		if (await present(r) === false) {
			notify(`The rule ${r.name} was not in the list (any more): nothing was deleted.`, 'error');
			return load(index);
		}
		const res = await call('domain_filter', METHOD, { action: 'del', del_array: [ruleArgs(r)] });
		if (!report(res, writing))
			return;
		await load(index);
		/* the router answers a delete of a rule it does not have with success */
		if (st.rules.some(x => sameRule(x, r)))
			notify(`The rule ${r.name} is still there: the router did not delete it.`, 'error');
		else
			notify(`Deleted the rule ${r.name}.`);
	}

	/* the form, for a new rule or for changing one */
	const form = {
		name: h('input', { type: 'text', size: 30, autocomplete: 'off' }),
		enable: h('input', { type: 'checkbox', id: 'rule-enable' }),
		id: h('input', { type: 'number', min: -2147483648, max: 2147483647, step: 1 }),
		src_ip: h('input', { type: 'text', size: 31, spellcheck: false }),
		dst_ip: h('input', { type: 'text', size: 31, spellcheck: false }),
		proto: h('select', { onchange: () => syncForm() },
			PROTOCOLS.map(([v, label]) => h('option', { value: v }, label))),
		src_port: h('input', { type: 'text', size: 11 }),
		dst_port: h('input', { type: 'text', size: 11 }),
		/* text, not type=time: that shows AM/PM in some browsers, and the
		 * table and the router count hours 0 to 23 */
		start: h('input', { type: 'text', size: 5, inputmode: 'numeric', autocomplete: 'off', placeholder: 'HH:MM' }),
		end: h('input', { type: 'text', size: 5, inputmode: 'numeric', autocomplete: 'off', placeholder: 'HH:MM' }),
		in_dev: h('select', { onchange: () => warnDevs() }),
		out_dev: h('select', { onchange: () => warnDevs() }),
	};
	const devWarning = h('p', { class: 'warn', id: 'rule-dev-warning', role: 'status' });
	const noRules = h('p', { class: 'note', hidden: true },
		'The rules could not be read, so no rule can be added or changed now.');
	const modes = SCHEDULES.map(([v, label]) => h('input', { type: 'radio', name: 'rule-time', value: v,
		id: `rule-time-${v}`, onchange: () => syncForm() }));
	const days = DAYS.map(([bit, , long]) => h('input', { type: 'checkbox', value: bit, id: `rule-day-${bit}`,
		'aria-label': long }));
	const STRATEGIES = [[0, 'Accept: let the traffic through'], [1, 'Drop: stop the traffic']];
	const strategies = STRATEGIES.map(([v]) =>
		h('input', { type: 'radio', name: 'rule-strategy', value: v, id: `rule-strategy-${v}` }));
	const formTitle = h('h3', { id: 'rule-form-title', tabindex: -1 }, 'Add a rule');
	const submit = h('button', { type: 'submit' }, 'Add rule');
	const cancel = h('button', { type: 'button', hidden: true, onclick: () => resetForm(true) }, 'Cancel');
	const windowBox = h('div', { class: 'window' },
		h('fieldset', { class: 'days' }, h('legend', {}, 'Days'),
			DAYS.map(([bit, short], i) => h('span', { class: 'day' }, days[i], h('label', { for: `rule-day-${bit}` }, short)))),
		field('rule-start', 'From', form.start, '24-hour, like 08:00'),
		field('rule-end', 'Until (included)', form.end, 'Like 18:30; a window whose end lies before its start runs past midnight.'));
	const ports = h('div', { class: 'ports' },
		field('rule-src-port', 'Source port', form.src_port, 'Empty: any; 80 or 1000-2000'),
		field('rule-dst-port', 'Destination port', form.dst_port, 'Empty: any; 80 or 1000-2000'));

	const formEl = h('form', { class: 'rule', 'aria-labelledby': 'rule-form-title', onsubmit: e => { e.preventDefault(); save(); } },
		formTitle,
		h('div', { class: 'row' },
			field('rule-name', 'Name', form.name),
			field('rule-id', 'Id', form.id, 'Rules apply in the order of their ids.'),
			h('div', { class: 'field check' }, form.enable, h('label', { for: 'rule-enable' }, 'Rule is on'))),
		h('div', { class: 'row' },
			field('rule-src-ip', 'Source address', form.src_ip, 'Empty: any; 192.168.1.10, 192.168.1.0/24 or 192.168.1.10-192.168.1.20'),
			field('rule-dst-ip', 'Destination address', form.dst_ip, 'Empty: any; same forms')),
		h('div', { class: 'row' }, field('rule-proto', 'Protocol', form.proto), ports),
		h('fieldset', { class: 'schedule' }, h('legend', {}, 'When the rule applies'),
			SCHEDULES.map(([v, label], i) => h('span', { class: 'choice' }, modes[i], h('label', { for: `rule-time-${v}` }, label))),
			windowBox),
		h('div', { class: 'row' },
			field('rule-in-dev', 'Incoming interface', form.in_dev),
			field('rule-out-dev', 'Outgoing interface', form.out_dev)),
		devWarning,
		h('fieldset', { class: 'strategy' }, h('legend', {}, 'Action'),
			STRATEGIES.map(([v, label], i) =>
				h('span', { class: 'choice' }, strategies[i], h('label', { for: `rule-strategy-${v}` }, label)))),
		noRules,
		h('div', { class: 'buttons' }, submit, cancel));

	/* said in the form before such a rule is saved */
	function warnDevs()
	{
		const missing = missingDevs({ in_dev: form.in_dev.value, out_dev: form.out_dev.value },
			st.devsKnown ? st.devs : null);
		replace(devWarning, missing.length ? `This rule would be stored but ${notApplied(missing)} on the router now; it applies once that interface exists.` : '');
	}

	function timeMode()
	{
		return Number(modes.find(m => m.checked).value);
	}

	/* ports only where the protocol has them, days and hours only for a
	 * weekly window */
	function syncForm()
	{
		ports.hidden = !WITH_PORTS.has(form.proto.value);
		windowBox.hidden = timeMode() !== 3;
	}

	/* interface choices: the special words, then what the router has now,
	 * then whatever the rule being edited names */
	function fillDevs()
	{
		for (const sel of [form.in_dev, form.out_dev]) {
			const keep = sel.value || 'all';
			const names = [...st.devs];
			const wanted = st.editing?.[sel === form.in_dev ? 'in_dev' : 'out_dev'];
			if (wanted && !SPECIAL_DEVS.some(([v]) => v === wanted) && !names.includes(wanted))
				names.push(wanted);
			replace(sel, SPECIAL_DEVS.map(([v, label]) => h('option', { value: v }, label)),
				names.map(n => h('option', { value: n }, st.devs.includes(n) ? n : `${n} (not on the router now)`)));
			sel.value = keep;
			if (sel.selectedIndex < 0)
				sel.value = 'all';
		}
		warnDevs();
	}

	function resetForm(focus)
	{
		st.editing = null;
		for (const k of ['name', 'src_ip', 'dst_ip', 'src_port', 'dst_port'])
			form[k].value = '';
		form.enable.checked = true;
		/* no id to offer when the rules are not known */
		form.id.value = st.unread ? '' : String(st.rules.reduce((m, r) => Math.max(m, r.id), 0) + 1);
		submit.disabled = st.unread;
		noRules.hidden = !st.unread;
		form.proto.value = 'all';
		modes.forEach((m, i) => { m.checked = i === 0; });
		days.forEach(d => { d.checked = false; });
		form.start.value = '08:00';
		form.end.value = '18:00';
		strategies.forEach(s => { s.checked = s.value === '1'; });
		replace(formTitle, 'Add a rule');
		replace(submit, 'Add rule');
		cancel.hidden = true;
		fillDevs();
		form.in_dev.value = form.out_dev.value = 'all';
		warnDevs();
		syncForm();
		if (focus)
			form.name.focus();
	}

	function startEdit(r)
	{
		st.editing = r;
		for (const k of ['name', 'src_ip', 'dst_ip', 'src_port', 'dst_port'])
			form[k].value = r[k] === 'all' && k.endsWith('port') ? '' : r[k];
		form.enable.checked = r.enable !== 0;
		form.id.value = String(r.id);
		const proto = r.proto || 'all';
		if (![...form.proto.options].some(o => o.value === proto))
			form.proto.append(h('option', { value: proto }, proto));
		form.proto.value = proto;
		const mode = Math.min(Math.max(r.time_mode, 0), 3);
		modes.forEach(m => { m.checked = Number(m.value) === mode; });
		days.forEach(d => { d.checked = mode === 3 && (r.day_flags & (1 << Number(d.value))) !== 0; });
		form.start.value = `${two(r.start_hour)}:${two(r.start_min)}`;
		form.end.value = `${two(r.end_hour)}:${two(r.end_min)}`;
		fillDevs();
		form.in_dev.value = r.in_dev || 'all';
		form.out_dev.value = r.out_dev || 'all';
		warnDevs();
		strategies.forEach(s => { s.checked = Number(s.value) === (r.strategy === 0 ? 0 : 1); });
		replace(formTitle, 'Change the rule ', r.name);
		replace(submit, 'Save changes');
		cancel.hidden = false;
		syncForm();
		formTitle.focus();
	}

	/* the rule in the form, or null after pointing at the first wrong field */
	function readForm()
	{
		const v = k => form[k].value.trim();
		const mode = timeMode();
		const withPorts = WITH_PORTS.has(form.proto.value);
		const [sh, sm] = v('start').split(':').map(Number);
		const [eh, em] = v('end').split(':').map(Number);
		const dayFlags = days.filter(d => d.checked).reduce((f, d) => f | (1 << Number(d.value)), 0);
		const id = Number(form.id.value);
		const checks = [
			[form.name, checkName(v('name'), 63, true)],
			[form.id, form.id.value !== '' && Number.isInteger(id) && id >= -2147483648 && id <= 2147483647 ? null :
				'The id is missing or not a whole number.'],
			[form.src_ip, checkAddress(v('src_ip'), 'source address')],
			[form.dst_ip, checkAddress(v('dst_ip'), 'destination address')],
			[form.src_port, withPorts ? checkPort(v('src_port'), 'source port') : null],
			[form.dst_port, withPorts ? checkPort(v('dst_port'), 'destination port') : null],
			[days[0], mode === 3 && !dayFlags ? 'Choose at least one day for the weekly window.' : null],
			[form.start, mode === 3 ? checkTime(v('start'), 'opens') : null],
			[form.end, mode === 3 ? checkTime(v('end'), 'closes') : null],
		];
		for (const [el] of checks)
			el.removeAttribute('aria-invalid');
		const bad = checks.find(([, why]) => why);
		if (bad) {
			bad[0].setAttribute('aria-invalid', 'true');
			notify(bad[1], 'error');
			bad[0].focus();
			return null;
		}
		const scheduled = mode === 3;
		return {
			name: v('name'), enable: form.enable.checked ? 1 : 0, id,
			src_ip: v('src_ip'), dst_ip: v('dst_ip'), proto: form.proto.value,
			src_port: withPorts ? v('src_port') : '', dst_port: withPorts ? v('dst_port') : '',
			time_mode: mode, day_flags: scheduled ? dayFlags : 0,
			start_hour: scheduled ? sh : 0, start_min: scheduled ? sm : 0,
			end_hour: scheduled ? eh : 23, end_min: scheduled ? em : 59,
			in_dev: form.in_dev.value, out_dev: form.out_dev.value,
			strategy: Number(strategies.find(s => s.checked).value),
		};
	}

	async function save()
	{
		/* the router keeps 63 bytes of a name: cut here, with consent, so
		 * that the rule listed is the rule sent */
		const name = form.name.value.trim();
		if (bytes(name) > 63 && !checkName(name, Infinity, true)) {
			const cut = cutText(name, 63);
			if (!await confirmDialog(`The name is longer than the router keeps (63 bytes): it would be stored as "${cut}". Shorten it to that?`, 'Shorten'))
				return form.name.focus();
			form.name.value = cut;
		}
		const rule = readForm();
		if (!rule)
			return;
		const old = st.editing;
		/* an edit of a rule someone else changed or deleted meanwhile would
		 * add the new rule beside whatever is there now */
		if (old && await present(old) === false) {
			notify(`The rule ${old.name} was not in the list (any more): nothing was saved. The form keeps what you typed; "Add rule" adds it as a new rule.`, 'error');
			await load();
			st.editing = null;
			replace(formTitle, 'Add a rule');
			replace(submit, 'Add rule');
			return form.name.focus();
		}
		/* a "mod" with no old rule adds one and reports a duplicate */
		const r = await call('domain_filter', METHOD,
			{ action: 'mod', old_array: old ? [ruleArgs(old)] : [], new_array: [rule] });
		const what = { ...writing, subject: `The rule ${rule.name}`,
			invalid: 'The router found a field of the rule missing: name, on, id, protocol, schedule, interfaces and action are all needed.' };
		if (!report(r, what, old ? null : `Added the rule ${rule.name}.`))
			return;
		await load();
		if (old)
			checkChange(old, rule, [`Saved the rule ${rule.name}.`,
				`The rule ${old.name} is still there unchanged: the router did not save the change.`]);
		resetForm(true);
	}

	const denied = h('p', { class: 'note', hidden: true }, 'Your account may not read the IP rules.');
	const readOnly = h('p', { class: 'note', hidden: true }, 'Your account may read the IP rules but not change them.');
	const devsNote = h('p', { id: 'rules-devs' });
	const body = h('div', {}, h('div', { class: 'scroll' }, table), formEl);
	const section = h('section', { id: 'view-rules', class: 'view', 'aria-labelledby': 'rules-title', hidden: true },
		heading,
		h('p', { class: 'intro' }, 'Each rule accepts or drops forwarded traffic that matches all of its fields, while it is on and inside its schedule. Accepted traffic also lets its replies back in.'),
		denied, readOnly, body, devsNote);
	resetForm(false);

	async function show()
	{
		/* rpcd grants whole methods: the read-only one to who may read,
		 * the list's one method to who may change the rules; the
		 * interfaces may be readable to either */
		st.write = granted('domain_filter', METHOD);
		const may = st.write || granted('domain_filter', READ);
		denied.hidden = may;
		readOnly.hidden = !may || st.write;
		body.hidden = !may;
		formEl.hidden = !st.write;
		devsNote.hidden = st.write;
		await load();
		if (!st.editing)
			resetForm(false);
	}

	return { id: 'rules', title: 'IP rules', section, heading, show };
}
