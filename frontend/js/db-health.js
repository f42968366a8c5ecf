// The notice above the views while the database file is known to be damaged: found by the
// start's check or by a copy that failed its own; it goes once a restore replaced the file.
import { databaseHealth } from './api.js';
import { listenEvent } from './bridge.js';
import { t } from './i18n.js';

let last = null;

/** The notice's text for a health reply, or null when there is nothing to say. */
export function damageText(health) {
  if (!health?.damaged) return null;
  return health.found_by === 'backup'
    ? t('shell.dbHealth.backup', 'База данных повреждена: резервная копия не прошла проверку и не сохранена. Прежние копии не тронуты — восстановите базу из последней исправной (Настройки → Резервные копии).')
    : t('shell.dbHealth.start', 'База данных повреждена: проверка при запуске нашла ошибки, часть данных может не отображаться. Восстановите базу из последней исправной копии (Настройки → Резервные копии).');
}

export function drawDatabaseHealth(health = last) {
  last = health;
  const box = document.getElementById('db-health');
  if (!box) return;
  const text = damageText(health);
  box.hidden = !text;
  box.textContent = text ?? '';
  // The engine's own findings, for whoever repairs the file.
  if (text && health?.detail) box.title = String(health.detail);
  else box.removeAttribute('title');
}

export async function refreshDatabaseHealth() {
  try {
    drawDatabaseHealth(await databaseHealth());
  } catch {
    /* nobody signed in yet, or the back end busy: the next event draws it */
  }
  return last;
}

export async function watchDatabaseHealth() {
  try {
    await listenEvent('db://health', ({ payload }) => drawDatabaseHealth(payload));
  } catch (err) {
    console.warn('subscription to db://health failed:', err);
  }
  await refreshDatabaseHealth();
}
