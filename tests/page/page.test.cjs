// The window's page in Chromium, against the worker on its stage of fakes.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Stage, launch, launchPersistent, open, OUT } = require('./stage.cjs');

const ROOT = path.join(__dirname, '..', '..');
const catalog = (lang) => JSON.parse(fs.readFileSync(path.join(ROOT, 'locales', lang + '.json'), 'utf8'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(f, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}

describe('the page', () => {
  let stage;
  let browser;
  let context;
  let page;

  before(async () => {
    // No login session nor display that tells the owner's idle time: lending only while away
    // is shown unavailable.
    stage = new Stage(undefined, { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent', DISPLAY: '' });
    // --browser without a display: the opener file is written, no browser is started.
    await stage.start('--browser');
    await stage.waitLog(/open: file:\/\//);
    browser = await launch();
    context = await browser.newContext({ viewport: { width: 1040, height: 800 } });
    page = await open(context, stage.url);
    // The first detection has come through.
    await page.waitForSelector('#caps input[data-cap="text"]');
  });

  after(async () => {
    if (browser) await browser.close();
    if (stage) await stage.close();
  });

  it('loads without console errors, with its headers, fonts and every section', async () => {
    const res = await page.request.get(stage.base());
    const csp = res.headers()['content-security-policy'];
    assert.match(csp, /script-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline/);
    assert.equal(res.headers()['x-content-type-options'], 'nosniff');
    assert.equal((await page.request.get(stage.base() + 'nope')).status(), 404);
    // The secret left the address bar but stays with the tab.
    assert.equal(new URL(page.url()).hash, '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), stage.token());
    // Nothing lent yet: the chart says so and draws nothing.
    assert.equal(await page.getAttribute('#chart-words', 'data-key'), 'ui.chart.empty');
    assert.equal(await page.locator('#chart svg').count(), 0);
    for (const id of ['state', 'res', 'lend', 'set', 'link', 'acc', 'hist', 'foot', 'msg']) {
      assert.equal(await page.locator('#' + id).count(), 1, id);
    }
    for (const name of ['res', 'lend', 'set', 'acc', 'hist']) {
      assert.equal(await page.locator(`#${name} [data-fold="${name}"]`).count(), 1, name);
    }
    assert.ok(await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check('16px Inter') && document.fonts.check('16px "JetBrains Mono"');
    }));
    // Every catalog text on the page names its key.
    const fr = catalog('fr-CA');
    const wrong = await page.evaluate((texts) => Array.from(document.querySelectorAll('[data-key]'))
      .filter((e) => !(e.dataset.key in texts) && !e.dataset.key.startsWith('state.'))
      .map((e) => e.dataset.key), fr);
    assert.deepEqual(wrong, []);
    await page.reload();
    await page.waitForSelector('#caps input[data-cap="text"]');
    assert.deepEqual(page.errors, []);
  });

  it('is reached through the opener file, which carries the secret to it', async () => {
    const opener = path.join(stage.dir, 'ui-open.html');
    assert.equal(fs.statSync(opener).mode & 0o777, 0o600);
    const p = await context.newPage();
    p.errors = [];
    p.on('pageerror', (e) => p.errors.push(String(e)));
    await p.goto('file://' + opener);
    await p.waitForURL(stage.base());
    await p.waitForSelector('#caps input[data-cap="text"]');
    assert.equal(new URL(p.url()).hash, '');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  it('pauses and resumes', async () => {
    await page.click('#pause[data-key="ui.pause"][data-op="SetPaused"]');
    await page.waitForSelector('#pause[data-key="ui.resume"]');
    await page.waitForSelector('#state-title[data-key="state.paused"]');
    assert.equal(stage.workerJson().paused, true);
    await page.click('#pause');
    await page.waitForSelector('#pause[data-key="ui.pause"]');
    assert.equal(stage.workerJson().paused, false);
  });

  it('pauses for a time, and resumes before its end', async () => {
    const before = Date.now();
    await page.click('button[data-op=Snooze][data-arg="1h"]');
    await page.waitForSelector('#state-title[data-key="state.snoozed"]');
    const end = Date.parse(stage.workerJson().snooze_until);
    assert.ok(end >= before + 3600e3 - 2000 && end <= Date.now() + 3600e3 + 2000, stage.workerJson().snooze_until);
    const d = new Date(end);
    const at = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    const title = await page.textContent('#state-title');
    assert.ok(title.startsWith('En pause jusqu’à ' + at + ' (encore '), title);
    assert.match(title, /\((encore 1\u00a0h|encore 59\u00a0min)\)$/);
    assert.equal(await page.getAttribute('#pause', 'data-key'), 'ui.resume');
    await page.click('#pause');
    await page.waitForSelector('#pause[data-key="ui.pause"]');
    await until(() => !('snooze_until' in stage.workerJson()), 'snooze ended');
    assert.equal(stage.workerJson().paused, false);

    await page.fill('#snooze-at', '07:30');
    await page.click('button[data-op=SnoozeUntil]');
    await until(() => 'snooze_until' in stage.workerJson(), 'snooze until 07:30');
    const until730 = new Date(stage.workerJson().snooze_until);
    assert.deepEqual([until730.getHours(), until730.getMinutes()], [7, 30]);
    assert.ok(until730 - Date.now() > 0 && until730 - Date.now() <= 24 * 3600e3);
    await page.click('#pause');
    await until(() => !('snooze_until' in stage.workerJson()), 'snooze ended');
  });

  it('shows the temperature and the lending conditions of the owner\'s machine, in the three languages', async () => {
    const temp = async (t) => {
      await stage.send('gpu ' + t);
      await stage.call('Refresh');
    };
    await temp(62);
    await until(async () => (await page.textContent('.gpu-line')).includes('62\u00a0°C') ||
      (await page.textContent('.gpu-line')).includes('62 °C'), 'temperature shown');
    await temp(91);
    await page.waitForSelector('#state-title[data-key="state.hot"]');
    const titles = { 'fr-CA': 'GPU à 91 °C', 'fr-FR': 'GPU à 91 °C', en: 'GPU at 91 °C' };
    for (const lang of ['en', 'fr-FR', 'fr-CA']) {
      await stage.call('SetLang', lang);
      await page.waitForSelector(`html[lang="${lang}"]`);
      const texts = lang === 'en' ? catalog('en') : catalog('fr-CA');
      assert.equal((await page.textContent('#state-title')).replace(/\u00a0/g, ' '), titles[lang], lang);
      for (const key of ['ui.rest', 'ui.free_vram', 'ui.max_gpu_temp', 'ui.away_only', 'ui.away_stop_jobs', 'ui.snooze.go'])
        assert.equal(await page.textContent(`[data-key="${key}"]`), texts[key], lang + ' ' + key);
      // This session cannot tell when the owner is away: the option says so and cannot be ticked.
      assert.equal(await page.textContent('#away-help'), texts['ui.away_only.unavailable'], lang);
    }
    assert.equal(await page.isDisabled('#away-on'), true);
    assert.equal(await page.isDisabled('input[name=away_stop_jobs]'), true);
    // Cooled to 5 °C below the limit: lending again.
    await temp(78);
    await page.waitForSelector('#state-title[data-key="state.ready"]');

    // The settings reach worker.json: no limit, then a limit of 90; the memory left loaded.
    assert.equal(stage.workerJson().max_gpu_temp ?? 83, 83);
    await page.uncheck('#temp-on');
    await until(() => stage.workerJson().max_gpu_temp === 0, 'no temperature limit');
    assert.equal(await page.isDisabled('input[name=max_gpu_temp]'), true);
    await page.check('#temp-on');
    await until(() => stage.workerJson().max_gpu_temp === 83, 'the limit back');
    await page.fill('input[name=max_gpu_temp]', '90');
    await until(() => stage.workerJson().max_gpu_temp === 90, 'limit of 90');
    await page.uncheck('input[name=free_vram]');
    await until(() => stage.workerJson().free_vram === false, 'free_vram off');
    await page.check('input[name=free_vram]');
    await until(() => stage.workerJson().free_vram === true, 'free_vram on');
    assert.equal(stage.workerJson().away_only, 0);
    assert.deepEqual(page.errors, []);
  });

  it('shows a model name holding markup as typed', async () => {
    const name = '<b>gras</b><img src=x onerror=alert(1)>:1b';
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs++; d.dismiss(); });
    const label = await page.evaluate((n) => {
      const input = Array.from(document.querySelectorAll('input[data-model]')).find((i) => i.dataset.model === n);
      return input ? input.closest('label').querySelector('.mono').textContent : null;
    }, name);
    assert.equal(label, name);
    assert.equal(await page.locator('#caps b, #caps img').count(), 0);
    // Lending it sends the name back unchanged.
    await page.evaluate((n) => Array.from(document.querySelectorAll('input[data-model]')).find((i) => i.dataset.model === n).click(), name);
    await until(() => (stage.workerJson().ollama_models || []).includes(name), 'model lent');
    assert.equal(dialogs, 0);
  });

  it('saves settings automatically into worker.json', async () => {
    await page.fill('input[name=max_jobs]', '3');
    await until(() => stage.workerJson().max_jobs === 3, 'max_jobs saved');
    await page.waitForSelector('#msg.ok[data-key="ui.saved"]');
    await page.check('input[name=start_silent]');
    await until(() => stage.workerJson().start_silent === true, 'start_silent saved');
    await page.check('input[name=job_policy][value=mine_only]');
    await until(() => stage.workerJson().job_policy === 'mine_only', 'policy saved');
    await page.selectOption('select[name=text_ctx_max]', '8192');
    await until(() => stage.workerJson().text_ctx_max === 8192, 'context saved');
    // Saved tokens never exceed the context.
    assert.ok(stage.workerJson().text_tokens_max <= 8192);

    // A new slot: Monday to Friday, 18:00 to 24:00, shown as 00:00.
    await page.click('#slot-add');
    await until(() => (stage.workerJson().schedule || []).length === 1, 'slot saved');
    assert.deepEqual(stage.workerJson().schedule, [{ days: [1, 2, 3, 4, 5], start: '18:00', end: '24:00' }]);
    assert.equal(await page.inputValue('#slots input[name=end]'), '00:00');
    await page.fill('#slots input[name=start]', '07:30');
    await until(() => stage.workerJson().schedule[0].start === '07:30', 'start saved');
    // A slot without a day is dropped.
    for (const d of [1, 2, 3, 4, 5]) await page.uncheck(`#slots input[data-day="${d}"]`);
    await until(() => (stage.workerJson().schedule || []).length === 0, 'empty slot dropped');
    await page.click('#slots [data-slot-remove]');
    await page.waitForSelector('#slots-none:not([hidden])');

    // An address saves at once when changed, here with Enter.
    const comfy = await page.inputValue('input[name=comfy_url]');
    await page.fill('input[name=comfy_url]', '  ' + comfy + '/  ');
    await page.press('input[name=comfy_url]', 'Enter');
    await until(() => stage.workerJson().comfy_url === comfy + '/', 'address saved trimmed');
    await page.fill('input[name=comfy_url]', comfy);
    await page.press('input[name=comfy_url]', 'Enter');
    await until(() => stage.workerJson().comfy_url === comfy, 'address restored');
  });

  it('never overwrites typing with arriving snapshots', async () => {
    const field = page.locator('input[name=text_tokens_max]');
    await field.click();
    await field.fill('');
    let snapshots = 0;
    for (const ch of '4096') {
      await field.press(ch);
      // Snapshots keep arriving while typing.
      await stage.call('SetVisibility', { owner: true, gpu: snapshots % 2 === 0, models: false, state: true });
      snapshots++;
      await sleep(250);
    }
    assert.equal(await field.inputValue(), '4096');
    await until(() => stage.workerJson().text_tokens_max === 4096, 'tokens saved');
    await stage.call('Refresh');
    await sleep(500);
    assert.equal(await field.inputValue(), '4096');
  });

  it('follows the context choice with the KV-cache estimate', async () => {
    await page.selectOption('select[name=text_ctx_max]', '32768');
    const at32 = await page.textContent('#kv li');
    await page.selectOption('select[name=text_ctx_max]', '4096');
    const at4 = await page.textContent('#kv li');
    assert.notEqual(at32, at4);
    assert.match(at4, /qwen3:4b/);
    assert.equal(await page.getAttribute('#kv li', 'data-key'), 'ui.text.vram');
  });

  it('switches the language and redraws every static text', async () => {
    await page.selectOption('select[name=lang]', 'en');
    await page.waitForSelector('html[lang="en"]');
    const en = catalog('en');
    const mismatched = await page.evaluate((texts) => Array.from(document.querySelectorAll('[data-key]'))
      .filter((e) => {
        const t = texts[e.dataset.key];
        if (t === undefined || t.includes('{')) return false;
        const shown = e.dataset.attr ? e.getAttribute(e.dataset.attr) : e.textContent;
        return shown !== t;
      }).map((e) => e.dataset.key), en);
    assert.deepEqual(mismatched, []);
    assert.equal(await page.textContent('h1'), en['app.title']);
    assert.equal(await page.textContent('[data-fold="set"] [data-key="ui.settings"]'), en['ui.settings']);
    // Away from Windows, starting with the system is starting with the login session.
    const autostart = 'input[name=autostart] + span';
    assert.equal(await page.textContent(autostart), en['ui.autostart.session']);
    const diagnostics = 'button[data-op=Diagnostics]';
    assert.equal(await page.textContent(diagnostics), en['ui.diagnostics']);
    const fr = catalog('fr-CA');
    for (const lang of ['fr-FR', 'fr-CA']) {
      await page.selectOption('select[name=lang]', lang);
      await page.waitForSelector(`html[lang="${lang}"]`);
      assert.equal(await page.textContent(autostart), fr['ui.autostart.session'], lang);
      assert.equal(await page.textContent(diagnostics), fr['ui.diagnostics'], lang);
    }
    assert.equal(await page.textContent('h1'), fr['app.title']);
  });

  it('saves the diagnostics report, without the secret', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button[data-op=Diagnostics]')]);
    assert.equal(download.suggestedFilename(), 'brisvane-diagnostic.txt');
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.match(text, /rapport de diagnostic/);
    assert.match(text, /== journal/);
    assert.equal(text.includes(stage.token()), false);
    assert.deepEqual(page.errors, []);
  });

  it('follows the allow-list form rules', async () => {
    const err = page.locator('#acc-err');
    await page.fill('input[name=allow_entry]', '   ');
    await page.click('#acc-form button[data-op=AllowAdd]');
    await page.waitForSelector('#acc-err[data-key="acc.err.empty"]:not([hidden])');
    await stage.send('refuse dupe dup');
    await page.fill('input[name=allow_entry]', 'dupe');
    await page.press('input[name=allow_entry]', 'Enter');
    await page.waitForSelector('#acc-err[data-key="acc.err.dup"]:not([hidden])');
    assert.equal(await page.inputValue('input[name=allow_entry]'), 'dupe');
    await page.fill('input[name=allow_entry]', ' Aragorn ');
    await page.press('input[name=allow_entry]', 'Enter');
    // The confirmation stands under the field, where the owner is looking.
    await page.waitForSelector('#acc-form #acc-ok[data-key="acc.added"]:not([hidden])');
    assert.equal(await err.isHidden(), true);
    const [field, ok] = await Promise.all(['input[name=allow_entry]', '#acc-ok'].map((q) => page.locator(q).boundingBox()));
    assert.ok(ok.y > field.y && ok.y - field.y < 120, JSON.stringify({ field, ok }));
    assert.equal(await page.inputValue('input[name=allow_entry]'), '');
    await page.waitForSelector('#acc-list li:has-text("Aragorn")');
    // The policy "public" reads as the allowed accounts while the list is not empty.
    await page.waitForSelector('#policy-public[data-key="policy.allowed"]');

    // Removing asks first.
    const row = page.locator('#acc-list li', { hasText: 'Aragorn' });
    await row.locator('button[data-confirm=remove]').click();
    await row.locator('button[data-op=AllowRemove]').click();
    await page.waitForSelector('#acc-list li:has-text("Aragorn")', { state: 'detached' });

    // A full list hides the form.
    await stage.send('allow 50 50');
    await page.waitForSelector('#acc-form', { state: 'hidden' });
    await stage.send('allow 0 50');
    await page.waitForSelector('#acc-form', { state: 'visible' });
    await page.waitForSelector('#acc-status[data-key="acc.help_empty"]');
    await page.waitForSelector('#policy-public[data-key="policy.public"]');
  });

  it('shows a failed call as an error message', async () => {
    await page.fill('input[name=ollama_url]', 'ftp://nowhere');
    await page.press('input[name=ollama_url]', 'Enter');
    const msg = await page.waitForSelector('#msg.error[data-key="ui.error"]');
    assert.match(await msg.textContent(), /adresse invalide/);
    assert.notEqual(stage.workerJson().ollama_url, 'ftp://nowhere');
  });

  it('shows running jobs and their steps, then the history', async () => {
    await stage.call('SetPaused', false);
    await page.waitForSelector('#state-title[data-key="state.ready"]');
    await stage.send('jobs 2 4');
    await page.waitForSelector('#jobs li.job.running');
    await page.waitForSelector('#hist-hint [data-key="ui.hint.hist_running"]', { state: 'attached' });
    await page.waitForSelector('#jobs li.job.done', { timeout: 30000 });
    assert.ok(await page.locator('#jobs li.job.done [data-key="job.done"]').count() >= 1);
    assert.ok(await page.locator('#jobs [data-key="job.by"]').count() >= 1);
    await until(async () => (await page.locator('#jobs li.job.running').count()) === 0, 'jobs finished', 30000);
    // The chart counts them on today's bar, by kind, with the totals in words.
    const ended = await page.locator('#jobs li.job:not(.running)').count();
    const today = await page.evaluate(() => {
      const d = new Date();
      return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
    });
    await until(async () => {
      const counted = await page.$$eval(`#chart rect[data-day="${today}"][data-jobs]`,
        (rs) => rs.reduce((n, r) => n + Number(r.dataset.jobs), 0));
      return counted === ended;
    }, 'jobs on the chart');
    assert.ok(await page.locator(`#chart rect[data-day="${today}"][data-seconds]`).count() >= 1);
    assert.equal(await page.locator('#chart rect:not([data-day="' + today + '"])').count(), 0);
    assert.equal(await page.getAttribute('#chart-words', 'data-key'), 'ui.chart.words');
    assert.ok((await page.textContent('#chart-words')).includes(String(ended)));
    assert.ok(await page.locator('#chart .chart-legend li').count() >= 1);
    // Clearing asks first.
    await page.click('#hist-actions [data-confirm=clear]');
    await page.click('#hist-actions [data-op=ClearHistory]');
    await page.waitForSelector('#jobs [data-key="ui.history.none"]');
    assert.equal(await page.locator('#hist-actions button').count(), 0);
    // The chart outlives the history.
    assert.ok(await page.locator('#chart rect[data-jobs]').count() >= 1);
  });

  it('keeps the refused words one a line and shows a refused job in the page language', async () => {
    const box = page.locator('#set textarea[name=refused_words]');
    const fr = catalog('fr-CA');
    const en = catalog('en');
    assert.equal(await page.textContent('#set label[for=refused-words]'), fr['ui.refused']);
    assert.equal(await box.inputValue(), '');
    await box.fill('  Taverne \n\n dark elf \n');
    await until(() => JSON.stringify(stage.workerJson().refused_words) === '["Taverne","dark elf"]', 'words saved');
    // The stage's text job asks for a tavern: it fails at once, as refused.
    await stage.send('jobs 1 1');
    const status = '#jobs li.job.failed [data-key="job.failed"]';
    await page.waitForSelector(status);
    assert.equal(await page.textContent(status), fr['job.failed'].replace('{msg}', fr['job.refused']));
    assert.equal(await page.locator('#jobs li.job.running').count(), 0);
    await stage.call('SetLang', 'en');
    await page.waitForSelector('html[lang="en"]');
    assert.equal(await page.textContent(status), en['job.failed'].replace('{msg}', en['job.refused']));
    assert.equal(await page.textContent('#set label[for=refused-words]'), en['ui.refused']);
    await stage.call('SetLang', 'fr-CA');
    await page.waitForSelector('html[lang="fr-CA"]');
    // Read back from worker.json after a reload, one a line.
    await page.reload();
    await page.waitForSelector('#state-title:not([data-key="ui.loading"])');
    await until(async () => (await box.inputValue()) === 'Taverne\ndark elf', 'words shown');
    await box.fill('');
    await until(() => (stage.workerJson().refused_words || []).length === 0, 'words emptied');
    await stage.call('ClearHistory');
    await page.waitForSelector('#jobs [data-key="ui.history.none"]');
  });

  it('makes a control for a listed setting its markup lacks, and saves it with the others', async () => {
    // The snapshot as the worker gives it, with one more setting and its catalog texts; the
    // event stream brings nothing, so that every snapshot drawn is this one.
    let base = null;
    const p = await context.newPage();
    p.errors = [];
    p.on('pageerror', (e) => p.errors.push(String(e)));
    await p.route('**/api/call/Snapshot', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      const snap = body.result;
      snap.settings.push({ name: 'night_watch', type: 'bool' });
      snap.texts['ui.night_watch'] = 'Veiller la nuit';
      snap.texts['ui.night_watch.help'] = 'Prête aussi la nuit.';
      snap.config.night_watch = true;
      base = snap;
      await route.fulfill({ response: res, json: body });
    });
    await p.route('**/api/events*', (route) => route.fulfill({
      status: 200, contentType: 'text/event-stream', body: 'retry: 3600000\n\n',
    }));
    const sent = [];
    await p.route('**/api/call/SaveSettings', (route) => {
      sent.push(JSON.parse(route.request().postData())[0]);
      return route.continue();
    });
    await p.goto(stage.url);
    const box = p.locator('#settings-more label.check', { hasText: 'Veiller la nuit' }).locator('input[type=checkbox][name=night_watch]');
    await box.waitFor();
    assert.equal(await box.isChecked(), true);
    assert.equal(await p.textContent('#settings-more p.help[data-key="ui.night_watch.help"]'), 'Prête aussi la nuit.');
    await box.uncheck();
    await until(() => sent.length >= 1, 'settings sent');
    const saved = sent[sent.length - 1];
    assert.equal(saved.night_watch, false);
    // Every other setting goes as it was shown; autostart is the system's own state.
    const names = base.settings.map((s) => s.name);
    assert.deepEqual(Object.keys(saved), names);
    for (const name of names.filter((n) => n !== 'night_watch' && n !== 'autostart')) {
      assert.deepEqual(saved[name], base.config[name], name);
    }
    assert.equal(saved.autostart, base.autostart);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  it('draws 8 running jobs, 100 history entries and the update note within a frame', async () => {
    const base = (await stage.call('Snapshot')).body.result;
    const now = Date.now();
    const jobs = [];
    // The last step is one the catalog does not know: its bare key shows.
    const steps = ['download', 'loading', 'generating', 'image', 'detail', 'seams', 'mesh', 'weird'];
    for (let i = 0; i < 8; i++) {
      jobs.push({ id: 1000 + i, capability: i % 2 ? 'textures' : 'text', model: 'model-' + i, by: i % 3 ? 'Gandalf' : 'Démo',
        status: 'running', pct: 10 * i, step: steps[i], started: new Date(now - i * 60000).toISOString() });
    }
    for (let i = 0; i < 100; i++) {
      const status = ['done', 'failed', 'canceled'][i % 3];
      jobs.push({ id: 2000 + i, capability: 'text', model: 'qwen3:4b', by: 'Gandalf', status, pct: 100,
        error: status === 'failed' ? 'ComfyUI ne répond pas' : undefined,
        started: new Date(now - 86400000 * (i % 4) - i * 1000).toISOString(),
        finished: new Date(now - 86400000 * (i % 4) - i * 1000 + 500).toISOString() });
    }
    const snaps = [];
    for (let k = 0; k < 12; k++) {
      snaps.push({ ...base, update: { available: '0.18.0' },
        jobs: jobs.map((j) => (j.status === 'running' ? { ...j, pct: (j.pct + k) % 100 } : j)) });
    }
    const p = await context.newPage();
    p.errors = [];
    p.on('pageerror', (e) => p.errors.push(String(e)));
    await p.route('**/api/call/Snapshot', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: snaps[0] }) }));
    await p.route('**/api/events*', (route) => route.fulfill({
      status: 200, contentType: 'text/event-stream', body: snaps.slice(1).map((s) => 'event: snapshot\ndata: ' + JSON.stringify(s) + '\n\n').join(''),
    }));
    await p.addInitScript(() => {
      // Every drawing's duration, kept before the page clears it.
      window.__draws = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) if (e.name === 'draw') window.__draws.push(e.duration); })
        .observe({ type: 'measure', buffered: true });
    });
    await p.goto(stage.url);
    await p.waitForSelector('#jobs li.job.running');
    const draws = await until(async () => {
      const d = await p.evaluate(() => window.__draws.slice());
      return d.length >= snaps.length ? d : null;
    }, 'all snapshots drawn');
    assert.equal(await p.locator('#jobs li.job').count(), 108);
    // Step names, and the update note with its button.
    assert.equal(await p.textContent('#jobs [data-key="job.step.generating"]'), catalog('fr-CA')['job.step.generating']);
    assert.equal(await p.textContent('#jobs [data-key="job.step.weird"]'), 'job.step.weird');
    assert.match(await p.textContent('#upd [data-key="ui.update_available"]'), /0\.18\.0/);
    assert.equal(await p.locator('#upd button[data-op=InstallUpdate][data-key="upd.install"]').count(), 1);
    const later = draws.slice(1).sort((a, b) => a - b);
    const median = later[Math.floor(later.length / 2)];
    fs.writeFileSync(path.join(OUT, 'draw-times.json'), JSON.stringify({ first: draws[0], median, all: draws }, null, 1));
    console.log(`draw: first ${draws[0].toFixed(1)} ms, median of the next ${later.length} ${median.toFixed(1)} ms`);
    assert.ok(median < 16, 'median drawing time ' + median + ' ms');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('folds and theme', () => {
  it('are kept over a reload and a restart of the program and the browser', async () => {
    const stage = new Stage();
    const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brisvane-chromium-'));
    try {
      const first = await stage.start('--headless');
      let ctx = await launchPersistent(userDir, { viewport: { width: 1040, height: 800 }, colorScheme: 'light' });
      let page = await open(ctx, first);
      await page.waitForSelector('#caps input[data-cap="text"]');
      await page.screenshot({ path: path.join(OUT, 'page-light.png'), fullPage: true });
      assert.equal(await page.getAttribute('#theme', 'data-key'), 'ui.theme_dark');
      await page.click('#theme');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await page.getAttribute('#theme', 'data-key'), 'ui.theme_light');
      await page.click('[data-fold="set"]');
      await page.click('[data-fold="hist"]');
      assert.equal(await page.getAttribute('[data-fold="set"]', 'aria-expanded'), 'false');
      await page.waitForSelector('#set-hint [data-key="ui.hint.jobs"]', { state: 'visible' });
      await page.screenshot({ path: path.join(OUT, 'page-dark.png'), fullPage: true });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(14, 17, 19)');

      await page.reload();
      await page.waitForSelector('#caps input[data-cap="text"]');
      const check = async (p) => {
        assert.equal(await p.getAttribute('html', 'data-theme'), 'dark');
        assert.ok(await p.locator('#set.folded').count() === 1);
        assert.ok(await p.locator('#hist.folded').count() === 1);
        assert.ok(await p.locator('#res.folded').count() === 0);
      };
      await check(page);

      // Closing and reopening both: the page's origin stays the same.
      await ctx.close();
      assert.equal((await stage.send('stop')).code, 0);
      const second = await stage.start('--headless');
      assert.equal(second.split('#')[0], first.split('#')[0]);
      assert.notEqual(second, first);
      ctx = await launchPersistent(userDir, { viewport: { width: 1040, height: 800 }, colorScheme: 'light' });
      page = await open(ctx, second);
      await check(page);
      assert.deepEqual(page.errors, []);
      await ctx.close();
    } finally {
      await stage.close();
      fs.rmSync(userDir, { recursive: true, force: true });
    }
  });
});

describe('a restart of the worker', () => {
  it('ends the page with how to open it again instead of leaving the old state', async () => {
    const stage = new Stage();
    let browser;
    try {
      const first = await stage.start('--headless');
      browser = await launch();
      const ctx = await browser.newContext({ viewport: { width: 1040, height: 800 } });
      const page = await open(ctx, first);
      await page.waitForSelector('#caps input[data-cap="text"]');
      assert.equal(await page.isVisible('#ended'), false);
      // The language of the last snapshot is the one the page ends in.
      assert.equal((await stage.call('SetLang', 'en')).status, 200);
      await until(async () => (await page.getAttribute('html', 'lang')) === 'en', 'English drawn');

      // A new start: same address, new secret. The event stream is refused (401).
      assert.equal((await stage.send('stop')).code, 0);
      const second = await stage.start('--headless');
      assert.equal(second.split('#')[0], first.split('#')[0]);
      assert.notEqual(second, first);
      await page.waitForSelector('#ended', { state: 'visible', timeout: 60000 });
      const en = catalog('en');
      assert.equal(await page.textContent('#ended [data-key="ui.session_ended"]'), en['ui.session_ended']);
      assert.equal(await page.textContent('#ended [data-key="ui.session_ended.help"]'), en['ui.session_ended.help']);
      assert.equal(await page.getAttribute('#ended', 'role'), 'alert');
      // The old state is out of reach: greyed and inert, the message line empty.
      assert.ok(await page.evaluate(() => ['state', 'res', 'foot'].every((id) => document.getElementById(id).inert)));
      assert.ok(await page.evaluate(() => document.body.classList.contains('ended')));
      assert.equal(await page.isVisible('#msg'), false);
      await page.screenshot({ path: path.join(OUT, 'page-ended.png'), fullPage: true });
      const unexpected = (errors) =>
        errors.filter((e) => !/Failed to load resource|ERR_CONNECTION|EventSource/.test(e));
      assert.deepEqual(unexpected(page.errors), []);

      // A tab opened on the old address (no snapshot ever came): the same state, in the
      // page's own French, which is the Canadian French catalog's.
      const stale = await ctx.newPage();
      stale.errors = [];
      stale.on('pageerror', (e) => stale.errors.push(String(e)));
      await stale.goto(first);
      await stale.waitForSelector('#ended', { state: 'visible', timeout: 30000 });
      const fr = catalog('fr-CA');
      assert.equal(await stale.textContent('#ended [data-key="ui.session_ended"]'), fr['ui.session_ended']);
      assert.equal(await stale.textContent('#ended [data-key="ui.session_ended.help"]'), fr['ui.session_ended.help']);
      assert.equal(await stale.isVisible('#msg'), false);
      assert.deepEqual(stale.errors, []);

      // The new address works as ever.
      const fresh = await open(ctx, second);
      await fresh.waitForSelector('#caps input[data-cap="text"]');
      assert.equal(await fresh.isVisible('#ended'), false);
    } finally {
      if (browser) await browser.close();
      await stage.close();
    }
  });
});
