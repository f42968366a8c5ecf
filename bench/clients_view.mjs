// The clients view's first paint with 100,000 clients in chromium (serve mode), from the click
// to the frame that shows the first rows, next to the same `list_clients` reply fetched and
// parsed inside the page. The view may add at most half the fetch's time on top of it, and its
// first paint may cost at most a fifth more than at 10,000 clients.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage } from '../tests/e2e/harness.mjs';

const COUNT = 100000;
const SMALL_COUNT = 10000;
const PAINT_TARGET_MS = 300;
const RATIO_TARGET = 1.5;
const SIZE_RATIO_TARGET = 1.2;
const ROUNDS = Number(process.env.ROUNDS ?? 3);

async function bridge(app, key, cmd, args = {}) {
  const r = await fetch(`${app.origin}/ipc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1', 'X-Tarvik-Key': key },
    body: JSON.stringify({ cmd, args }),
  });
  return r.json();
}

const keyOf = (app) => new URL(app.url).searchParams.get('token');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Until no request of the page has been open for a second: the dashboard's own figures, still
// loading when it shows, would otherwise queue before the list on the program's side.
const settled = (page) => page.evaluate(() => new Promise((resolve) => {
  if (!window.benchOpen) {
    window.benchOpen = { count: 0, last: performance.now() };
    const fetch = window.fetch.bind(window);
    window.fetch = async (...args) => {
      window.benchOpen.count += 1;
      try {
        return await fetch(...args);
      } finally {
        window.benchOpen.count -= 1;
        window.benchOpen.last = performance.now();
      }
    };
  }
  const check = () => {
    const open = window.benchOpen;
    if (open.count === 0 && performance.now() - open.last >= 1000) resolve();
    else setTimeout(check, 200);
  };
  // Requests begun before the first call go uncounted: the wait covers them.
  setTimeout(check, 2000);
}));

// Cards as staff type them: names in several orders, phones in the usual spellings, e-mails
// often missing, addresses and notes with quotes and line breaks. The same seed, the same rows.
function cardMaker(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  const pick = (xs) => xs[below(xs.length)];
  const digits = (n) => Array.from({ length: n }, () => below(10)).join('');
  const male = ['Александр', 'Алексей', 'Андрей', 'Артём', 'Дмитрий', 'Евгений', 'Иван', 'Игорь', 'Кирилл', 'Максим',
    'Михаил', 'Никита', 'Олег', 'Павел', 'Пётр', 'Роман', 'Семён', 'Сергей', 'Фёдор', 'Юрий'];
  const female = ['Александра', 'Алёна', 'Анастасия', 'Анна', 'Валентина', 'Виктория', 'Дарья', 'Екатерина', 'Елена',
    'Ирина', 'Ксения', 'Любовь', 'Марина', 'Мария', 'Наталья', 'Ольга', 'Светлана', 'Татьяна', 'Юлия', 'Яна'];
  const surnames = [['Иванов', 'Иванова'], ['Смирнов', 'Смирнова'], ['Кузнецов', 'Кузнецова'], ['Попов', 'Попова'],
    ['Соколов', 'Соколова'], ['Лебедев', 'Лебедева'], ['Семёнов', 'Семёнова'], ['Козлов', 'Козлова'],
    ['Новиков', 'Новикова'], ['Морозов', 'Морозова'], ['Соловьёв', 'Соловьёва'], ['Королёв', 'Королёва'],
    ['Никитин', 'Никитина'], ['Зайцев', 'Зайцева'], ['Вишневский', 'Вишневская'], ['Троицкий', 'Троицкая'],
    ['Шевчук', 'Шевчук'], ['Кравченко', 'Кравченко'], ['Черных', 'Черных'], ['Петров-Водкин', 'Петрова-Водкина']];
  const patronymics = [['Александрович', 'Александровна'], ['Алексеевич', 'Алексеевна'], ['Андреевич', 'Андреевна'],
    ['Викторович', 'Викторовна'], ['Владимирович', 'Владимировна'], ['Дмитриевич', 'Дмитриевна'],
    ['Иванович', 'Ивановна'], ['Игоревич', 'Игоревна'], ['Ильич', 'Ильинична'], ['Михайлович', 'Михайловна'],
    ['Николаевич', 'Николаевна'], ['Петрович', 'Петровна'], ['Сергеевич', 'Сергеевна'], ['Фёдорович', 'Фёдоровна']];
  const latin = { а: 'a', б: 'b', в: 'v', г: 'g', д: 'd', е: 'e', ё: 'e', ж: 'zh', з: 'z', и: 'i', й: 'y', к: 'k',
    л: 'l', м: 'm', н: 'n', о: 'o', п: 'p', р: 'r', с: 's', т: 't', у: 'u', ф: 'f', х: 'kh', ц: 'ts', ч: 'ch',
    ш: 'sh', щ: 'sch', ъ: '', ы: 'y', ь: '', э: 'e', ю: 'yu', я: 'ya' };
  const translit = (w) => [...w.toLowerCase()].map((c) => latin[c] ?? (c === '-' ? '' : c)).join('');
  const cities = ['Москва', 'Санкт-Петербург', 'Казань', 'Екатеринбург', 'Новосибирск', 'Самара', 'Тула', 'Химки'];
  const streets = ['Ленина', 'Гагарина', 'Мира', 'Садовая', 'Молодёжная', 'Набережная', '8 Марта', 'Тверская'];
  const notes = ['Постоянный клиент, скидка 5%', 'Звонить после 18:00', 'Просила перезвонить по поводу дивана "Честер"',
    'Доставка только в выходные.\nДомофон не работает', 'Не звонить! Только SMS', 'Скидка по карте «Друг»',
    'Макет в \\\\server\\design', 'VIP\tпроверить статус'];
  const phone = () => {
    const [c, a, b, d] = [`9${digits(2)}`, digits(3), digits(2), digits(2)];
    return pick([`+7 (${c}) ${a}-${b}-${d}`, `8 ${c} ${a} ${b} ${d}`, `8${c}${a}${b}${d}`, `+7${c}${a}${b}${d}`,
      `+7 ${c} ${a}-${b}-${d}`, `8(${c})${a}-${b}-${d}`]);
  };
  return () => {
    const isFemale = next() < 0.55;
    const first = pick(isFemale ? female : male);
    const last = pick(surnames)[isFemale ? 1 : 0];
    const middle = pick(patronymics)[isFemale ? 1 : 0];
    const r = below(100);
    const fullName =
      r < 70 ? `${last} ${first} ${middle}` : r < 85 ? `${last} ${first}` : r < 95 ? `${first} ${last}` : first;
    const domain = pick(['mail.ru', 'yandex.ru', 'gmail.com', 'bk.ru']);
    const email = next() < 0.32 ? null : `${translit(first)[0]}.${translit(last)}${below(100)}@${domain}`;
    const address =
      next() < 0.22 ? '' : `г. ${pick(cities)}, ул. ${pick(streets)}, д. ${1 + below(120)}, кв. ${1 + below(300)}`;
    const note = next() < 0.45 ? '' : pick(notes);
    return { fullName, phone: phone(), email, address, note, shop: 1 + below(10) };
  };
}

// A text as an SQL literal; the notes hold line breaks and tabs, which the literal keeps.
const sqlText = (t) => (t === null ? 'NULL' : `'${t.replace(/'/g, "''")}'`);

// The median first paint and the median bare fetch, at `COUNT` clients in a data folder of
// their own.
async function measure(COUNT) {
  const home = mkdtempSync(join(tmpdir(), 'tarvik-bench-clients-'));
  try {
    // An owner, then the clients written straight into the file while the program is stopped.
    let app = await startApp({ dataHome: home });
    await bridge(app, keyOf(app), 'register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });
    await app.stop({ keepData: true });
    const card = cardMaker(20240601);
    const rows = [];
    for (let i = 0; i < COUNT; i++) {
      const c = card();
      const texts = [c.fullName, c.phone, c.email, c.address, c.note].map(sqlText).join(',');
      rows.push(`('u${i}','2026-01-01T00:00:00+00:00','bench',${texts},${c.shop},'2026-01-01','2026-01-01',1)`);
    }
    const columns = 'record_uid, updated_utc, device_id, full_name, phone, email, delivery_address, note, shop_id, ' +
      'created_at, updated_at, created_by_id';
    // The triggers that call the program's own functions are off, so the program gives the rows
    // their change numbers, name keys and counts at its next start, as for a file of an older build.
    const sql = `.dbconfig enable_trigger off\nBEGIN;\nINSERT INTO clients (${columns}) VALUES\n${rows.join(',\n')};\nCOMMIT;\n`;
    const sqlFile = join(home, 'seed.sql');
    writeFileSync(sqlFile, sql);
    execFileSync('sqlite3', [join(home, 'com.tarvik.crm', 'tarvik.db'), `.read ${sqlFile}`]);

    app = await startApp({ dataHome: home });
    const chrome = await launchBrowser();
    const { page } = await openPage(chrome.browser, app.url, { locale: 'ru-RU' });
    await page.evaluate(async () => { await (await import('/js/api.js')).login('owner', 'secret123'); });
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 30000 });

    // The same reply the view asks for, fetched and parsed by the page itself while no list is
    // on screen.
    const bare = [];
    for (let i = 0; i < ROUNDS; i++) {
      await settled(page);
      bare.push(await page.evaluate(async (count) => {
        const t0 = performance.now();
        const r = await fetch('/ipc', {
          method: 'POST',
          headers: {
            'Content-Type': 'application/json',
            'X-Tarvik-Bridge': '1',
            'X-Tarvik-Key': sessionStorage.getItem('tarvik.serveKey'),
          },
          body: JSON.stringify({ cmd: 'list_clients', args: { shopId: null } }),
        });
        const env = await r.json();
        if (!env.ok || env.value.length !== count) throw new Error('list_clients did not answer the rows');
        return performance.now() - t0;
      }, COUNT));
    }
    const paints = [];
    for (let i = 0; i < ROUNDS; i++) {
      await page.evaluate(async () => (await import('/js/router.js')).navigate('dashboard'));
      await page.waitForFunction(() => document.body.dataset.view === 'dashboard');
      await settled(page);
      paints.push(await page.evaluate(async (count) => {
        const t0 = performance.now();
        const router = await import('/js/router.js');
        router.navigate('clients');
        await new Promise((resolve) => {
          const check = () => {
            const c = document.querySelector('.clients-view #count');
            if (c && c.textContent.startsWith(`${count} `) && document.querySelector('.clients-view tbody tr')) resolve();
            else requestAnimationFrame(check);
          };
          check();
        });
        await new Promise((r) => requestAnimationFrame(() => r()));  // the frame that shows it
        return performance.now() - t0;
      }, COUNT));
    }
    await chrome.close();
    await app.stop({ keepData: true });
    return { paint: median(paints), bare: median(bare) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

const small = await measure(SMALL_COUNT);
const { paint: p, bare: b } = await measure(COUNT);
const verdict = (ok) => (ok ? 'PASS' : 'FAIL');
console.log(`clients view, first rows of ${COUNT} painted after the click (median of ${ROUNDS}): ` +
  `${p.toFixed(0)} ms [target <= ${PAINT_TARGET_MS} ms] ${verdict(p <= PAINT_TARGET_MS)}`);
console.log(`clients view, first paint against list_clients fetched and parsed in the page (${b.toFixed(0)} ms): ` +
  `${(p / b).toFixed(2)}x [target <= ${RATIO_TARGET}x] ${verdict(p / b <= RATIO_TARGET)}`);
console.log(`clients view, first paint at ${COUNT} over at ${SMALL_COUNT} clients: ${p.toFixed(0)} ms / ` +
  `${small.paint.toFixed(0)} ms = ${(p / small.paint).toFixed(2)}x [target <= ${SIZE_RATIO_TARGET}x] ` +
  `${verdict(p / small.paint <= SIZE_RATIO_TARGET)}`);
if (p > PAINT_TARGET_MS || p / b > RATIO_TARGET || p / small.paint > SIZE_RATIO_TARGET) process.exitCode = 1;
