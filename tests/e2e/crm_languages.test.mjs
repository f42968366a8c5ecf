// The tasks, calendar, collaboration, leads and deals views in English and Arabic: with a task
// of each state, a lead, a deal stage, a session, a grant and a request on file, every view and
// the dialogs it opens show no Cyrillic of the program's own and no raw key. The data is written
// in Latin letters, so Cyrillic on screen can only be the interface's; the names of the users a
// profile presets are read from the back end and set aside.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const backEndTexts = new Set();

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const setLocale = (code) => page.evaluate(async (c) => (await import('/js/i18n.js')).setLocale(c), code);

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ ownerName: 'Owner' }));
  const shop = await call('createShop', { name: 'North' });
  const owner = await call('currentUser');
  const anna = await call('createUser', { username: 'anna', full_name: 'Anna', password: 'abcd1234', is_active: true });
  const client = await call('createClient', { full_name: 'Mary Smith', phone: '+7 912 345-67-89', shop_id: shop.id });
  const day = await page.evaluate(() => {
    const d = new Date();
    const text = (x) => `${x.getFullYear()}-${String(x.getMonth() + 1).padStart(2, '0')}-${String(x.getDate()).padStart(2, '0')}`;
    return { today: text(d), yesterday: text(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1)) };
  });
  const task = (title, due, status, priority, links = {}) => call('createTask', {
    title, description: 'Bring the tape', due_date: due, completed_at: status === 'done' ? new Date().toISOString() : null,
    priority, status, client_id: null, created_by_id: null, lead_id: null, order_id: null, shop_id: shop.id,
    assigned_to_id: owner, ...links,
  });
  const lead = await call('createLead', {
    full_name: 'John Lead', phone: '+7 901 555-12-34', email: null, source: 'website', status: 'negotiation', comment: 'Sofa',
    budget: 25000, assigned_to_id: owner, converted_to_order_id: null, shop_id: shop.id,
  });
  await task('Measure the kitchen', day.today, 'open', 'high', { client_id: client.id });
  await task('Call back', day.yesterday, 'open', 'low', { lead_id: lead.id });
  await task('Deliver', day.today, 'done', 'medium');
  await call('createDealStage', { name: 'First contact', sort_order: 1, probability: 30, color: '#12ab34', shop_id: null });
  await call('createInteraction', {
    interaction_type: 'meeting', description: 'Talked', created_at: new Date().toISOString(), created_by_id: null, is_completed: false, lead_id: lead.id,
  });
  await call('startCollabSession', 'orders', 2, [anna.id], []);
  await call('grantContactScope', 'user', anna.id, null, [], 24, 'for the weekend orders');
  for (const u of await call('listUsers')) if (u.full_name) backEndTexts.add(u.full_name);
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const ROOT = {
  tasks: '.tasks-view', calendar: '.calendar-view', collab: '.collab-view', leads: '.leads-view', deals: '.deals-view',
};

async function openView(key) {
  const old = await page.$(`#view ${ROOT[key]}`);
  await page.click(`#nav [data-view="${key}"]`);
  await page.waitForFunction(([k, el, sel]) => document.body.dataset.view === k && (!el || !el.isConnected)
    && document.querySelector(sel), [key, old, `#view ${ROOT[key]}`]);
}

// The words on screen under `selector` (texts, titles, placeholders and labels) that are the
// interface's fault: Cyrillic not sent by the back end, or a dotted key shown as it is.
// Parts drawn by the shared modules rather than these views (the list's counter, the modal's
// close button, the attachments panel, the wizard's step counter) are left to their own tests.
const SHARED_PARTS = '.list-count, .modal-close, .lead-act-attachments, .wz-progress';

const faults = (selector) => page.evaluate(([sel, allowed, shared]) => {
  const found = [];
  const look = (text) => {
    let rest = text;
    for (const a of allowed) rest = rest.split(a).join('');
    if (/[\u0400-\u04ff]/.test(rest) || /\b(view|lead|nav|state)\.[a-zA-Z]+\.[a-zA-Z.]+/.test(rest)) found.push(text.trim());
  };
  for (const root of document.querySelectorAll(sel)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement?.closest(`[hidden], ${shared}`) === null && n.textContent.trim()) look(n.textContent);
    }
    for (const el of root.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (el.closest(shared)) continue;
      for (const attr of ['title', 'placeholder', 'aria-label']) if (el.getAttribute(attr)) look(el.getAttribute(attr));
    }
  }
  return [...new Set(found)];
}, [selector, [...backEndTexts], SHARED_PARTS]);

const closeModal = async () => {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.modal-overlay, .wz-overlay'));
};

// Each view, then the dialogs of its buttons; what a step shows is checked once it drew.
const STEPS = {
  tasks: [
    ['view', '#view .tasks-view tbody tr[data-id]'],
    ['filter', () => page.selectOption('#view [data-filter="status"]', 'overdue'), '#view .tasks-view tbody tr[data-id]'],
    ['empty', () => page.fill('#view [data-ref="search"]', 'zzz'), '#view .tasks-view .empty-state'],
    ['form', () => page.click('#view [data-act="add"]'), '.modal .task-form'],
    ['checks', () => page.click('.modal button[type="submit"]'), '#toast'],
  ],
  calendar: [
    ['view', '#view .cal-grid .cal-chip'],
    ['day', () => page.click('#view [data-act="today"]'), '#view .cal-day tbody tr[data-id]'],
    ['delete', () => page.click('#view .cal-day [data-act="delete"]'), '.modal .confirm-body'],
  ],
  collab: [
    ['access', () => page.click('#view .seg-btn[data-tab="access"]'), '#view .collab-figure'],
    ['bulk', () => page.click('#view [data-act="bulk"]'), '.modal .collab-bulk'],
    ['check', () => page.click('.modal [data-act="check"]'), '#toast'],
    ['requests', () => closeModal().then(() => page.click('#view .seg-btn[data-tab="requests"]')), '#view [data-panel="requests"] .empty-state'],
    ['session', () => page.click('#view .seg-btn[data-tab="session"]'), '#view .collab-session'],
    ['start', () => page.click('#view [data-panel="session"] [data-act="start"]'), '.modal .collab-start'],
    ['log', () => closeModal().then(() => page.click('#view .seg-btn[data-tab="log"]')), '#view [data-panel="log"] tbody tr'],
  ],
  leads: [
    ['view', '#view .leads-view tbody tr[data-id]'],
    ['activities', () => page.click('#view [data-act="activities"]'), '.modal .lead-act'],
    ['wizard', () => closeModal().then(() => page.click('#view [data-act="edit"]')), '.wz-overlay .wz-title'],
  ],
  deals: [
    ['view', '#view .deals-view .deal-card'],
    ['stage', () => page.click('#view [data-act="stage-edit"]'), '.modal .stage-form'],
  ],
};

for (const locale of ['en', 'ar']) {
  test(`the tasks, calendar, collaboration, leads and deals views read in ${locale}`, async () => {
    await setLocale(locale);
    const found = {};
    for (const [view, steps] of Object.entries(STEPS)) {
      await openView(view);
      for (const step of steps) {
        const [name, act, ready] = step.length === 2 ? [step[0], null, step[1]] : step;
        if (act) await act();
        await page.locator(ready).first().waitFor();
        const wrong = await faults('#view, .modal, .wz-overlay, #toast');
        if (wrong.length) found[`${view} ${name}`] = wrong;
      }
      await page.screenshot({ path: `${artifacts}/languages-${view}-${locale}.png`, animations: 'disabled' });
      if (await page.locator('.modal-overlay, .wz-overlay').count()) await closeModal();
    }
    assert.deepEqual(found, {});
    assert.equal(await page.getAttribute('html', 'dir'), locale === 'ar' ? 'rtl' : 'ltr');
  });
}

test('no page errors', async () => {
  await setLocale('ru');
  assert.deepEqual(problems, []);
});
