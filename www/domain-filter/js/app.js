/* Start-up: the login form, the navigation between the three views, and
 * the way back to the login form when the session ends. */
import { replace } from './dom.js';
import { ANONYMOUS, call, session, saveSession, dropSession, onSessionEnd } from './rpc.js';
import { explain } from './check.js';
import { notify } from './notice.js';
import { listView, DOMAINS, MACS } from './lists.js';
import { rulesView } from './rules.js';

const $ = id => document.getElementById(id);

/* Inside a frame of another origin the page could be overlaid or watched
 * (clickjacking). The router's web server sends no header against frames
 * and a <meta> policy cannot forbid them, so the page refuses itself: it
 * starts nothing and offers only a link to open it on its own. */
function framedByOthers()
{
	if (window.top === window.self)
		return false;
	try {
		return window.top.location.origin !== location.origin;
	} catch {
		return true;
	}
}

if (framedByOthers()) {
	$('framed-link').href = location.href.split('#')[0];
	$('framed').hidden = false;
	$('login').remove();
	$('app').remove();
	/* a module's evaluation that never goes on: nothing below runs */
	await new Promise(() => {});
}

const views = [listView(DOMAINS), listView(MACS), rulesView()];
for (const v of views)
	$('views').append(v.section);

function showLogin(message, kind = 'error')
{
	dropSession();
	$('app').hidden = $('account').hidden = true;
	$('login').hidden = false;
	const msg = $('login-message');
	msg.className = kind;
	replace(msg, message ?? '');
	document.title = 'Log in – Filter lists';
	/* after a timeout the user name is still there: on to the password */
	($('username').value ? $('password') : $('username')).focus();
}

function showApp()
{
	$('login').hidden = true;
	$('app').hidden = $('account').hidden = false;
	replace($('user'), session().user);
	route();
}

async function route()
{
	const view = views.find(v => `#${v.id}` === location.hash) ?? views[0];
	for (const v of views)
		v.section.hidden = v !== view;
	for (const a of document.querySelectorAll('nav a'))
		a.toggleAttribute('aria-current', a.hash === `#${view.id}`);
	document.querySelector('nav a[aria-current]')?.setAttribute('aria-current', 'page');
	document.title = `${view.title} – Filter lists`;
	notify('');
	view.heading.focus();
	await view.show();
}

/* a box the user changes is no longer the one found wrong */
for (const type of ['input', 'change'])
	document.addEventListener(type, e => e.target.removeAttribute?.('aria-invalid'));

onSessionEnd(() => showLogin('Your session has ended. Please log in again.'));

$('login-form').addEventListener('submit', async e => {
	e.preventDefault();
	const user = $('username').value.trim();
	const r = await call('session', 'login', { username: user, password: $('password').value }, ANONYMOUS);
	$('password').value = '';
	if (r.status === 0 && /^[0-9a-f]{32}$/i.test(r.data.ubus_rpc_session ?? '')) {
		saveSession(r.data.ubus_rpc_session, user, r.data.acls);
		showApp();
	} else if (r.status === 6) {
		showLogin('The user name or the password is wrong.');
	} else {
		showLogin(explain(r, { verb: 'log in' }) ?? 'The router did not open a session.');
	}
});

$('logout').addEventListener('click', async () => {
	/* the router ends the session where the account's group grants it;
	 * the page forgets it in any case */
	const r = await call('session', 'destroy', {});
	if (r.status === 0 || r.ended)
		showLogin('You have logged out.', 'ok');
	else
		showLogin('You have left the page, but the router did not end the session: it ends after 5 minutes without use.');
});

window.addEventListener('hashchange', () => {
	if (session())
		route();
});

if (session())
	showApp();
else
	showLogin('');
