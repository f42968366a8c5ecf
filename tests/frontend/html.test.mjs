import { test } from 'node:test';
import assert from 'node:assert/strict';

import { html, raw, attrs, isHtml, mount, onAction } from '../../frontend/js/kit/html.js';

const EVIL = `"'><img src=x onerror=alert(1)>&`;
const ESCAPED = '&quot;&#39;&gt;&lt;img src=x onerror=alert(1)&gt;&amp;';

test('values are escaped for text and for quoted and unquoted attribute values', () => {
  const cases = [
    [html`<b>${EVIL}</b>`, `<b>${ESCAPED}</b>`],
    [html`<td title="${EVIL}">`, `<td title="${ESCAPED}">`],
    [html`<td title='${EVIL}'>`, `<td title='${ESCAPED}'>`],
    [html`<td title=${EVIL}>`, `<td title="${ESCAPED}">`],
    [html`<td data-id=${5} class="a ${'b'} c">`, '<td data-id="5" class="a b c">'],
    [html`<i>${0}</i><i>${null}</i><i>${undefined}</i><i>${false}</i><i>${true}</i>`, '<i>0</i><i></i><i></i><i></i><i></i>'],
    // Trusted markup is never trusted inside an attribute value.
    [html`<td title="${raw('<b>')}">`, '<td title="&lt;b&gt;">'],
    [html`<a href="${' javascript:alert(1)'}">`, '<a href="about:invalid">'],
    [html`<a href="${'/js/x.js'}">`, '<a href="/js/x.js">'],
    [html`<td class="${['a', null, false, '', 'b']}">`, '<td class="a b">'],
    [html`<b aria-selected="${false}" aria-busy=${true} data-x="${null}">`, '<b aria-selected="false" aria-busy="true" data-x="">'],
    [html`<p>a < b ${'<'}</p>`, '<p>a < b &lt;</p>'],
  ];
  for (const [got, want] of cases) {
    assert.ok(isHtml(got));
    assert.equal(String(got), want);
  }
});

test('nested templates, arrays of them and raw() pass as markup; strings never do', () => {
  const rows = [{ n: '<1>' }, { n: '2' }].map((r) => html`<tr><td>${r.n}</td></tr>`);
  assert.equal(String(html`<tbody>${rows}</tbody>`), '<tbody><tr><td>&lt;1&gt;</td></tr><tr><td>2</td></tr></tbody>');
  assert.equal(String(html`<span>${raw('<svg></svg>')}</span>`), '<span><svg></svg></span>');
  assert.equal(String(html`<span>${['<i>', html`<i>`]}</span>`), '<span>&lt;i&gt;<i></span>');
  assert.equal(String(raw(null)), '');
});

test('attributes between others come from attrs() only', () => {
  const on = attrs({ disabled: true, hidden: false, title: 'a"b', 'data-id': 7, 'aria-label': null });
  assert.equal(String(html`<button type="button"${on}>x</button>`), '<button type="button" disabled title="a&quot;b" data-id="7">x</button>');
  assert.equal(String(html`<input ${null}>`), '<input >');
  assert.equal(String(html`<td${attrs({ class: 'num' })}>1</td>`), '<td class="num">1</td>');
  assert.throws(() => html`<td${'class="num"'}>`, /use attrs\(\)/);
  assert.throws(() => html`<input ${'disabled'}>`, /use attrs\(\)/);
  assert.throws(() => attrs({ 'bad name': 1 }), /bad attribute name/);
});

test('inline handlers and values where escaping cannot help are refused', () => {
  const refused = [
    [() => html`<button onclick="go()">x</button>`, /inline handler onclick/],
    [() => html`<button onClick=${'go()'}>x</button>`, /inline handler onClick/],
    [() => html`<img src=x onerror>`, /inline handler onerror/],
    [() => attrs({ onclick: 'go()' }), /inline handler onclick/],
    [() => html`<button>${() => 1}</button>`, /function cannot be interpolated/],
    [() => html`<button data-x="${() => 1}">`, /function cannot be interpolated/],
    [() => html`<script>var a = ${1};</script>`, /inside <script>/],
    [() => html`<style>${'a'}</style>`, /inside <style>/],
    [() => html`<!-- ${'a'} -->`, /inside a comment/],
    [() => html`<${'div'}>`, /inside a tagname/],
    [() => html`<td class=${'a'}b>`, /unquoted value of class in parts/],
  ];
  for (const [make, message] of refused) assert.throws(make, message);
  // Text that merely mentions a handler is text.
  assert.equal(String(html`<p>onclick="x"</p>`), '<p>onclick="x"</p>');
  assert.equal(String(html`<style>.a{}</style><p>${'b'}</p>`), '<style>.a{}</style><p>b</p>');
});

test('mount takes templates only', () => {
  const target = { replaceChildren() { throw new Error('not reached'); } };
  assert.throws(() => mount(target, '<b>x</b>'), /only html`…` values are mounted/);
});

test('one delegated listener calls the handler its data-act names', () => {
  let listener = null;
  const root = {
    addEventListener: (type, fn) => { assert.equal(type, 'click'); listener = fn; },
    removeEventListener: (type, fn) => { if (fn === listener) listener = null; },
    contains: (el) => el.inside,
  };
  const button = (act, { inside = true, disabled = false } = {}) => {
    const el = { dataset: { act }, inside, disabled };
    return { closest: () => el, el };
  };
  const seen = [];
  const off = onAction(root, { edit: (el) => seen.push(['edit', el.dataset.act]), toString: 1 });
  for (const target of [
    button('edit'), button('edit', { disabled: true }), button('edit', { inside: false }), button('missing'),
    button('toString'), { closest: () => null }, {},
  ]) listener({ target });
  assert.deepEqual(seen, [['edit', 'edit']]);
  off();
  assert.equal(listener, null);
});
