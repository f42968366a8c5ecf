// Long commands as jobs. runJob starts one (the command answers with the job's view at once),
// follows it through the back end's job://progress and job://finished events, asks job_status
// now and then in case an event was missed, and settles with the job's result or its error.
// jobProgress draws its bar (done of total, stage) with "Отменить" where the job was started;
// a job whose place has left the page shows in the notification centre until it ends
// (trackedJobs, onJobsChanged).
import { invokeCommand, listenEvent } from '../bridge.js';
import { attrs, html, mount } from './html.js';
import { formatNumber } from './format.js';
import { showToast } from './overlay.js';
import { keptErrorText } from './text.js';
import { t } from '../i18n.js';

const POLL_MS = 1500;
// An ended job stays in the centre this long after it was seen there, or until dismissed.
const KEEP_ENDED_MS = 10 * 60 * 1000;

const jobs = new Map(); // job_id -> entry
const placeJobs = new WeakMap(); // place -> the handle it shows
const changeListeners = new Set();
let listening = null;

const isJobView = (v) => Boolean(v && typeof v === 'object' && typeof v.job_id === 'string' && typeof v.state === 'string');
const ended = (view) => view.state !== 'running';

function notifyChanged() {
  for (const listener of changeListeners) {
    try {
      listener();
    } catch (err) {
      console.warn('job listener failed:', err);
    }
  }
}

/** Calls `listener` whenever a followed job moves or ends; returns the unsubscribe. */
export function onJobsChanged(listener) {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}

function update(view) {
  const entry = jobs.get(view?.job_id);
  if (!entry || ended(entry.view)) return;
  // A late progress report never moves an ended job back.
  if (!ended(view) && view.done < entry.view.done && view.total === entry.view.total) return;
  const same = ['state', 'done', 'total', 'stage', 'cancel_requested'].every((k) => view[k] === entry.view[k]);
  if (same) return;
  entry.view = { ...entry.view, ...view };
  for (const draw of entry.drawers) draw(entry.view);
  if (ended(view)) finish(entry);
  notifyChanged();
}

function finish(entry) {
  clearInterval(entry.timer);
  entry.timer = null;
  entry.endedAt = Date.now();
  const { view } = entry;
  if (view.state === 'done') {
    entry.resolve(view.result);
  } else {
    const err = new Error(view.error || t('jobs.state.cancelled', 'Отменено'));
    // The code goes with it, so whoever shows the error words it in the interface's language.
    if (view.error_code) Object.assign(err, { code: view.error_code, params: view.error_params ?? {} });
    err.cancelled = view.state === 'cancelled';
    err.job = view;
    entry.reject(err);
  }
  if (entry.away && !entry.adopted) {
    // Nobody sees its place any more: the end is told where the user is. A job the program
    // started by itself stays in the bell alone, never covering another message.
    showToast(`${jobKindText(view.kind)}: ${jobStatusText(view)}`, view.state === 'done' ? 'success' : 'error', 6000);
    entry.onAwayEnd?.(view);
  }
}

// Jobs the back end starts by itself (a first sync with a new device): followed in the
// notification centre from their first report.
const ADOPTED_KINDS = new Set(['sync_first_pull']);

function adopt(view) {
  if (!isJobView(view) || jobs.has(view.job_id) || !ADOPTED_KINDS.has(view.kind) || ended(view)) return;
  const entry = {
    view, drawers: new Set(), resolve: () => {}, reject: () => {}, timer: null, polling: false,
    away: true, adopted: true, endedAt: 0, onAwayEnd: null,
  };
  jobs.set(view.job_id, entry);
  entry.timer = setInterval(() => poll(entry), POLL_MS);
  notifyChanged();
}

/** Listens for the jobs the back end starts by itself, so the centre shows them. */
export function followBackgroundJobs() {
  return ensureListening();
}

function ensureListening() {
  if (listening) return listening;
  const onView = ({ payload }) => {
    adopt(payload);
    update(payload);
  };
  listening = Promise.all([
    listenEvent('job://progress', onView),
    listenEvent('job://finished', onView),
  ]).catch((err) => {
    // Without events the polling alone follows the jobs.
    console.warn('job events unavailable:', err);
  });
  return listening;
}

async function poll(entry) {
  if (entry.polling || ended(entry.view)) return;
  entry.polling = true;
  try {
    update(await invokeCommand('job_status', { jobId: entry.view.job_id }));
  } catch {
    /* the next round asks again */
  } finally {
    entry.polling = false;
  }
}

/**
 * Starts a job: `start` is the command's call, answering the job's view. Returns
 * { id, view(), result, cancel(), onProgress(fn) }; `result` resolves with the job's result
 * or rejects with its error (`err.cancelled` when it was stopped). A command that answers a
 * plain value (no job) resolves with it at once.
 */
export function runJob(start, { kind = '', onProgress } = {}) {
  let resolve;
  let reject;
  const result = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  const handle = {
    id: null,
    kind,
    result,
    view: () => (handle.id ? jobs.get(handle.id)?.view : null),
    cancel: () => (handle.id ? cancelJob(handle.id) : Promise.resolve()),
    onProgress: (fn) => {
      const entry = handle.id ? jobs.get(handle.id) : null;
      if (entry) {
        entry.drawers.add(fn);
        fn(entry.view);
      } else {
        pending.add(fn);
      }
      return handle;
    },
  };
  const pending = new Set(onProgress ? [onProgress] : []);
  const listened = ensureListening();
  Promise.resolve()
    .then(start)
    .then(async (reply) => {
      if (!isJobView(reply)) {
        resolve(reply);
        return;
      }
      const entry = {
        view: { ...reply, kind: reply.kind || kind },
        drawers: pending,
        resolve,
        reject,
        timer: null,
        polling: false,
        away: false,
        place: null,
        endedAt: 0,
        onAwayEnd: null,
      };
      handle.id = reply.job_id;
      jobs.set(reply.job_id, entry);
      for (const draw of entry.drawers) draw(entry.view);
      notifyChanged();
      if (ended(entry.view)) {
        finish(entry);
        return;
      }
      entry.timer = setInterval(() => poll(entry), POLL_MS);
      // An event may have gone by before the listeners were in place.
      await listened;
      poll(entry);
    })
    .catch(reject);
  return handle;
}

/** Asks the job to stop; it ends (as cancelled) at its next check. */
export async function cancelJob(jobId) {
  const entry = jobs.get(jobId);
  if (entry) {
    entry.view = { ...entry.view, cancel_requested: true };
    for (const draw of entry.drawers) draw(entry.view);
    notifyChanged();
  }
  try {
    update(await invokeCommand('cancel_job', { jobId }));
  } catch (err) {
    console.warn('cancel_job failed:', err);
  }
}

// ---- the drawn bar ------------------------------------------------------------------------

/** The words of a job's kind. */
export function jobKindText(kind) {
  return KIND_TEXTS[kind]?.() ?? t('jobs.kind.other', 'Задание');
}

const KIND_TEXTS = {
  import_csv: () => t('jobs.kind.import_csv', 'Импорт CSV'),
  xlsx_journal_import: () => t('jobs.kind.xlsx_journal_import', 'Импорт журнала продаж'),
  restore_backup: () => t('jobs.kind.restore_backup', 'Восстановление из резервной копии'),
  import_legacy_db: () => t('jobs.kind.import_legacy_db', 'Импорт старой базы'),
  export_korfa_label_sheet: () => t('jobs.kind.export_korfa_label_sheet', 'Лист наклеек'),
  export_korfa_delivery_sheet: () => t('jobs.kind.export_korfa_delivery_sheet', 'Наряды на доставку'),
  export_korfa_driver_list: () => t('jobs.kind.export_korfa_driver_list', 'Список водителя'),
  export_korfa_packer_list: () => t('jobs.kind.export_korfa_packer_list', 'Список сборщика'),
  export_korfa_sales_journal: () => t('jobs.kind.export_korfa_sales_journal', 'Журнал продаж'),
  sync_first_pull: () => t('jobs.kind.sync_first_pull', 'Первая синхронизация с устройством'),
};

const STAGE_TEXTS = {
  reading: () => t('jobs.stage.reading', 'Чтение'),
  checking: () => t('jobs.stage.checking', 'Проверка строк'),
  verifying: () => t('jobs.stage.verifying', 'Проверка копии'),
  writing: () => t('jobs.stage.writing', 'Запись'),
  copying: () => t('jobs.stage.copying', 'Копирование таблиц'),
  commit: () => t('jobs.stage.commit', 'Сохранение изменений'),
  preparing: () => t('jobs.stage.preparing', 'Подготовка копии'),
  safety: () => t('jobs.stage.safety', 'Страховочная копия текущей базы'),
  swapping: () => t('jobs.stage.swapping', 'Замена базы'),
  printing: () => t('jobs.stage.printing', 'Печать'),
  saving: () => t('jobs.stage.saving', 'Сохранение файла'),
  pulling: () => t('jobs.stage.pulling', 'Получение данных'),
};

/** The words of a job's stage; an unknown stage as it came. */
export function jobStageText(stage) {
  return STAGE_TEXTS[stage]?.() ?? String(stage ?? '');
}

/** One line saying where the job is: its stage and how far, or how it ended. */
export function jobStatusText(view) {
  if (!view) return t('jobs.starting', 'Запуск…');
  if (view.state === 'done') return t('jobs.state.done', 'Готово');
  if (view.state === 'cancelled') return t('jobs.state.cancelled', 'Отменено');
  if (view.state === 'failed') return t('jobs.state.failed', 'Ошибка: {error}', { error: keptErrorText(view.error ?? '', view.error_code, view.error_params ?? {}) });
  const stage = jobStageText(view.stage) || t('jobs.running', 'Выполняется…');
  if (view.cancel_requested) return t('jobs.cancelling', 'Останавливаем…');
  if (!view.total) return stage;
  return t('jobs.count', '{stage}: {done} из {total}', {
    stage, done: formatNumber(view.done), total: formatNumber(view.total),
  });
}

/** The share done, 0…1, or null while the total is not known. */
export function jobFraction(view) {
  if (!view || !view.total) return view?.state === 'done' ? 1 : null;
  return Math.max(0, Math.min(1, view.done / view.total));
}

function barMarkup(view) {
  const fraction = jobFraction(view);
  const running = !view || view.state === 'running';
  const bar = fraction === null
    ? html`<progress class="job-bar"></progress>`
    : html`<progress class="job-bar" max="1000" value="${Math.round(fraction * 1000)}"></progress>`;
  const cancel = running
    ? html`<button type="button" class="btn btn-sm job-cancel" data-act="job-cancel"${attrs({ disabled: Boolean(view?.cancel_requested) || !view })}>${t('jobs.cancel', 'Отменить')}</button>`
    : '';
  return html`<div class="job-progress" data-state="${view?.state ?? 'starting'}" role="status" aria-live="polite">
    <div class="job-line"><span class="job-text">${jobStatusText(view)}</span>${cancel}</div>${running ? bar : ''}</div>`;
}

/**
 * Draws the job's bar with "Отменить" into `place` (the dialog or card that started it) and
 * keeps it up to date. When `place` leaves the page while the job runs, the job shows in the
 * notification centre instead until it ends; `onAwayEnd(view)` is told if it ends there.
 */
export function jobProgress(place, handle, { onAwayEnd } = {}) {
  const draw = (view) => {
    if (placeJobs.get(place) !== handle) return;
    if (place.isConnected) {
      mount(place, barMarkup(view));
      return;
    }
    const entry = handle.id ? jobs.get(handle.id) : null;
    if (entry && !entry.away) {
      entry.away = true;
      entry.onAwayEnd = onAwayEnd ?? null;
      notifyChanged();
    }
  };
  // One listener per place, for whichever job it shows now.
  const first = !placeJobs.has(place);
  placeJobs.set(place, handle);
  if (first) {
    place.addEventListener('click', (event) => {
      const button = event.target?.closest?.('[data-act="job-cancel"]');
      if (!button || button.disabled) return;
      button.disabled = true;
      placeJobs.get(place)?.cancel();
    });
  }
  mount(place, barMarkup(null));
  handle.onProgress(draw);
  // Leaving the view drops its nodes without a report coming: look now and then.
  const watch = setInterval(() => {
    const view = handle.view();
    if (!view) return;
    if (ended(view)) clearInterval(watch);
    if (!place.isConnected) {
      draw(view);
      clearInterval(watch);
    }
  }, 500);
  return handle;
}

// ---- what the notification centre shows ---------------------------------------------------

/** The jobs whose place has left the page: running, or ended and not yet dismissed. */
export function trackedJobs(now = Date.now()) {
  const out = [];
  for (const [id, entry] of jobs) {
    if (!entry.away) continue;
    if (entry.endedAt && (entry.dismissed || now - entry.endedAt > KEEP_ENDED_MS)) {
      jobs.delete(id);
      continue;
    }
    out.push(entry.view);
  }
  return out;
}

/** Drops an ended job from the centre. */
export function dismissJob(jobId) {
  const entry = jobs.get(jobId);
  if (!entry || !entry.endedAt) return;
  entry.dismissed = true;
  jobs.delete(jobId);
  notifyChanged();
}

/** The centre's line of one job: its kind, its bar while it runs, and "Отменить" or "Скрыть". */
export function jobCentreMarkup(view) {
  const fraction = jobFraction(view);
  const running = view.state === 'running';
  const bar = !running ? '' : fraction === null
    ? html`<progress class="job-bar"></progress>`
    : html`<progress class="job-bar" max="1000" value="${Math.round(fraction * 1000)}"></progress>`;
  const action = running
    ? html`<button type="button" class="btn btn-sm" data-act="job-cancel" data-job-cancel="${view.job_id}"${attrs({ disabled: Boolean(view.cancel_requested) })}>${t('jobs.cancel', 'Отменить')}</button>`
    : html`<button type="button" class="btn btn-sm" data-act="job-dismiss" data-job-dismiss="${view.job_id}">${t('jobs.dismiss', 'Скрыть')}</button>`;
  return html`<div class="notif-job" data-job="${view.job_id}" data-state="${view.state}"><div class="notif-group-head"><span
    class="notif-group-title">${jobKindText(view.kind)}</span>${action}</div><div class="notif-group-detail">${jobStatusText(view)}</div>${bar}</div>`;
}
