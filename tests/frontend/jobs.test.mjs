// The kit's jobs against a fake back end: a job followed through its events, one whose end
// event was missed found by job_status, a cancel, a command that answers no job, and the words
// of the bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setTransport } from '../../frontend/js/bridge.js';
import { cancelJob, jobFraction, jobStatusText, runJob } from '../../frontend/js/kit/jobs.js';

const views = new Map(); // job_id -> what job_status answers
const calls = [];
let emit = null;
let nextId = 1;

setTransport({
  invoke(cmd, args) {
    calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen') return Promise.resolve({ ok: true, value: nextId++ });
    if (cmd === 'job_status') return Promise.resolve({ ok: true, value: views.get(args.jobId) });
    if (cmd === 'cancel_job') {
      const v = { ...views.get(args.jobId), cancel_requested: true };
      views.set(args.jobId, v);
      return Promise.resolve({ ok: true, value: v });
    }
    if (cmd === 'plain') return Promise.resolve({ ok: true, value: '/exports/a.csv' });
    const view = { job_id: `job-${nextId++}`, kind: cmd, state: 'running', done: 0, total: 0, stage: 'reading',
      cancel_requested: false, result: null, error: null };
    views.set(view.job_id, view);
    return Promise.resolve({ ok: true, value: view });
  },
  subscribe(onEvent) {
    emit = onEvent;
  },
});

const start = (cmd) => () => import('../../frontend/js/bridge.js').then((b) => b.invokeCommand(cmd, {}));
const settle = () => new Promise((r) => setTimeout(r, 20));
const tell = (event, view) => {
  views.set(view.job_id, view);
  emit(event, view);
};

test('a job is followed through its reports to its result', async () => {
  const seen = [];
  const job = runJob(start('import_csv'), { onProgress: (v) => seen.push(`${v.stage} ${v.done}/${v.total}`) });
  await settle();
  const view = job.view();
  assert.equal(view.state, 'running');
  tell('job://progress', { ...view, stage: 'writing', done: 1024, total: 4096 });
  tell('job://progress', { ...view, stage: 'writing', done: 512, total: 4096 }); // late: ignored
  tell('job://finished', { ...view, state: 'done', stage: 'writing', done: 4096, total: 4096, result: { imported: 4096 } });
  assert.deepEqual(await job.result, { imported: 4096 });
  assert.deepEqual(seen, ['reading 0/0', 'writing 1024/4096', 'writing 4096/4096']);
});

test('an end whose event was missed is found by job_status', async () => {
  const job = runJob(start('restore_backup'));
  await settle();
  views.set(job.id, { ...views.get(job.id), state: 'failed', error: 'копия повреждена' });
  await assert.rejects(job.result, (err) => err.message === 'копия повреждена' && err.cancelled === false);
});

test('a cancel is asked for and the job ends as cancelled', async () => {
  const job = runJob(start('xlsx_journal_import'));
  await settle();
  await cancelJob(job.id);
  assert.ok(calls.some((c) => c.cmd === 'cancel_job' && c.args.jobId === job.id));
  assert.equal(job.view().cancel_requested, true);
  tell('job://finished', { ...views.get(job.id), state: 'cancelled', error: 'задание отменено' });
  await assert.rejects(job.result, (err) => err.cancelled === true);
});

test('a command that answers no job settles with its value at once', async () => {
  assert.equal(await runJob(start('plain')).result, '/exports/a.csv');
});

test('the bar says the stage and how far, or how the job ended', () => {
  const running = { state: 'running', stage: 'writing', done: 1024, total: 100000 };
  assert.match(jobStatusText(running), /^Запись: 1.024 из 100.000$/);
  assert.equal(jobStatusText({ ...running, total: 0, stage: 'reading' }), 'Чтение');
  assert.equal(jobStatusText({ ...running, cancel_requested: true }), 'Останавливаем…');
  assert.equal(jobStatusText({ state: 'failed', error: 'нет места' }), 'Ошибка: нет места');
  assert.equal(jobStatusText({ state: 'cancelled' }), 'Отменено');
  assert.equal(jobFraction(running), 0.01024);
  assert.equal(jobFraction({ ...running, total: 0 }), null);
});
