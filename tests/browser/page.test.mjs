/* The page in headless Chromium against the daemon, our ubusd and webd in
 * the sandbox (run.sh starts them). Screenshots and the timings of the
 * 65536-entry list go to OUT_DIR. */
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { join } from 'node:path';
import { BASE, PAGE, ADMIN, VIEWER, launch, newPage, login, openView, bus } from './lib.mjs';

const OUT = process.env.OUT_DIR ?? '.';
const MARKUP = '<img src=x onerror=alert(1)>';
/* uhttpd reads no more of a request */
const MAX_REQUEST = 65536;

let browser;
const requests = [];
const dialogs = [];
const pageErrors = [];

before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

/* a page in a fresh context (empty sessionStorage), its requests recorded;
 * the previous test's context is closed, so its kept-alive connections do
 * not add up to webd's limit of 64 over the run */
let lastPage = null;
async function fresh()
{
	await lastPage?.context().close();
	const page = lastPage = await newPage(browser);
	page.on('request', r => {
		const body = r.postData() ?? '';
		let args = null, call = null;
		try {
			const params = JSON.parse(body).params;
			args = params?.[3] ?? null;
			call = params?.[2] ?? null;
		} catch { /* not JSON-RPC */ }
		requests.push({ url: r.url(), method: r.method(), headers: r.headers(), size: Buffer.byteLength(body), args, call });
	});
	page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
	page.on('pageerror', e => pageErrors.push(e.message));
	page.on('console', m => { if (m.type() === 'error') pageErrors.push(m.text()); });
	return page;
}

/* waits for the text, then for the view to have reloaded what changed */
async function waitText(page, selector, want, timeout = 10000)
{
	try {
		await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, want], { timeout });
	} catch {
		assert.equal(await page.textContent(selector), want, `text of ${selector}`);
	}
	await page.waitForSelector('#views > section:not([hidden])[aria-busy="false"], #login:not([hidden])', { timeout });
}

const shot = (page, name) => page.screenshot({ path: join(OUT, name), fullPage: true });
const domains = () => bus('domain_filter_deal', { action: 'get', start: 0, count: 100 });
const macs = () => bus('mac_filter_deal', { action: 'get', start: 0, count: 100 });
const rules = () => bus('ip_filter_deal', { action: 'get', start: 0, count: 100 }).list_array;

async function addDomain(page, name)
{
	await page.fill('#domains-add-dns', name);
	await page.click('#view-domains form.add button[type=submit]');
}

async function addMac(page, mac, name)
{
	await page.fill('#macs-add-mac', mac);
	await page.fill('#macs-add-name', name);
	await page.click('#view-macs form.add button[type=submit]');
}

test('a wrong password or an unknown user gets no session', async () => {
	const page = await fresh();
	for (const [user, password] of [['admin', 'wrong'], ['nobody', 'filter-admin'], ['viewer', '']]) {
		await page.goto(PAGE);
		await page.fill('#username', user);
		await page.fill('#password', password);
		await page.click('#login-form button[type=submit]');
		await waitText(page, '#login-message', 'The user name or the password is wrong.');
		assert.ok(await page.isHidden('#app'));
		assert.equal(await page.evaluate(() => sessionStorage.length), 0);
	}
	await shot(page, 'login-refused.png');
});

test('domains: mode, add, refusals, edit, search, delete, clean', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	await page.waitForSelector('#view-domains:not([hidden])');
	assert.equal(await page.evaluate(() => document.activeElement.id), 'domains-title');

	await page.check('#domains-mode-1');
	await page.click('#view-domains form.mode button');
	await waitText(page, '#notice-ok', 'Domains: Allow list in use now.');
	assert.equal(domains().mode, 1);

	await addDomain(page, 'example.com');
	await waitText(page, '#notice-ok', 'Added example.com.');
	await addDomain(page, 'example.com');
	await waitText(page, '#notice-error', 'example.com is already in the list.');
	for (const [bad, why] of [
		['bad name.com', 'A domain name has no spaces.'],
		['tab\there.com', 'The domain name holds a control character, such as a tab or a line break; remove it.'],
		['a..b', 'A domain name has no empty part between dots.'],
		['x'.repeat(256), 'The domain name is longer than 255 characters.'],
	]) {
		await addDomain(page, bad);
		await waitText(page, '#notice-error', why);
		assert.equal(await page.getAttribute('#domains-add-dns', 'aria-invalid'), '');
	}
	assert.deepEqual(domains().dns_list, [{ dns: 'example.com' }]);

	/* edit in the row: Enter saves */
	await page.getByRole('button', { name: 'Edit example.com', exact: true }).click();
	await page.getByLabel('Domain name for example.com').fill('example.org');
	await page.keyboard.press('Enter');
	await waitText(page, '#notice-ok', 'Changed example.com to example.org.');

	for (const name of ['a.test', 'b.test', 'c.test']) {
		await addDomain(page, name);
		await waitText(page, '#notice-ok', `Added ${name}.`);
	}
	await page.fill('#domains-search', 'B.T');
	await page.waitForFunction(() => document.querySelectorAll('#view-domains tbody tr').length === 1);
	assert.equal(await page.textContent('#view-domains tbody td'), 'b.test');
	await page.fill('#domains-search', '');

	/* a delete asks first, as for a rule */
	await page.getByRole('button', { name: 'Delete b.test', exact: true }).click();
	await waitText(page, '#confirm-text', 'Delete b.test from the domain list?');
	await page.click('#confirm-cancel');
	assert.equal(domains().dns_list.length, 4);
	await page.getByRole('button', { name: 'Delete b.test', exact: true }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', 'Deleted b.test.');
	assert.deepEqual(domains().dns_list.map(e => e.dns), ['c.test', 'a.test', 'example.org']);
	await shot(page, 'domains.png');

	/* clean asks first; Escape keeps the list */
	await page.click('#view-domains button.danger');
	await page.waitForSelector('#confirm[open]');
	assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
	await page.keyboard.press('Escape');
	assert.equal(domains().dns_list.length, 3);
	await page.click('#view-domains button.danger');
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', 'The domain list is now empty.');
	assert.deepEqual(domains(), { mode: 1, dns_list: [] });
});

test('MAC addresses: checked like the router checks them, names, edit, import, export', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	await openView(page, 'macs');

	const want = 'A MAC address is six pairs of hex digits separated by ":" or "-", like 00:11:22:33:44:55.';
	for (const [bad, why] of [
		['', 'The MAC address is missing.'],
		['00:11:22:33:44:5', want],
		['00:11:22:33:44:550', want],
		['00-11:22:33:44:55', want],
		['00:11:22:33:44-55', want],
		['0g:11:22:33:44:55', want],
		['00.11.22.33.44.55', want],
		['001:12:23:34:45:5', want],
	]) {
		await addMac(page, bad, 'x');
		await waitText(page, '#notice-error', why);
	}
	/* a name the router would cut is cut only when the user agrees */
	await addMac(page, '00:11:22:33:44:55', 'n'.repeat(128));
	await waitText(page, '#confirm-text', `The name is longer than the router keeps (127 bytes): it would be stored as "${'n'.repeat(127)}". Shorten it to that?`);
	await page.click('#confirm-cancel');
	await waitText(page, '#notice-error', 'The name is longer than 127 bytes; shorten it.');
	await addMac(page, '00:11:22:33:44:55', 'tab\tname');
	await waitText(page, '#notice-error', 'The name holds a control character, such as a tab or a line break; remove it.');
	assert.deepEqual(macs().mac_list, []);

	/* both separators and both cases, as the router takes them */
	await addMac(page, 'a4-5e-60-c1-02-9f', 'tablet');
	await waitText(page, '#notice-ok', 'Added a4-5e-60-c1-02-9f (tablet).');
	await addMac(page, 'A4:5E:60:C1:02:9F', 'tablet');
	await waitText(page, '#notice-error', 'A4:5E:60:C1:02:9F (tablet) is already in the list.');
	assert.deepEqual(macs().mac_list, [{ mac: 'A4:5E:60:C1:02:9F', name: 'tablet' }]);

	await page.getByRole('button', { name: 'Edit A4:5E:60:C1:02:9F (tablet)' }).click();
	await page.getByLabel('Name for A4:5E:60:C1:02:9F (tablet)').fill('kids tablet');
	await page.getByRole('button', { name: 'Save' }).click();
	await waitText(page, '#notice-ok', 'Changed A4:5E:60:C1:02:9F (tablet) to A4:5E:60:C1:02:9F (kids tablet).');
	/* a listed address added with another name is renamed, and said so */
	await addMac(page, 'a4:5e:60:c1:02:9f', 'tablet');
	await waitText(page, '#notice-ok', 'a4:5e:60:c1:02:9f was in the list already; it is now named tablet.');
	assert.deepEqual(macs().mac_list, [{ mac: 'A4:5E:60:C1:02:9F', name: 'tablet' }]);
	/* a red outline goes with the change that mends the box */
	await addMac(page, '00:11:22:33:44', '');
	await waitText(page, '#notice-error', want);
	assert.equal(await page.getAttribute('#macs-add-mac', 'aria-invalid'), '');
	await page.fill('#macs-add-mac', '');
	assert.equal(await page.getAttribute('#macs-add-mac', 'aria-invalid'), null);

	await page.fill('#macs-import', '# living room\n00:11:22:33:44:55 tv set\nnot-a-mac x\n\n00-11-22-33-44-66\n');
	await page.click('#view-macs button:text-is("Import")');
	await waitText(page, '#notice-error', `Imported 2 devices. Addresses already in the list took the names given here. 1 line(s) were left out, line 3: ${want}`);
	/* renamed where it stands, at the end of the list */
	await addMac(page, 'a4-5e-60-c1-02-9f', 'kids tablet');
	await waitText(page, '#notice-ok', 'a4-5e-60-c1-02-9f was in the list already; it is now named kids tablet.');
	assert.deepEqual(macs().mac_list, [
		{ mac: '00:11:22:33:44:66', name: '' },
		{ mac: '00:11:22:33:44:55', name: 'tv set' },
		{ mac: 'A4:5E:60:C1:02:9F', name: 'kids tablet' },
	]);

	const [file] = await Promise.all([page.waitForEvent('download'), page.click('#view-macs button:text-is("Export as a text file")')]);
	assert.equal(file.suggestedFilename(), 'mac-addresses.txt');
	assert.equal(readFileSync(await file.path(), 'utf8'), '00:11:22:33:44:66\n00:11:22:33:44:55 tv set\nA4:5E:60:C1:02:9F kids tablet\n');

	await page.check('#macs-mode-1');
	await page.click('#view-macs form.mode button');
	await waitText(page, '#notice-ok', 'MAC addresses: Allow list in use now.');
	assert.equal(macs().mode, 1);
	await shot(page, 'macs.png');

	await page.getByRole('button', { name: 'Delete 00:11:22:33:44:66' }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', 'Deleted 00:11:22:33:44:66.');
	assert.equal(macs().mac_list.length, 2);
});

test('IP rules: add with a weekly window, refusals, edit, switch off, delete', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	await openView(page, 'rules');

	/* interfaces as the router names them, after the special choices */
	const devs = await page.$$eval('#rule-in-dev option', o => o.map(x => x.value));
	assert.deepEqual(devs, ['all', 'all_lan', 'all_wan', 'LAN', 'VLAN2', 'LAN3', 'WAN1', 'WAN2']);

	/* days and hours only for a weekly window, ports only for TCP and UDP */
	assert.ok(await page.isHidden('#rule-day-1'));
	assert.ok(await page.isHidden('#rule-dst-port'));
	await page.fill('#rule-name', 'no dns');
	await page.selectOption('#rule-proto', 'TCP+UDP');
	await page.fill('#rule-dst-port', '53');
	await page.check('#rule-time-3');
	assert.ok(await page.isVisible('#rule-day-1'));
	await page.check('#rule-day-1');
	await page.check('#rule-day-5');
	await page.fill('#rule-start', '08:00');
	await page.fill('#rule-end', '17:30');
	await page.selectOption('#rule-in-dev', 'VLAN2');
	await page.selectOption('#rule-out-dev', 'WAN1');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-ok', 'Added the rule no dns.');
	assert.deepEqual(rules(), [{
		name: 'no dns', enable: 1, id: 1, src_ip: '', dst_ip: '', proto: 'TCP+UDP', src_port: '', dst_port: '53',
		time_mode: 3, day_flags: 0b100010, start_hour: 8, start_min: 0, end_hour: 17, end_min: 30,
		in_dev: 'VLAN2', out_dev: 'WAN1', strategy: 1,
	}]);

	/* the same rule again */
	await page.fill('#rule-id', '1');
	await page.fill('#rule-name', 'no dns');
	await page.selectOption('#rule-proto', 'TCP+UDP');
	await page.fill('#rule-dst-port', '53');
	await page.check('#rule-time-3');
	await page.check('#rule-day-1');
	await page.check('#rule-day-5');
	await page.fill('#rule-start', '08:00');
	await page.fill('#rule-end', '17:30');
	await page.selectOption('#rule-in-dev', 'VLAN2');
	await page.selectOption('#rule-out-dev', 'WAN1');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-error', 'The rule no dns is already in the list.');
	assert.equal(rules().length, 1);

	/* fields the page refuses before sending */
	await page.fill('#rule-name', 'web');
	await page.fill('#rule-id', '0');
	await page.check('#rule-time-0');
	for (const [sel, value, why] of [
		['#rule-src-ip', '192.168.1.300', 'The source address is not an IPv4 address, network (192.168.1.0/24) or range (192.168.1.10-192.168.1.20).'],
		['#rule-src-ip', '192.168.1.20-192.168.1.10', 'The source address range ends before it starts.'],
		['#rule-dst-ip', 'router.lan', 'The destination address is not an IPv4 address, network (192.168.1.0/24) or range (192.168.1.10-192.168.1.20).'],
		['#rule-dst-port', '70000', 'The destination port is not a port (1 to 65535) or a range of ports (1000-2000).'],
		['#rule-name', '', 'The name is missing.'],
	]) {
		await page.fill(sel, value);
		await page.click('form.rule button[type=submit]');
		await waitText(page, '#notice-error', why);
		assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-invalid')), 'true');
		await page.fill(sel, sel === '#rule-name' ? 'web' : '');
	}
	await page.check('#rule-time-3');
	await page.uncheck('#rule-day-1');
	await page.uncheck('#rule-day-5');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-error', 'Choose at least one day for the weekly window.');
	/* hours as the table shows them, 0 to 23 */
	await page.check('#rule-day-1');
	for (const [sel, value, why] of [
		['#rule-start', '8 pm', 'The time the window opens is not a time of day from 00:00 to 23:59.'],
		['#rule-end', '24:00', 'The time the window closes is not a time of day from 00:00 to 23:59.'],
	]) {
		await page.fill(sel, value);
		await page.click('form.rule button[type=submit]');
		await waitText(page, '#notice-error', why);
		assert.equal(await page.getAttribute(sel, 'aria-invalid'), 'true');
		await page.fill(sel, '12:00');
		assert.equal(await page.getAttribute(sel, 'aria-invalid'), null);
	}
	await page.uncheck('#rule-day-1');
	await page.check('#rule-time-0');

	await page.fill('#rule-src-ip', '192.168.1.10-192.168.1.20');
	await page.selectOption('#rule-proto', 'tcp');
	await page.fill('#rule-dst-port', '80-443');
	await page.selectOption('#rule-in-dev', 'all_lan');
	await page.selectOption('#rule-out-dev', 'all');
	await page.check('#rule-strategy-0');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-ok', 'Added the rule web.');
	/* the table follows the ids */
	assert.deepEqual(await page.$$eval('table.rules tbody tr td:nth-child(2)', c => c.map(x => x.textContent)), ['web', 'no dns']);
	assert.equal(await page.textContent('table.rules tbody tr:nth-child(2) td:nth-child(9)'), 'Mon, Fri; 08:00 to 17:30');
	await shot(page, 'rules.png');

	/* edit: the form comes back filled in */
	await page.getByRole('button', { name: 'Edit rule 1 no dns' }).click();
	assert.equal(await page.inputValue('#rule-name'), 'no dns');
	assert.ok(await page.isChecked('#rule-day-5'));
	assert.equal(await page.inputValue('#rule-end'), '17:30');
	assert.equal(await page.inputValue('#rule-in-dev'), 'VLAN2');
	await page.check('#rule-strategy-0');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-ok', 'Saved the rule no dns.');
	assert.deepEqual(rules().map(r => [r.name, r.strategy]), [['web', 0], ['no dns', 0]]);

	await page.getByLabel('Rule 1 no dns on').uncheck();
	await waitText(page, '#notice-ok', 'Rule no dns is now off.');
	assert.deepEqual(rules().map(r => [r.name, r.enable]), [['web', 1], ['no dns', 0]]);

	await page.getByRole('button', { name: 'Delete rule 0 web' }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', 'Deleted the rule web.');
	assert.deepEqual(rules().map(r => r.name), ['no dns']);
});

test('text from the router is shown as typed, never run as markup', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	bus('domain_filter_deal', { action: 'add', dns_array: [{ dns: MARKUP }] });
	await page.reload();
	await page.getByRole('cell', { name: MARKUP, exact: true }).waitFor();

	await openView(page, 'macs');
	await addMac(page, '00:00:5e:00:53:01', MARKUP);
	await waitText(page, '#notice-ok', `Added 00:00:5e:00:53:01 (${MARKUP}).`);
	await page.getByRole('cell', { name: MARKUP, exact: true }).waitFor();

	await openView(page, 'rules');
	await page.fill('#rule-name', MARKUP);
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-ok', `Added the rule ${MARKUP}.`);
	await page.getByRole('cell', { name: MARKUP, exact: true }).waitFor();
	await page.getByRole('button', { name: `Edit rule 2 ${MARKUP}` }).click();
	await waitText(page, '#rule-form-title', `Change the rule ${MARKUP}`);
	await shot(page, 'markup.png');

	assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
	assert.deepEqual(dialogs, []);
});

test('a viewer reads all three lists, their modes and the interfaces, with no editing controls', async () => {
	bus('domain_filter_deal', { action: 'add', dns_array: [{ dns: 'seen.example' }] });
	bus('domain_filter_deal', { action: 'set_mode', mode: 1 });
	bus('mac_filter_deal', { action: 'add', mac_array: [{ mac: '02:00:00:00:00:07', name: 'printer' }] });
	bus('mac_filter_deal', { action: 'set_mode', mode: 0 });
	bus('ip_filter_deal', { action: 'add', name: 'shown', enable: 1, id: 4, proto: 'tcp', time_mode: 0,
		in_dev: 'LAN', out_dev: 'WAN1', strategy: 1 });
	const page = await fresh();
	const first = requests.length;
	await login(page, VIEWER);
	for (const [view, what, cell, mode] of [['domains', 'domain list', 'seen.example', 'Mode in use: Allow list.'],
		['macs', 'MAC address list', 'printer', 'Mode in use: Block list.']]) {
		await openView(page, view);
		assert.equal(await page.textContent(`#view-${view} p.note:not([hidden])`), `Your account may read the ${what} but not change it.`);
		await page.getByRole('cell', { name: cell, exact: true }).waitFor();
		assert.ok((await page.textContent(`#view-${view} p.current`)).startsWith(mode));
		for (const part of ['form.mode fieldset', 'form.mode button', 'form.add', `#${view}-import`, 'button.danger', 'button:text-is("Import")'])
			assert.ok(await page.isHidden(`#view-${view} ${part}`), part);
		assert.equal(await page.locator(`#view-${view} button.edit, #view-${view} button.delete`).count(), 0);
		assert.deepEqual(await page.$$eval(`#view-${view} thead th`, t => t.map(x => x.textContent)).then(h => h.includes('Actions')), false);
		assert.ok(await page.isVisible(`#view-${view} button:text-is("Export as a text file")`));
		assert.equal(await page.textContent('#notice-error'), '');
	}
	await shot(page, 'viewer-macs.png');
	/* how names are matched, told a viewer too, as the router says it */
	await page.waitForFunction(() => document.getElementById('domains-match')?.textContent !== '');
	const note = await page.textContent('#domains-match');
	const way = bus('domain_filter_get_match').match;
	assert.ok(note.startsWith(way === 'kernel' ? 'The router checks the name of every connection itself' :
		'The router filters the addresses that DNS answers give'), `${way}: ${note}`);

	await openView(page, 'rules');
	assert.equal(await page.textContent('#view-rules p.note:not([hidden])'), 'Your account may read the IP rules but not change them.');
	await page.getByRole('cell', { name: 'shown', exact: true }).waitFor();
	assert.ok(await page.isHidden('form.rule'));
	assert.equal(await page.locator('table.rules button, table.rules input').count(), 0);
	await waitText(page, '#rules-devs', 'Interfaces on the router now: LAN, VLAN2, LAN3, WAN1, WAN2.');
	assert.equal(await page.textContent('#notice-error'), '');
	await shot(page, 'viewer-rules.png');
	/* only the read-only methods and the interfaces were asked for */
	const asked = requests.slice(first).filter(r => r.args && !('username' in r.args));
	assert.ok(asked.length && asked.every(r => !('action' in r.args) && !r.call.endsWith('_deal')), JSON.stringify(asked));
	assert.ok(asked.some(r => r.call === 'domain_filter_get_match'));
	for (const m of ['domain_filter_deal', 'mac_filter_deal', 'ip_filter_deal'])
		bus(m, { action: 'clean' });
	bus('domain_filter_deal', { action: 'set_mode', mode: 0 });
});

/* the guard's chain in the nat table, as the daemon wrote it */
function guardRules()
{
	return execFileSync('iptables', ['-w', '-t', 'nat', '-S', 'DOMAIN_FILTER_DNS_GUARD'], { encoding: 'utf8' })
		.split('\n').filter(l => l.startsWith('-A '));
}

async function until(what, timeout = 5000)
{
	const end = Date.now() + timeout;
	while (!what() && Date.now() < end)
		await new Promise(r => setTimeout(r, 50));
	return what();
}

test('the DNS guard: a viewer sees whether it is on, an administrator switches it', async () => {
	bus('domain_filter_deal', { action: 'set_dns_guard', dns_guard: 1 });
	let page = await fresh();
	await login(page, VIEWER);
	await page.waitForSelector('#domains-guard:not([hidden])');
	await waitText(page, '#domains-guard-now', 'The DNS guard is on.');
	assert.ok(await page.isHidden('#domains-guard-switch'));
	assert.match(await page.textContent('#domains-guard p.hint'), /DNS over TLS or QUIC \(port 853\) is blocked/);

	page = await fresh();
	await login(page, ADMIN);
	await waitText(page, '#domains-guard-now', 'The DNS guard is on.');
	assert.equal(await page.textContent('#domains-guard-switch'), 'Turn the DNS guard off');
	await page.click('#domains-guard-switch');
	await waitText(page, '#notice-ok', 'The DNS guard is off now.');
	assert.equal(await page.textContent('#domains-guard-now'), 'The DNS guard is off.');
	assert.equal(bus('domain_filter_get_match').dns_guard, 0);
	assert.ok(await until(() => guardRules().length === 0), guardRules().join('\n'));

	await page.click('#domains-guard-switch');
	await waitText(page, '#notice-ok', 'The DNS guard is on now.');
	assert.equal(await page.textContent('#domains-guard-switch'), 'Turn the DNS guard off');
	assert.equal(bus('domain_filter_get_match').dns_guard, 1);
	/* the sandbox's LAN devices, plain DNS over UDP and TCP each */
	assert.ok(await until(() => guardRules().length === 6), guardRules().join('\n'));
	assert.ok(guardRules().every(r => / -i br-lan[23]? .*--dport 53 .*-j REDIRECT/.test(r)), guardRules().join('\n'));
	assert.equal(await page.textContent('#notice-error'), '');
	await shot(page, 'dns-guard.png');
	bus('domain_filter_deal', { action: 'set_dns_guard', dns_guard: 0 });
});

test('rules that could not be read are not shown as none', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	bus('ip_filter_deal', { action: 'add', name: 'kept', enable: 1, id: 9, proto: 'all', time_mode: 0,
		in_dev: 'all', out_dev: 'all', strategy: 1 });
	/* the router's answer when the daemon is not on the bus */
	await page.route('**/ubus', async route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[1] !== 'domain_filter')
			return route.continue();
		await route.fulfill({ contentType: 'application/json',
			body: JSON.stringify({ jsonrpc: '2.0', id: req.id, error: { code: -32000, message: 'Object not found' } }) });
	});
	await openView(page, 'rules');
	await waitText(page, 'table.rules tbody td', 'The IP rules could not be read.');
	assert.equal(await page.textContent('#notice-error'), 'The filter service is not running on the router.');
	/* no id to offer, nothing to save */
	assert.equal(await page.inputValue('#rule-id'), '');
	assert.ok(await page.isDisabled('form.rule button[type=submit]'));
	bus('ip_filter_deal', { action: 'clean' });
});

/* the session id the page keeps in the tab */
const sidOf = page => page.evaluate(() => JSON.parse(sessionStorage.getItem('domain-filter-session')).sid);

async function askWith(page, sid)
{
	return page.evaluate(async s => (await fetch('/ubus', { method: 'POST', body: JSON.stringify(
		{ jsonrpc: '2.0', id: 1, method: 'call', params: [s, 'domain_filter', 'ip_filter_dev_get', {}] }) })).json(), sid);
}

const ENDED = 'Your session has ended. Please log in again.';

test('a session destroyed on the router leads back to the login form', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	execFileSync('ubus', ['call', 'session', 'destroy', JSON.stringify({ ubus_rpc_session: await sidOf(page) })]);
	await page.click('nav a[href="#macs"]');
	await waitText(page, '#login-message', ENDED);
	assert.ok(await page.isHidden('#app'));
	assert.equal(await page.evaluate(() => document.activeElement.id), 'password');

	/* back in by keyboard alone, to the view that was open */
	await page.keyboard.type(ADMIN.password);
	await page.keyboard.press('Enter');
	await page.waitForSelector('#view-macs:not([hidden])');
	assert.equal(await page.evaluate(() => document.activeElement.id), 'macs-title');
});

test('a session left idle ends on the router and leads back to the login form', async () => {
	const page = await fresh();
	/* the router's 300 s of idleness, shortened to 2 s for this login */
	await page.route('**/ubus', route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[2] !== 'login')
			return route.continue();
		req.params[3].timeout = 2;
		return route.continue({ postData: JSON.stringify(req) });
	});
	await login(page, ADMIN);
	await page.waitForTimeout(3000);
	await page.click('nav a[href="#rules"]');
	await waitText(page, '#login-message', ENDED);
	/* the other answers of the ended session leave nothing behind */
	await page.waitForLoadState('networkidle');
	assert.equal(await page.textContent('#notice-error'), '');
});

test('logging out ends the session on the router', async () => {
	const page = await fresh();
	await login(page, VIEWER);
	const sid = await sidOf(page);
	assert.equal((await askWith(page, sid)).result?.[0], 0);
	await page.click('#logout');
	await waitText(page, '#login-message', 'You have logged out.');
	assert.equal(await page.evaluate(() => sessionStorage.length), 0);
	/* the old id is no good any more: denied what it was granted */
	assert.equal((await askWith(page, sid)).error?.code, -32002);
});

test('imports that fit the router: 2000 MAC addresses with and without names, 2000 long domain names', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	const mac = i => `02:00:00:00:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}`;
	/* names of 60 characters that need escapes in JSON */
	const name = i => `kid's "tablet" \\ ${String(i).padStart(4, '0')} `.padEnd(60, 'x');
	for (const [view, lines, get, key] of [
		['macs', Array.from({ length: 2000 }, (_, i) => mac(i)), 'mac_filter_deal', 'mac_list'],
		['macs', Array.from({ length: 2000 }, (_, i) => `${mac(i + 2000)} ${name(i)}`), 'mac_filter_deal', 'mac_list'],
		['domains', Array.from({ length: 2000 }, (_, i) => `${String(i).padStart(4, '0')}.${'d'.repeat(47)}.example`), 'domain_filter_deal', 'dns_list'],
	]) {
		bus(get, { action: 'clean' });
		await openView(page, view);
		const first = requests.length;
		/* fill() types a long text far too slowly */
		await page.$eval(`#${view}-import`, (el, text) => { el.value = text; }, lines.join('\n'));
		await page.click(`#view-${view} button:text-is("Import")`);
		await page.waitForFunction(v => /^Imported 2000 of 2000 in \d+ request\(s\)\.$/.test(
			document.getElementById(`${v}-progress`).textContent), view, { timeout: 60000 });
		const sizes = requests.slice(first).filter(r => r.args?.action === 'add').map(r => r.size);
		assert.ok(sizes.length > 1 && Math.max(...sizes) <= MAX_REQUEST, JSON.stringify(sizes));
		const stored = bus(get, { action: 'get', start: 0, count: 5000 })[key];
		assert.equal(stored.length, 2000);
		if (lines[0].includes('"'))
			assert.equal(stored.find(e => e.mac === '02:00:00:00:07:D0').name, name(0));
		bus(get, { action: 'clean' });
	}
});

test('a failed import says why beside its button; the same file can be chosen again', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	await page.route('**/ubus', async route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[3]?.action !== 'add')
			return route.continue();
		await route.fulfill({ contentType: 'application/json',
			body: JSON.stringify({ jsonrpc: '2.0', id: req.id, error: { code: -32003, message: 'ubus request timed out' } }) });
	});
	const file = { name: 'list.txt', mimeType: 'text/plain', buffer: Buffer.from('a.example\nb.example\n') };
	await page.setInputFiles('#domains-import-file', file);
	await page.waitForFunction(() => document.getElementById('domains-import').value !== '');
	/* emptied, so that the browser reads a file chosen again */
	assert.equal(await page.inputValue('#domains-import-file'), '');
	await page.click('#view-domains button:text-is("Import")');
	await waitText(page, '#domains-progress', 'Imported 0 of 2. The router did not answer in time. Please try again.');
	assert.equal(await page.textContent('#notice-error'), 'The router did not answer in time. Please try again.');

	await page.unroute('**/ubus');
	await page.click('#view-domains button:text-is("Import")');
	await waitText(page, '#domains-progress', 'Imported 2 of 2 in 1 request(s).');
	assert.equal(await page.inputValue('#domains-import'), '');
	await page.setInputFiles('#domains-import-file', file);
	await page.waitForFunction(() => document.getElementById('domains-import').value === 'a.example\nb.example\n');
	bus('domain_filter_deal', { action: 'clean' });
});

test('a list of 65536 domains: imported in pieces, paged through, exported', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	bus('domain_filter_deal', { action: 'clean' });
	await page.selectOption('#domains-size', '1000');
	await waitText(page, '#view-domains .range', 'The list is empty');

	const names = Array.from({ length: 65536 }, (_, i) => `host${i}.example.com`);
	await page.setInputFiles('#domains-import-file', { name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.from(names.join('\n')) });
	await page.waitForFunction(() => document.getElementById('domains-import').value.length > 1000000);
	const first = requests.length;

	let t = Date.now();
	await page.click('#view-domains button:text-is("Import")');
	await page.waitForFunction(() => /^Imported 65536 of 65536 in \d+ request\(s\)\.$/.test(
		document.getElementById('domains-progress').textContent), null, { timeout: 300000 });
	const pieces = Number(/in (\d+) request/.exec(await page.textContent('#domains-progress'))[1]);
	await waitText(page, '#view-domains .range', 'Entries 1 to 1000');
	const importMs = Date.now() - t;
	/* the viewport only: a thousand rows make a very tall page */
	await page.screenshot({ path: join(OUT, 'domains-65536.png') });

	/* "Next page" until it goes disabled, timed in the page itself: each
	 * step is one request and its thousand rows laid out and painted */
	const { ms: pageMs, ranges } = await page.evaluate(() => new Promise(done => {
		const view = document.getElementById('view-domains');
		const next = [...view.querySelectorAll('.pager button')].find(b => b.textContent === 'Next page');
		const ranges = [];
		const t0 = performance.now();
		const step = () => {
			if (next.disabled)
				return done({ ms: performance.now() - t0, ranges });
			next.click();
		};
		new MutationObserver(() => {
			if (view.getAttribute('aria-busy') === 'false') {
				ranges.push(view.querySelector('.range').textContent);
				requestAnimationFrame(() => setTimeout(step));
			}
		}).observe(view, { attributes: true, attributeFilter: ['aria-busy'] });
		step();
	}));
	assert.deepEqual(ranges, Array.from({ length: 65 }, (_, i) =>
		`Entries ${(i + 1) * 1000 + 1} to ${Math.min((i + 2) * 1000, 65536)}`));

	t = Date.now();
	const [file] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }),
		page.click('#view-domains button:text-is("Export as a text file")')]);
	const text = readFileSync(await file.path(), 'utf8');
	const exportMs = Date.now() - t;
	const lines = text.trimEnd().split('\n');
	assert.equal(lines.length, 65536);
	assert.deepEqual(new Set(lines), new Set(names));

	/* every request fit what the router reads, every "get" was paged */
	const mine = requests.slice(first).filter(r => r.url.endsWith('/ubus'));
	assert.ok(Math.max(...mine.map(r => r.size)) <= MAX_REQUEST);
	assert.equal(mine.filter(r => r.args?.action === 'add').length, pieces);
	for (const r of mine.filter(r => r.args?.action === 'get'))
		assert.ok(Number.isInteger(r.args.start) && r.args.count > 0 && r.args.count <= 1001, JSON.stringify(r.args));

	const report = `65536 domains: import ${(importMs / 1000).toFixed(1)} s (${pieces} requests), ` +
		`paging through 66 pages of 1000 ${(pageMs / 1000).toFixed(1)} s, export ${(exportMs / 1000).toFixed(1)} s\n`;
	process.stdout.write(report);
	writeFileSync(join(OUT, 'timings.txt'), report);
	bus('domain_filter_deal', { action: 'clean' });
});

test('a page framed by another origin runs nothing and offers no login form, also without the frame headers', async () => {
	/* not fresh(): this page loads another origin on purpose */
	const context = await browser.newContext();
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', e => errors.push(e.message));
	/* the router's uhttpd sends no frame header: take webd's away */
	await page.route(url => url.href.startsWith(PAGE), async route => {
		const res = await route.fetch();
		const headers = { ...res.headers() };
		delete headers['x-frame-options'];
		delete headers['content-security-policy'];
		await route.fulfill({ response: res, headers });
	});
	await page.route('http://other.example/**', route => route.fulfill({ contentType: 'text/html',
		body: `<!doctype html><title>other</title><iframe src="${PAGE}" width="800" height="600"></iframe>` }));
	await page.goto('http://other.example/');
	const frame = await (await page.waitForSelector('iframe')).contentFrame();
	await frame.waitForSelector('#framed:not([hidden])');
	assert.equal(await frame.locator('#login-form, #username, #password, #app').count(), 0);
	assert.equal(await frame.getAttribute('#framed-link', 'href'), PAGE);
	assert.equal(await frame.getAttribute('#framed-link', 'target'), '_blank');
	await page.screenshot({ path: join(OUT, 'framed.png') });
	/* on its own, the same page offers the login form */
	const own = await context.newPage();
	await own.route(url => url.href.startsWith(PAGE), route => route.continue());
	await own.goto(PAGE);
	await own.waitForSelector('#login:not([hidden])');
	assert.ok(await own.isHidden('#framed'));
	assert.deepEqual(errors, []);
	await context.close();
});

test('international names, control characters and names the router would cut', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	await addDomain(page, 'café.example');
	await waitText(page, '#notice-ok', 'Added xn--caf-dma.example (café.example is xn--caf-dma.example in the form DNS uses).');
	assert.deepEqual(domains().dns_list, [{ dns: 'xn--caf-dma.example' }]);

	await openView(page, 'macs');
	const long = 'x'.repeat(126) + '€';
	await addMac(page, '02:00:00:00:00:21', long);
	await waitText(page, '#confirm-text', `The name is longer than the router keeps (127 bytes): it would be stored as "${'x'.repeat(126)}". Shorten it to that?`);
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', `Added 02:00:00:00:00:21 (${'x'.repeat(126)}).`);
	assert.deepEqual(macs().mac_list, [{ mac: '02:00:00:00:00:21', name: 'x'.repeat(126) }]);
	bus('domain_filter_deal', { action: 'clean' });
	bus('mac_filter_deal', { action: 'clean' });
});

test('deletes and changes are checked: an entry with a cut multi-byte name, one still there, one already gone', async () => {
	/* stored cut by the router: whole characters only, so the page lists
	 * and sends back the very text the router has */
	bus('mac_filter_deal', { action: 'add', mac_array: [{ mac: '02:00:00:00:00:31', name: 'ü'.repeat(64) }] });
	bus('domain_filter_deal', { action: 'add', dns_array: [{ dns: 'a'.repeat(254) + 'é' }, { dns: 'kept.example' }, { dns: 'gone.example' }] });
	assert.equal(macs().mac_list[0].name, 'ü'.repeat(63));
	const page = await fresh();
	await login(page, ADMIN);
	const cut = 'a'.repeat(254);
	await page.getByRole('button', { name: `Delete ${cut}`, exact: true }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', `Deleted ${cut}.`);
	assert.deepEqual(domains().dns_list.map(e => e.dns), ['gone.example', 'kept.example']);

	await openView(page, 'macs');
	await page.getByRole('button', { name: `Delete 02:00:00:00:00:31 (${'ü'.repeat(63)})`, exact: true }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-ok', `Deleted 02:00:00:00:00:31 (${'ü'.repeat(63)}).`);
	assert.deepEqual(macs().mac_list, []);

	/* a delete the router answers with success but does not make */
	await openView(page, 'domains');
	await page.route('**/ubus', async route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[3]?.action !== 'del')
			return route.continue();
		await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: req.id, result: [0] }) });
	});
	await page.getByRole('button', { name: 'Delete kept.example', exact: true }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-error', 'kept.example is still there: the router did not delete it. "Remove all" removes every entry.');
	await page.unroute('**/ubus');

	/* an entry someone else deleted meanwhile */
	bus('domain_filter_deal', { action: 'del', del_array: [{ dns: 'gone.example' }] });
	await page.getByRole('button', { name: 'Delete gone.example', exact: true }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-error', 'gone.example was not in the list (any more): nothing was deleted.');
	assert.equal(await page.locator('#view-domains tbody td', { hasText: 'gone.example' }).count(), 0);
	bus('domain_filter_deal', { action: 'clean' });
});

test('a rule on an interface the router does not have is shown as not applied', async () => {
	bus('ip_filter_deal', { action: 'add', name: 'third wan', enable: 1, id: 7, proto: 'all', time_mode: 0,
		in_dev: 'LAN', out_dev: 'WAN3', strategy: 1 });
	const page = await fresh();
	await login(page, ADMIN);
	await openView(page, 'rules');
	const rowText = await page.textContent('table.rules tbody tr:has(td:text-is("third wan"))');
	assert.ok(rowText.includes('not applied: there is no interface WAN3'), rowText);
	assert.deepEqual(await page.$$eval('table.rules thead th', t => t.map(x => x.textContent)).then(h => h.at(-1)), 'Actions');
	await page.getByRole('button', { name: 'Edit rule 7 third wan' }).click();
	await waitText(page, '#rule-dev-warning', 'This rule would be stored but not applied: there is no interface WAN3 on the router now; it applies once that interface exists.');
	await page.selectOption('#rule-out-dev', 'WAN1');
	await waitText(page, '#rule-dev-warning', '');
	await shot(page, 'rule-not-applied.png');
	/* the boxes of the window's times are as wide as each other */
	await page.check('#rule-time-3');
	const [from, until] = await Promise.all(['#rule-start', '#rule-end'].map(s => page.$eval(s, el => el.getBoundingClientRect().width)));
	assert.equal(from, until);
	bus('ip_filter_deal', { action: 'clean' });
});

test('a search of the whole list finds a name on page 5 of 6 and leads to it', async () => {
	/* each add goes to the head: the 130th added is the 421st listed */
	const names = Array.from({ length: 550 }, (_, i) => (i === 129 ? 'needle.example' : `hay${i}.example`));
	bus('domain_filter_deal', { action: 'clean' });
	bus('domain_filter_deal', { action: 'add', dns_array: names.map(dns => ({ dns })) });
	const page = await fresh();
	await login(page, ADMIN);
	/* what does nothing on an empty list is off; the pager is below too */
	assert.equal(await page.locator('#view-domains .pager').count(), 2);
	await page.fill('#domains-search', 'needle');
	await page.click('#view-domains button:text-is("Search the whole list")');
	await waitText(page, '#domains-found p', '1 of 550 entries contain "needle":');
	await page.click('#domains-found a:text-is("page 5 of 6")');
	await waitText(page, '#view-domains .range', 'Entries 401 to 500; 1 of them contain "needle"');
	await page.getByRole('cell', { name: 'needle.example', exact: true }).waitFor();
	await shot(page, 'search-whole-list.png');

	bus('domain_filter_deal', { action: 'clean' });
	await page.fill('#domains-search', '');
	await page.reload();
	await waitText(page, '#view-domains .range', 'The list is empty');
	for (const b of ['Export as a text file', 'Remove all…', 'Search the whole list'])
		assert.ok(await page.isDisabled(`#view-domains button:text-is("${b}")`), b);
});

test('a search of the whole list can be stopped, and run again', async () => {
	const names = Array.from({ length: 2500 }, (_, i) => (i === 0 ? 'needle.example' : `hay${i}.example`));
	bus('domain_filter_deal', { action: 'clean' });
	bus('domain_filter_deal', { action: 'add', dns_array: names.map(dns => ({ dns })) });
	const page = await fresh();
	await login(page, ADMIN);
	/* the second page of the search waits until Stop has been pressed */
	let release;
	const held = new Promise(r => { release = r; });
	await page.route('**/ubus', async route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[2] === 'domain_filter_get' && req.params[3]?.start === 1000 && req.params[3]?.count === 1000)
			await held;
		return route.continue();
	});
	const first = requests.length;
	await page.fill('#domains-search', 'needle');
	await page.click('#view-domains button:text-is("Search the whole list")');
	await waitText(page, '#domains-found', 'Searching the whole list: 1000 entries read…');
	assert.ok(await page.isDisabled('#view-domains button:text-is("Search the whole list")'));
	await page.click('#view-domains button:text-is("Stop searching")');
	release();
	await waitText(page, '#domains-found', 'Search stopped after 2000 entries.');
	assert.ok(await page.isHidden('#view-domains button:text-is("Stop searching")'));
	assert.ok(await page.isEnabled('#view-domains button:text-is("Search the whole list")'));
	assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Search the whole list');
	/* nothing read past the page on its way when Stop was pressed */
	const starts = requests.slice(first).filter(r => r.call === 'domain_filter_get' && r.args?.count === 1000).map(r => r.args.start);
	assert.deepEqual(starts, [0, 1000]);
	await page.unroute('**/ubus');

	/* run again, it reads to the end: the first added is the last listed */
	await page.click('#view-domains button:text-is("Search the whole list")');
	await waitText(page, '#domains-found p', '1 of 2500 entries contain "needle":');
	await page.click('#domains-found a:text-is("page 25 of 25")');
	await page.getByRole('cell', { name: 'needle.example', exact: true }).waitFor();
	bus('domain_filter_deal', { action: 'clean' });
});

test('changes of IP rules are checked: a switch or an edit that did not take, a rule gone meanwhile', async () => {
	const rule = (name, id) => ({ action: 'add', name, enable: 1, id, proto: 'all', time_mode: 0,
		in_dev: 'all', out_dev: 'all', strategy: 1 });
	bus('ip_filter_deal', { action: 'clean' });
	bus('ip_filter_deal', rule('checked', 3));
	const page = await fresh();
	await login(page, ADMIN);
	await openView(page, 'rules');
	const before = rules();

	/* the router answers success and changes nothing */
	const fake = async route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[3]?.action !== 'mod')
			return route.continue();
		await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: req.id, result: [0] }) });
	};
	await page.route('**/ubus', fake);
	/* click(), not uncheck(): the box is drawn again from the router's
	 * answer, which may be before uncheck() looks at it */
	await page.getByLabel('Rule 3 checked on').click();
	await waitText(page, '#notice-error', 'The rule checked is still on: the router did not switch it.');
	assert.ok(await page.getByLabel('Rule 3 checked on').isChecked());
	await page.getByRole('button', { name: 'Edit rule 3 checked' }).click();
	await page.check('#rule-strategy-0');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-error', 'The rule checked is still there unchanged: the router did not save the change.');
	assert.deepEqual(rules(), before);
	await page.unroute('**/ubus', fake);

	/* deleted by someone else while it was being edited: a "mod" would
	 * add the edited rule, so nothing is sent, and the form is kept */
	await page.getByRole('button', { name: 'Edit rule 3 checked' }).click();
	await page.fill('#rule-name', 'renamed');
	bus('ip_filter_deal', { action: 'del', del_array: [before[0]] });
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-error', 'The rule checked was not in the list (any more): nothing was saved. The form keeps what you typed; "Add rule" adds it as a new rule.');
	assert.deepEqual(rules(), []);
	assert.equal(await page.textContent('#rule-form-title'), 'Add a rule');
	assert.equal(await page.inputValue('#rule-name'), 'renamed');
	await page.click('form.rule button[type=submit]');
	await waitText(page, '#notice-ok', 'Added the rule renamed.');
	assert.deepEqual(rules().map(r => [r.name, r.id]), [['renamed', 3]]);

	/* switched or deleted after someone else deleted it */
	bus('ip_filter_deal', { action: 'clean' });
	await page.getByLabel('Rule 3 renamed on').click();
	await waitText(page, '#notice-error', 'The rule renamed was not in the list (any more): nothing was switched.');
	assert.deepEqual(rules(), []);
	await waitText(page, 'table.rules tbody td', 'No rules.');
	bus('ip_filter_deal', rule('gone', 5));
	bus('ip_filter_deal', rule('vanishing', 6));
	await page.reload();
	await page.waitForSelector('#view-rules:not([hidden])[aria-busy="false"]');
	bus('ip_filter_deal', { action: 'del', del_array: [rules().find(r => r.name === 'gone')] });
	await page.getByRole('button', { name: 'Delete rule 5 gone' }).click();
	await page.click('#confirm-ok');
	await waitText(page, '#notice-error', 'The rule gone was not in the list (any more): nothing was deleted.');

	/* gone between the look before and the answer */
	await page.route('**/ubus', async route => {
		const req = JSON.parse(route.request().postData());
		if (req.params[3]?.action !== 'mod')
			return route.continue();
		bus('ip_filter_deal', { action: 'clean' });
		await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: req.id, result: [0] }) });
	});
	await page.getByLabel('Rule 6 vanishing on').click();
	await waitText(page, '#notice-error', 'The rule vanishing is not in the list any more: the change did not take.');
	await page.unroute('**/ubus');
	assert.deepEqual(rules(), []);
});

/* one POST /ubus on a connection of its own, from node */
function post(body)
{
	return new Promise(resolve => {
		const req = http.request(`${BASE}/ubus`, { method: 'POST', agent: false,
			headers: { 'Content-Type': 'application/json' } }, res => {
			let text = '';
			res.setEncoding('utf8');
			res.on('data', c => { text += c; });
			res.on('end', () => { try { resolve(JSON.parse(text)); } catch { resolve(null); } });
		});
		req.on('error', e => resolve({ failed: e.code }));
		req.end(JSON.stringify(body));
	});
}

test('300 logins by a viewer leave the administrator logged in; 300 calls at once are all answered', async () => {
	const page = await fresh();
	await login(page, ADMIN);
	const logins = await Promise.all(Array.from({ length: 300 }, (_, i) => post({ jsonrpc: '2.0', id: i, method: 'call',
		params: ['00000000000000000000000000000000', 'session', 'login', { username: VIEWER.user, password: VIEWER.password }] })));
	assert.equal(logins.filter(a => a?.result?.[0] === 0).length, 300);
	await openView(page, 'macs');
	assert.ok(await page.isHidden('#login'));
	assert.equal(await page.textContent('#notice-error'), '');

	const sid = await sidOf(page);
	const answers = await Promise.all(Array.from({ length: 300 }, (_, i) => post({ jsonrpc: '2.0', id: i, method: 'call',
		params: [sid, 'domain_filter', 'domain_filter_get', { start: 0, count: 1 }] })));
	assert.equal(answers.filter(a => a?.result?.[0] === 0).length, 300, JSON.stringify(answers.filter(a => a?.result?.[0] !== 0).slice(0, 3)));
	/* the viewers' sessions are ended again */
	for (const a of logins)
		await post({ jsonrpc: '2.0', id: 1, method: 'call', params: [a.result[1].ubus_rpc_session, 'session', 'destroy', {}] });
});

test('the page asks nothing of anyone but its own origin, and only /ubus for data', () => {
	assert.deepEqual(pageErrors, []);
	assert.ok(requests.length > 100);
	for (const r of requests) {
		const url = new URL(r.url);
		assert.equal(url.origin, BASE, r.url);
		if (url.pathname === '/ubus') {
			assert.equal(r.method, 'POST');
			assert.ok(r.size <= MAX_REQUEST, `${r.size} bytes`);
			assert.equal(url.search, '');
			/* the session id travels in the body only */
			assert.ok(!/[0-9a-f]{32}/i.test(JSON.stringify(r.headers)), JSON.stringify(r.headers));
			assert.ok(!('cookie' in r.headers));
		} else {
			assert.ok(url.pathname.startsWith('/domain-filter/'), r.url);
			assert.equal(r.method, 'GET');
		}
	}
	writeFileSync(join(OUT, 'requests.txt'), requests.map(r => `${r.method} ${r.url} ${r.size}`).join('\n') + '\n');
});
