// The "PDF printing" tab: which browser prints the documents, where it came from, and the
// user's own choice of it (saved, found automatically, or reset to the automatic search).
import { pdfEngineStatus, setPdfBrowserPath } from '../../api.js';
import { html, mount, showToast, showError, emptyState, raw, text } from '../../kit.js';
import { t } from '../../i18n.js';
import { loadingLine, bindPanel } from './common.js';

const SOURCE_TEXTS = {
  chosen: ['settings.print.srcManual', 'задан вручную или восстановлен из сохранённых настроек'],
  env: ['settings.print.srcEnv', 'задан переменной окружения TARVIK_CHROME_PATH'],
  auto: ['settings.print.srcAuto', 'найден автоматически'],
};

/** The state line's parts for a status: found with its path and source, or not found. */
export function engineStateText(status) {
  if (!status?.available) {
    return { found: false, text: t('settings.print.notFound', 'Движок не найден. Установите Google Chrome или Microsoft Edge, либо укажите путь к браузеру вручную.') };
  }
  const [key, fallback] = SOURCE_TEXTS[status.source] ?? ['settings.print.srcNone', 'браузер не найден'];
  return { found: true, path: text(status.path), source: t(key, fallback) };
}

function stateLine(status) {
  const s = engineStateText(status);
  if (!s.found) return html`<p class="print-state" data-state="missing">${s.text}</p>`;
  return html`<p class="print-state" data-state="found">${t('settings.print.foundLabel', 'Движок найден:')} <code dir="ltr">${s.path}</code> — ${s.source}.</p>`;
}

function card(status) {
  return html`<section class="appearance-section print-card" data-section="print">
    <h3 class="section-title">${t('settings.print.title', 'Печать PDF')}</h3>
    <p class="section-hint">${t('settings.print.hint', 'Документы и печатные формы собираются в PDF системным браузером Chromium, Google Chrome или Microsoft Edge. Встроенного браузера в поставке нет — движок берётся из системы.')}</p>
    ${stateLine(status)}
    <div class="field">
      <label for="pdf-browser-path">${t('settings.print.pathLabel', 'Путь к браузеру')}</label>
      <input type="text" id="pdf-browser-path" name="path" dir="ltr" value="${text(status?.path)}" placeholder="/usr/bin/chromium" spellcheck="false" autocomplete="off">
    </div>
    <div class="form-actions print-actions">
      <button type="button" class="btn primary" data-act="print" data-print-act="save">${t('settings.print.savePath', 'Сохранить путь')}</button>
      <button type="button" class="btn" data-act="print" data-print-act="auto">${t('settings.print.autoFind', 'Найти автоматически')}</button>
      <button type="button" class="btn" data-act="print" data-print-act="reset">${t('settings.appearance.reset', 'Сбросить')}</button>
    </div>
  </section>`;
}

export async function renderPrintTab(panel) {
  mount(panel, loadingLine());
  let status;
  try {
    status = await pdfEngineStatus();
  } catch (err) {
    mount(panel, raw(emptyState({ icon: 'printer', tone: 'danger', title: t('settings.print.statusError', 'Не удалось получить состояние движка печати') })));
    showError(err);
    return;
  }
  const draw = (next) => {
    status = next;
    mount(panel, card(status));
  };
  draw(status);
  bindPanel(panel, {
    print: async (button) => {
      const act = button.dataset.printAct;
      button.disabled = true;
      try {
        if (act === 'save') {
          const path = text(panel.querySelector('#pdf-browser-path')?.value).trim();
          if (path === '') {
            showToast(t('settings.print.errPath', 'Укажите путь к файлу браузера'), 'error');
            return;
          }
          const next = await setPdfBrowserPath(path);
          showToast(t('settings.print.pathSaved', 'Путь к браузеру сохранён'), 'success');
          draw(next);
        } else if (act === 'auto') {
          const next = await pdfEngineStatus();
          if (!next?.available) showToast(t('settings.print.autoNotFound', 'Браузер не найден автоматически'), 'error');
          else showToast(t('settings.print.autoFound', 'Браузер найден: {path}', { path: text(next.path) }), 'success');
          draw(next);
        } else if (act === 'reset') {
          const next = await setPdfBrowserPath(null);
          showToast(t('settings.print.reset', 'Выбор сброшен — включён автопоиск'), 'success');
          draw(next);
        }
      } catch (err) {
        showError(err);
      } finally {
        if (button.isConnected) button.disabled = false;
      }
    },
  });
}
