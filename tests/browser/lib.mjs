/* Shared by the browser tests and the demo: Debian's Chromium, headless,
 * driven through playwright-core (no browser of its own is downloaded). */
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';

export const BASE = process.env.WEB_URL ?? 'http://127.0.0.1:8080';
export const PAGE = `${BASE}/domain-filter/`;

/* the accounts of rpcd.uci beside this file */
export const ADMIN = { user: 'admin', password: 'filter-admin' };
export const VIEWER = { user: 'viewer', password: 'filter-viewer' };

export function launch()
{
	return chromium.launch({
		executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
		headless: true,
		args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
			'--disable-background-networking', '--disable-component-update', '--disable-sync'],
	});
}

export async function newPage(browser)
{
	const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
	return context.newPage();
}

export async function login(page, { user, password })
{
	await page.goto(PAGE);
	await page.fill('#username', user);
	await page.fill('#password', password);
	await page.click('#login-form button[type=submit]');
	await page.waitForSelector('#views > section:not([hidden])[aria-busy="false"]');
}

/* a view by its tab, once its list has come in */
export async function openView(page, id)
{
	await page.click(`nav a[href="#${id}"]`);
	await page.waitForSelector(`#view-${id}:not([hidden])[aria-busy="false"]`);
}

/* the daemon as the router has it, straight from the bus */
export function bus(method, args = {})
{
	const out = execFileSync('ubus', ['call', 'domain_filter', method, JSON.stringify(args)],
		{ encoding: 'utf8', maxBuffer: 64 << 20 });
	return out.trim() ? JSON.parse(out) : {};
}
