// The about tab: version, the right holder's requisites and the legal texts.
import { fragment, html, mount, onAction, openModal, closeModal, pad2 } from '../../kit.js';
import { invokeCommand } from '../../bridge.js';
import { legalDocuments } from '../../api.js';
import { t } from '../../i18n.js';
import { loadingLine, panelError, bindPanel } from './common.js';

async function appVersion() {
  try {
    const v = await invokeCommand('plugin:app|version', {});
    return v === null || v === undefined || v === '' ? '—' : String(v);
  } catch {
    return '—';
  }
}

function consentDate(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// The right holder's own name, which the back end puts in place of missing requisites.
export const LICENSOR_FALLBACK_NAME = 'ООО «Тарвик»';

/** Requisites that still carry the built-in fallback rather than a real organisation. */
export const requisitesAreStub = (req) =>
  typeof req?.org_name !== 'string' || req.org_name === '' || req.org_name === LICENSOR_FALLBACK_NAME;

export function showLegalText(heading, text) {
  const footer = fragment(html`<div><button type="button" class="btn primary" data-act="close">${t('settings.about.close', 'Закрыть')}</button></div>`)
    .firstElementChild;
  onAction(footer, { close: () => closeModal() });
  return openModal({
    title: heading,
    body: html`<pre class="legal-text">${text ?? ''}</pre>`,
    footer,
    wide: true,
  });
}

export async function renderAboutTab(panel) {
  mount(panel, loadingLine());
  const head = html`<h3 class="section-title">${t('settings.tab.about', 'О программе')}</h3>`;
  let docs;
  try {
    docs = await legalDocuments();
  } catch (err) {
    panelError(panel, 'settings.about.loadError', 'Ошибка загрузки документов: {error}', err);
    return;
  }
  const version = await appVersion();
  const d = docs && typeof docs === 'object' ? docs : {};
  const req = d.requisites && typeof d.requisites === 'object' ? d.requisites : {};
  const cell = (v) => (v === null || v === undefined || v === '' ? '—' : v);
  const rows = [
    ['settings.about.rights', 'Правообладатель', req.org_name],
    ['settings.req.inn', 'ИНН', req.org_inn],
    ['settings.req.ogrn', 'ОГРН / ОГРНИП', req.org_ogrnip],
    ['settings.about.address', 'Адрес', req.org_address],
    ['settings.req.email', 'Email', req.org_email],
  ].map(([k, ru, v]) => html`<tr><th>${t(k, ru)}</th><td>${cell(v)}</td></tr>`);
  let consent;
  if (typeof d.consent_accepted_at === 'string' && d.consent_accepted_at !== '') {
    const params = { date: consentDate(d.consent_accepted_at), version: d.version ?? '' };
    consent = d.consent_current
      ? t('settings.about.consentCurrent', 'Лицензия принята {date} (редакция от {version}).', params)
      : t('settings.about.consentOld', 'Принята предыдущая редакция ({date}); действующая редакция — от {version}.', params);
  } else {
    consent = t('settings.about.consentNone', 'Согласие с лицензией ещё не подтверждено.');
  }
  const stub = requisitesAreStub(req)
    ? html`<p class="section-hint">${t('settings.about.stubHint',
      'В документах используются реквизиты-заглушки. Заполните «Настройки → Мои реквизиты», чтобы подставить реальные.')}</p>`
    : '';
  mount(panel, html`<section class="appearance-section" data-section="about">${head}
    <p class="section-hint" id="about-version">${t('settings.about.hint',
      'Tarvik CRM Desktop, версия {version}. Редакция юридических документов — от {revision}.',
      { version, revision: d.version ?? '' })}</p>
    <table class="kv-table">${rows}</table>
    <div class="about-actions">
      <button type="button" class="btn primary" data-act="legal" data-legal="eula">${t('settings.about.eula', 'Лицензионное соглашение')}</button>
      <button type="button" class="btn" data-act="legal" data-legal="privacy">${t('settings.about.privacy', 'Политика обработки ПДн')}</button>
    </div>
    <p class="about-consent">${consent}</p>
    ${stub}
  </section>`);
  bindPanel(panel, {
    legal: (btn) => {
      if (btn.getAttribute('data-legal') === 'eula') {
        showLegalText(t('settings.about.eula', 'Лицензионное соглашение'), d.eula);
      } else {
        showLegalText(t('settings.about.privacyFull', 'Политика обработки персональных данных'), d.privacy);
      }
    },
  });
}
