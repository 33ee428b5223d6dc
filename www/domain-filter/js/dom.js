/* Element building. Strings always become text nodes and attribute values
 * are set as values, so nothing that comes from the router is ever parsed
 * as markup. */

const PROPS = new Set(['value', 'checked', 'disabled', 'hidden', 'selected', 'textContent']);

export function h(tag, attrs = {}, ...children)
{
	const el = document.createElement(tag);
	for (const [k, v] of Object.entries(attrs)) {
		if (v === undefined || v === null || v === false)
			continue;
		if (k.startsWith('on'))
			el.addEventListener(k.slice(2), v);
		else if (PROPS.has(k))
			el[k] = v;
		else
			el.setAttribute(k, v === true ? '' : String(v));
	}
	append(el, children);
	return el;
}

export function append(el, children)
{
	for (const c of children.flat(Infinity)) {
		if (c === undefined || c === null || c === false)
			continue;
		el.append(c instanceof Node ? c : document.createTextNode(String(c)));
	}
	return el;
}

export function replace(el, ...children)
{
	el.replaceChildren();
	return append(el, children);
}

/* A labelled control: the label names it for screen readers and is a
 * click target; a hint, when given, is read after the name. */
export function field(id, label, control, hint)
{
	control.id = id;
	const parts = [h('label', { for: id }, label), control];
	if (hint) {
		control.setAttribute('aria-describedby', `${id}-hint`);
		parts.push(h('span', { id: `${id}-hint`, class: 'hint' }, hint));
	}
	return h('div', { class: 'field' }, parts);
}

/* The one confirmation dialog of the page (index.html); resolves true when
 * the user chose the action. Focus starts on the harmless button. */
export function confirmDialog(text, action)
{
	const dlg = document.getElementById('confirm');
	const ok = document.getElementById('confirm-ok');
	const cancel = document.getElementById('confirm-cancel');
	replace(document.getElementById('confirm-text'), text);
	ok.textContent = action;
	return new Promise(resolve => {
		const done = yes => {
			ok.onclick = cancel.onclick = dlg.oncancel = null;
			dlg.close();
			resolve(yes);
		};
		ok.onclick = () => done(true);
		cancel.onclick = () => done(false);
		dlg.oncancel = e => { e.preventDefault(); done(false); };
		dlg.showModal();
		cancel.focus();
	});
}

/* Saves text as a file without any request: a blob URL on a link. */
export function download(name, text)
{
	const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
	const a = h('a', { href: url, download: name, hidden: true });
	document.body.append(a);
	a.click();
	a.remove();
	setTimeout(() => URL.revokeObjectURL(url), 10000);
}
