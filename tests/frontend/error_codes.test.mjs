// Every code the back end can send (its list in src/core/error_codes.h) has its words in every
// language, using only the params the code carries; the bundles hold no word for a code the
// back end no longer has.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const CODES = ['ru', 'en', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr', 'zh', 'ar'];

const header = readFileSync(new URL('../../src/core/error_codes.h', import.meta.url), 'utf8');
const declared = new Map(
  [...header.matchAll(/X\(\w+, "([a-z0-9_]+\.[a-z0-9_]+)", "([a-z_,]*)"\)/g)].map(([, code, params]) => [code, params === '' ? [] : params.split(',')]),
);
const load = async (path) => (await import(new URL(`../../frontend/locales/${path}.js`, import.meta.url))).default;

test('the list of codes is read from the header', () => {
  assert.ok(declared.size >= 40, `only ${declared.size} codes read`);
  for (const code of ['auth.wrong_password', 'access.denied', 'import.cell_empty', 'relay.connect_failed'])
    assert.ok(declared.has(code), code);
  assert.deepEqual(declared.get('access.denied'), ['permission']);
});

for (const lang of CODES) {
  test(`${lang}: every code has its words, with only its own params`, async () => {
    const bundle = await load(lang);
    for (const [code, params] of declared) {
      const words = bundle[`error.code.${code}`];
      assert.equal(typeof words, 'string', `${code} has no words in ${lang}`);
      for (const [, name] of words.matchAll(/\{([^{}]*)\}/g)) assert.ok(params.includes(name), `${lang} ${code} uses {${name}}`);
    }
    const stale = Object.keys(bundle).filter((k) => k.startsWith('error.code.') && !declared.has(k.slice('error.code.'.length)));
    assert.deepEqual(stale, []);
  });
}
