// Test helpers: the worker on its stage of fakes (tools/brisvane-stage) and Chromium.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BUILD = process.env.BRISVANE_BUILD || path.join(__dirname, '..', '..', 'build');
const OUT = process.env.BRISVANE_PAGE_OUT || path.join(BUILD, 'page-tests');

class Stage {
  constructor(dir, env) {
    this.dir = dir || fs.mkdtempSync(path.join(os.tmpdir(), 'brisvane-page-'));
    this.log = '';
    this.proc = spawn(path.join(BUILD, 'brisvane-stage'),
      ['--worker', path.join(BUILD, 'brisvane-worker'), '--dir', this.dir],
      { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...(env || {}) } });
    this.replies = [];
    this.waiters = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => {
      const w = this.waiters.shift();
      if (w) w(JSON.parse(l));
      else this.replies.push(JSON.parse(l));
    });
    this.logWaiters = [];
    this.proc.stderr.on('data', (d) => {
      this.log += d.toString();
      for (const w of this.logWaiters.slice()) w();
    });
  }
  // Sends one command and gives its answer.
  send(line) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer to ' + line + '\n' + this.log)), 90000);
      this.waiters.push((j) => { clearTimeout(timer); resolve(j); });
      this.proc.stdin.write(line + '\n');
    });
  }
  async start(...args) {
    const r = await this.send(['start', ...args].join(' '));
    if (!r.url) throw new Error('start: ' + JSON.stringify(r) + '\n' + this.log);
    this.url = r.url;
    return r.url;
  }
  // Waits until the worker's log holds a line matching re; gives the match.
  waitLog(re, ms = 30000, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.log.slice(from).match(re);
        if (m) {
          this.logWaiters = this.logWaiters.filter((w) => w !== check);
          clearTimeout(timer);
          resolve(m);
        }
      };
      const timer = setTimeout(() => {
        this.logWaiters = this.logWaiters.filter((w) => w !== check);
        reject(new Error('log never matched ' + re + '\n' + this.log));
      }, ms);
      this.logWaiters.push(check);
      check();
    });
  }
  async close() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.write('quit\n');
      await new Promise((r) => this.proc.once('exit', r));
    }
  }
  token() { return this.url.split('#')[1]; }
  base() { return this.url.split('#')[0]; }
  // Calls a bound operation directly, as the page does.
  async call(op, ...args) {
    const r = await fetch(this.base() + 'api/call/' + op, {
      method: 'POST', headers: { 'X-UI-Token': this.token() }, body: JSON.stringify(args),
    });
    return { status: r.status, body: await r.json() };
  }
  workerJson() { return JSON.parse(fs.readFileSync(path.join(this.dir, 'worker.json'), 'utf8')); }
}

function chromium() {
  let pw;
  try {
    pw = require('playwright-core');
  } catch {
    pw = require(path.join(BUILD, 'node-page', 'node_modules', 'playwright-core'));
  }
  return pw.chromium;
}

const CHROMIUM = fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : '/usr/bin/chromium';

async function launch(opts = {}) {
  return chromium().launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'], ...opts });
}
async function launchPersistent(userDir, opts = {}) {
  return chromium().launchPersistentContext(userDir, { executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'], ...opts });
}

// Opens the page; collects console errors and page errors into page.errors.
async function open(context, url) {
  const page = await context.newPage();
  page.errors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector('#state-title:not([data-key="ui.loading"])', { timeout: 30000 });
  return page;
}

fs.mkdirSync(OUT, { recursive: true });

module.exports = { Stage, launch, launchPersistent, open, OUT, BUILD };
