// The desktop build under Xvfb: the window shows the page, the tray's content follows the
// worker (--tray-log), and an idle worker in the tray stays small.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Stage, OUT, BUILD } = require('./stage.cjs');
const { grab, png, survey } = require('./xshot.cjs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const have = (prog) => { try { execFileSync('which', [prog], { stdio: 'ignore' }); return true; } catch { return false; } };
const BG = [246, 247, 248]; // the window's background colour, the page's light background

// Resident memory of a process and all its descendants, in MiB.
function treeRSS(pid) {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const ppid = Number(fs.readFileSync(`/proc/${d}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  let kb = 0;
  const names = [];
  const walk = (p) => {
    try {
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
      kb += Number((status.match(/VmRSS:\s+(\d+)/) || [0, 0])[1]);
      names.push(status.match(/Name:\s+(\S+)/)[1]);
    } catch { /* gone */ }
    for (const k of kids.get(p) || []) walk(k);
  };
  walk(pid);
  return { mib: kb / 1024, processes: names };
}

describe('the desktop build', { skip: !have('Xvfb') || !have('xwd') ? 'needs Xvfb and xwd' : false }, () => {
  let xvfb;
  let display;
  let stage;

  before(async () => {
    for (let n = 90 + Math.floor(Math.random() * 100); ; n++) {
      if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) { display = ':' + n; break; }
    }
    xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await sleep(50);
    stage = new Stage(undefined, { DISPLAY: display, WAYLAND_DISPLAY: '' });
  });

  after(async () => {
    if (stage) await stage.close();
    if (xvfb) xvfb.kill();
  });

  it('starts in the tray, shows its window on a second start, and its tray follows the worker', async (t) => {
    await stage.start('--silent', '--tray-log');
    await stage.waitLog(/démarré/);
    if (/démarré \(sans fenêtre\)/.test(stage.log)) {
      t.skip('a headless-only build');
      return;
    }
    await stage.waitLog(/tray: \{"icon": "icons\/tray-on.png", "tooltip": "Brisvane · client GPU — Prêt à prêter"/);

    // Silent: the tray only, no window.
    await sleep(1500);
    let shot = grab(display);
    assert.ok(survey(shot, 40, 40, 1000, 760, BG).same < 1000, 'no window yet');
    const pid = Number(fs.readFileSync(`/proc/${stage.proc.pid}/task/${stage.proc.pid}/children`, 'utf8').trim().split(/\s+/)[0]);
    const idle = treeRSS(pid);

    // A second start brings the window forward and leaves.
    const second = spawn(path.join(BUILD, 'brisvane-worker'), [], {
      env: { ...process.env, DISPLAY: display, BRISVANE_WORKER_DIR: stage.dir, XDG_CONFIG_HOME: path.join(stage.dir, 'xdg') },
      stdio: 'ignore',
    });
    const code = await new Promise((r) => second.once('exit', r));
    assert.equal(code, 0);
    let page;
    for (let i = 0; i < 200; i++) {
      await sleep(150);
      shot = grab(display);
      page = survey(shot, 0, 0, 1040, 800, BG);
      if (page.same > 100000 && page.colours > 200) break;
    }
    fs.writeFileSync(path.join(OUT, 'desktop.png'), png(shot));
    assert.ok(page.same > 100000, 'the page background fills the window: ' + JSON.stringify(page));
    assert.ok(page.colours > 200, 'the page is drawn, not blank: ' + JSON.stringify(page));
    const shown = treeRSS(pid);

    // The tray follows pause and resume...
    let from = stage.log.length;
    await stage.call('SetPaused', true);
    await stage.waitLog(/tray: \{"icon": "icons\/tray-off.png", "tooltip": "Brisvane · client GPU — En pause", "menu": \["Ouvrir Brisvane", "Reprendre", "Pause de 1 h", "Pause de 3 h", "Quitter"\]\}/, 20000, from);
    from = stage.log.length;
    await stage.call('SetPaused', false);
    await stage.waitLog(/tray: \{"icon": "icons\/tray-on.png", "tooltip": "Brisvane · client GPU — Prêt à prêter", "menu": \["Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"\]\}/, 20000, from);
    // ... a timed pause, with its end and the time left ...
    from = stage.log.length;
    await stage.call('Snooze', 'for', '3h');
    await stage.waitLog(/tray: \{"icon": "icons\/tray-off.png", "tooltip": "Brisvane · client GPU — En pause jusqu’à \d\d:\d\d \(encore (3 h|2 h 59 min)\)", "menu": \["Ouvrir Brisvane", "Reprendre", "Pause de 1 h", "Pause de 3 h", "Quitter"\]\}/, 20000, from);
    from = stage.log.length;
    await stage.call('SetPaused', false);
    await stage.waitLog(/tray: \{"icon": "icons\/tray-on.png", "tooltip": "Brisvane · client GPU — Prêt à prêter"/, 20000, from);
    // ... and the running jobs.
    from = stage.log.length;
    await stage.send('jobs 1 3');
    await stage.waitLog(/tray: .*"tooltip": "Brisvane · client GPU — Prêt à prêter — 1 travail en cours"/, 20000, from);
    from = stage.log.length;
    await stage.waitLog(/tray: .*"tooltip": "Brisvane · client GPU — Prêt à prêter", "menu"/, 30000, from);
    // On this display the owner's idle time can be read: lending only while away is offered.
    let away = false;
    for (let i = 0; i < 200 && !away; i++) {
      away = (await stage.call('Snapshot')).body.result.away_available === true;
      if (!away) await sleep(50);
    }
    assert.ok(away, 'the idle time of the X display is read');

    // Closing the window (as a window manager asks) ends its process and the web engine's;
    // the worker stays in the tray.
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } }).toString();
    const id = (tree.match(/^\s+(0x[0-9a-f]+) "Brisvane · client GPU": \("brisvane-worker" "Brisvane-worker"\)\s+1040x800/m) || [])[1];
    assert.ok(id, 'the window is listed:\n' + tree);
    execFileSync('python3', [path.join(__dirname, 'xclose.py'), id], { env: { ...process.env, DISPLAY: display } });
    let closed;
    for (let i = 0; i < 100; i++) {
      await sleep(100);
      closed = treeRSS(pid);
      if (closed.processes.length === 1) break;
    }
    assert.deepEqual(closed.processes, ['brisvane-worker']);
    assert.equal(stage.proc.exitCode, null);
    assert.ok(survey(grab(display), 40, 40, 1000, 760, BG).same < 1000, 'the window is gone');

    const figures = { idleTrayMiB: idle.mib, windowShownMiB: shown.mib, shownProcesses: shown.processes, windowClosedMiB: closed.mib };
    fs.writeFileSync(path.join(OUT, 'desktop-memory.json'), JSON.stringify(figures, null, 1));
    console.log(`memory: idle in the tray ${idle.mib.toFixed(1)} MiB, window shown ${shown.mib.toFixed(1)} MiB (${shown.processes.join(', ')}), window closed ${closed.mib.toFixed(1)} MiB`);
    if (process.env.BRISVANE_CHECK_MEMORY === '1') {
      assert.ok(idle.mib < 60, 'idle in the tray: ' + idle.mib + ' MiB');
      assert.ok(closed.mib < 60, 'in the tray after the window was closed: ' + closed.mib + ' MiB');
    }

    // Shown again from the page's Show operation.
    await stage.call('Show');
    let again;
    for (let i = 0; i < 100; i++) {
      await sleep(150);
      again = survey(grab(display), 0, 0, 1040, 800, BG);
      if (again.same > 100000 && again.colours > 200) break;
    }
    assert.ok(again.same > 100000 && again.colours > 200, 'shown again: ' + JSON.stringify(again));

    assert.equal((await stage.send('stop')).code, 0);
  });
});
