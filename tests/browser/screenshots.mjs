/* For the demo: a screenshot of the login form and of each view, as the
 * admin account sees the lists the tour filled in.
 * usage: node screenshots.mjs OUT_DIR */
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { PAGE, ADMIN, launch, newPage, login, openView } from './lib.mjs';

const out = process.argv[2];
mkdirSync(out, { recursive: true });
const browser = await launch();
try {
	const page = await newPage(browser);
	await page.goto(PAGE);
	await page.waitForSelector('#login:not([hidden])');
	const shots = [['login.png', null], ['domains.png', 'domains'], ['macs.png', 'macs'], ['rules.png', 'rules']];
	for (const [name, view] of shots) {
		if (view === 'domains')
			await login(page, ADMIN);
		if (view)
			await openView(page, view);
		await page.screenshot({ path: join(out, name), fullPage: true });
		console.log(join(out, name));
	}
} finally {
	await browser.close();
}
