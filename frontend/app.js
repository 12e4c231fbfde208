// The window's page. It keeps no state of its own beyond the last snapshot: it draws the
// whole snapshot on every "snapshot" event, and every action is one call of a bound
// operation whose effect comes back as the next snapshot. Texts come from the snapshot's
// catalog and are always set as plain text, never as markup.
'use strict';
(() => {
  const $ = (sel, root = document) => root.querySelector(sel);
  const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

  const FOLDS = ['res', 'lend', 'set', 'acc', 'hist'];
  const DAYS = [1, 2, 3, 4, 5, 6, 0]; // Monday first, Sunday last
  const SAVE_DELAY = 300;
  const TYPE_DELAY = 800;
  // The failure of a job holding one of the owner's refused words (agent::kRefusedMessage).
  const REFUSED = 'refusé par ce prêteur';
  // The failure of the jobs stopped when the owner came back (agent::kOwnerBackMessage).
  const OWNER_BACK = 'arrêté : le prêteur utilise sa machine';

  const S = {
    token: '',
    snap: null,
    texts: {},
    lang: '',
    sigs: {},             // section name -> what it was last drawn from
    editing: false,       // a settings save is pending or under way
    saveTimer: 0,
    saving: 0,            // saves under way
    confirm: { unlink: false, clear: false, remove: null },
    linkBusy: false,
    updBusy: false,
    msgTimer: 0,
    lastConfigError: '',
    events: null,
    ended: false,         // the worker no longer knows this page's secret
  };

  // ---- storage (the webview's or browser's, per origin) ----
  const store = {
    get(k) { try { return localStorage.getItem(k); } catch { return null; } },
    set(k, v) { try { localStorage.setItem(k, v); } catch { /* storage refused */ } },
  };

  // The bridge's secret arrives once in the address's fragment; the tab keeps it and the
  // address bar loses it, so that a reload keeps working and the secret is not left in sight.
  function takeToken() {
    const h = location.hash.replace(/^#/, '');
    if (h) {
      try { sessionStorage.setItem('token', h); } catch { /* private mode */ }
      history.replaceState(null, '', location.pathname + location.search);
      return h;
    }
    try { return sessionStorage.getItem('token') || ''; } catch { return ''; }
  }

  // ---- texts ----
  function t(key, params) {
    let s = Object.prototype.hasOwnProperty.call(S.texts, key) ? S.texts[key] : key;
    if (params) {
      for (const [name, value] of Object.entries(params)) s = s.split('{' + name + '}').join(String(value));
    }
    return s;
  }
  const has = (key) => Object.prototype.hasOwnProperty.call(S.texts, key);

  // Sets el's text (or its attribute named by data-attr) from the catalog and notes the key.
  function setText(el, key, params) {
    el.dataset.key = key;
    const attr = el.dataset.attr;
    if (attr) el.setAttribute(attr, t(key, params));
    else el.textContent = t(key, params);
    return el;
  }

  // Builds an element: h('button', {class: 'x', dataset: {op: 'Quit'}}, child, 'text', ...).
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'dataset') Object.assign(el.dataset, v);
        else if (k === 'class') el.className = v;
        else if (k === 'text') el.textContent = v;
        else if (k in el && typeof v !== 'string') el[k] = v;
        else el.setAttribute(k, v === true ? '' : v);
      }
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return el;
  }
  // An element holding one catalog text.
  const tx = (tag, key, params, attrs) => setText(h(tag, attrs), key, params);

  // ---- formatting ----
  const locale = () => (S.lang === 'en' ? 'en-CA' : 'fr-CA');
  const fmtCache = new Map();
  function fmt(kind, opts) {
    const k = locale() + kind + JSON.stringify(opts);
    let f = fmtCache.get(k);
    if (!f) {
      f = kind === 'n' ? new Intl.NumberFormat(locale(), opts) : new Intl.DateTimeFormat(locale(), opts);
      fmtCache.set(k, f);
    }
    return f;
  }
  const num = (n, decimals = 0) =>
    fmt('n', { minimumFractionDigits: decimals, maximumFractionDigits: decimals }).format(n);
  const NBSP = '\u00a0';
  // A memory size given in MiB.
  function sizeMiB(mib) {
    const fr = S.lang !== 'en';
    if (mib >= 1024) {
      const g = mib / 1024;
      const dec = !Number.isInteger(g) && g < 10 ? 1 : 0;
      return num(g, dec) + NBSP + (fr ? 'Go' : 'GB');
    }
    return num(Math.round(mib)) + NBSP + (fr ? 'Mo' : 'MB');
  }
  const sizeBytes = (b) => sizeMiB(b / 1048576);
  function when(iso) {
    const d = new Date(iso);
    if (!iso || isNaN(d.getTime())) return '';
    const now = new Date();
    const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
    return fmt('d', today ? { hour: '2-digit', minute: '2-digit' }
      : { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(d);
  }

  // ---- messages ----
  function message(kind, key, params) {
    const m = $('#msg');
    clearTimeout(S.msgTimer);
    m.className = kind;
    setText(m, key, params);
    m.hidden = false;
    S.msgTimer = setTimeout(() => { m.hidden = true; }, kind === 'error' ? 8000 : 3000);
  }
  const showError = (msg) => { if (!S.ended) message('error', 'ui.error', { msg }); };

  // ---- the bridge ----
  // The worker refused this page's secret: it restarted (an update, a crash, a new start) and
  // made a new one. Nothing more can come through, so the page says so and how to open it
  // again, instead of showing the old state as if it were live.
  function sessionEnded() {
    if (S.ended) return;
    S.ended = true;
    if (S.events) S.events.close();
    clearTimeout(S.saveTimer);
    clearTimeout(S.msgTimer);
    $('#msg').hidden = true;
    for (const el of $$('.page > :not(#ended, #msg)')) el.inert = true;
    document.body.classList.add('ended');
    $('#ended').hidden = false;
  }

  async function call(op, ...args) {
    let r;
    try {
      r = await fetch('/api/call/' + op, {
        method: 'POST',
        headers: { 'X-UI-Token': S.token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        cache: 'no-store',
      });
    } catch (e) {
      throw new Error(e && e.message ? e.message : String(e));
    }
    let body = {};
    try { body = await r.json(); } catch { /* not JSON */ }
    if (r.status === 401) sessionEnded();
    if (!r.ok) throw new Error(body && body.error ? body.error : 'HTTP ' + r.status);
    return body ? body.result : null;
  }
  // A user action: one call; a failure shows its message and redraws what the click changed.
  async function act(op, ...args) {
    try {
      return await call(op, ...args);
    } catch (e) {
      showError(e.message);
      if (S.snap) draw(S.snap, true);
      throw e;
    }
  }
  const quiet = (p) => p.catch(() => {});

  // ---- theme and folds ----
  function effectiveTheme() {
    const stored = store.get('theme');
    if (stored === 'light' || stored === 'dark') return stored;
    return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  function applyTheme() {
    const stored = store.get('theme');
    if (stored === 'light' || stored === 'dark') document.documentElement.dataset.theme = stored;
    else delete document.documentElement.dataset.theme;
    setText($('#theme'), effectiveTheme() === 'dark' ? 'ui.theme_light' : 'ui.theme_dark');
  }
  function applyFolds() {
    for (const name of FOLDS) {
      const open = store.get('fold.' + name) !== '0';
      const sec = document.getElementById(name);
      sec.classList.toggle('folded', !open);
      $('[data-fold]', sec).setAttribute('aria-expanded', String(open));
    }
  }

  // ---- drawing helpers ----
  // What identifies a control across redraws, so that focus survives a redraw.
  const IDENT = ['data-op', 'data-arg', 'data-cap', 'data-model', 'data-kind', 'data-vis', 'data-confirm', 'name'];
  function identOf(el) {
    const parts = [];
    for (const a of IDENT) if (el.hasAttribute(a)) parts.push('[' + a + '="' + CSS.escape(el.getAttribute(a)) + '"]');
    return parts.length ? el.tagName.toLowerCase() + parts.join('') : '';
  }
  // Replaces container's children with build()'s nodes when deps changed since the last time.
  function section(name, container, deps, build) {
    const sig = JSON.stringify(deps);
    if (S.sigs[name] === sig) return;
    S.sigs[name] = sig;
    const a = document.activeElement;
    const sel = a && container.contains(a) ? identOf(a) : '';
    container.replaceChildren(...build().filter(Boolean));
    if (sel) {
      const again = container.querySelector(sel);
      if (again) again.focus();
    }
  }
  const dot = (kind) => h('span', { class: 'dot ' + kind });
  // A piece of text: the catalog's text for key, as a span with its key.
  const piece = (key, params) => tx('span', key, params);
  // Catalog pieces joined by " · ".
  function joined(pieces) {
    const out = [];
    pieces.forEach((p, i) => { if (i) out.push(' · '); out.push(p); });
    return out;
  }

  // Starting with the system is starting with Windows there, and with the login session
  // elsewhere.
  function autostartKey(key) {
    return S.snap && S.snap.os === 'windows' ? key : key + '.session';
  }

  // ---- drawing ----
  function draw(snap, force) {
    performance.mark('draw-start');
    const first = !S.snap;
    const langChanged = snap.config && snap.config.lang !== S.lang;
    S.snap = snap;
    S.texts = snap.texts || {};
    if (force) S.sigs = {};
    if (first || langChanged) {
      S.lang = (snap.config && snap.config.lang) || 'fr-CA';
      S.sigs = {};
      document.documentElement.lang = S.lang;
      document.title = t('app.title');
      const auto = $('input[name=autostart] + span');
      if (auto) auto.dataset.key = autostartKey('ui.autostart');
      for (const el of $$('[data-key]')) setText(el, el.dataset.key);
      const sel = $('select[name=lang]');
      sel.replaceChildren(...(snap.langs || []).map((code) =>
        tx('option', 'lang.' + code, null, { value: code, selected: code === S.lang })));
      sel.value = S.lang;
      applyTheme();
    }
    drawState(snap);
    drawResources(snap);
    drawLend(snap);
    drawLink(snap);
    drawUpdate(snap);
    drawJobs(snap);
    drawAccounts(snap);
    drawSettings(snap, first);
    drawFooter(snap);
    drawHints(snap);
    if (snap.config_error && snap.config_error !== S.lastConfigError) showError(snap.config_error);
    S.lastConfigError = snap.config_error || '';
    // The last drawing's duration, for whoever measures the page.
    performance.clearMeasures('draw');
    performance.measure('draw', 'draw-start');
    performance.clearMarks('draw-start');
  }

  // A time of the local clock as "HH:MM", as the tray and the terminal write it.
  const clock = (d) => String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  // Time left until end, rounded up to the minute: "45 min", "1 h 20 min", "3 h".
  function timeLeft(end) {
    const minutes = Math.max(0, Math.ceil((end - Date.now()) / 60000));
    const hrs = Math.floor(minutes / 60), m = minutes % 60;
    if (!hrs) return m + NBSP + 'min';
    return hrs + NBSP + 'h' + (m ? ' ' + m + NBSP + 'min' : '');
  }
  const hottest = (snap) => {
    const temps = ((snap.report && snap.report.gpus) || []).map((g) => g.temperature_c).filter((t) => Number.isFinite(t));
    return temps.length ? Math.max(...temps) : null;
  };
  // The figures a reason's texts name.
  function reasonParams(snap, reason) {
    const c = snap.config || {};
    if (reason === 'snoozed') {
      const end = new Date(c.snooze_until || 0);
      return { time: clock(end), left: timeLeft(end) };
    }
    if (reason === 'hot') return { t: num(hottest(snap) ?? 0), limit: num((c.max_gpu_temp || 0) - 5) };
    if (reason === 'present') return { n: num(c.away_only || 0) };
    return undefined;
  }

  function drawState(snap) {
    const lending = snap.lending || {};
    const reason = lending.reason || '';
    const title = $('#state-title');
    const help = $('#state-help');
    if (reason) {
      const params = reasonParams(snap, reason);
      setText(title, 'state.' + reason, params);
      setText(help, 'state.' + reason + '.help', params);
    } else {
      setText(title, 'ui.loading');
      help.textContent = '';
      delete help.dataset.key;
    }
    const calm = ['paused', 'snoozed', 'nothing', 'present'];
    const kind = lending.ready ? 'ok' : calm.includes(reason) || !reason ? 'neutral' : 'warn';
    $('#state-dot').className = 'dot ' + kind;
    // A pause, timed or not, is ended by "resume".
    const paused = !!(snap.config && (snap.config.paused || snap.config.snooze_until));
    const pause = $('#pause');
    setText(pause, paused ? 'ui.resume' : 'ui.pause');
    pause.dataset.arg = String(!paused);
    pause.disabled = false;
  }

  function stripMaker(name) {
    return String(name || '').replace(/^NVIDIA /, '').replace(/^GeForce /, '');
  }

  function drawResources(snap) {
    const report = snap.report || {};
    const gpus = report.gpus || [];
    section('gpus', $('#gpus'), [S.lang, gpus], () => {
      if (!gpus.length) return [tx('p', 'ui.gpu_none', null, { class: 'help' })];
      return gpus.map((g) => {
        const total = g.memory_total_mb || 0;
        const used = g.memory_used_mb || 0;
        const meter = h('meter', { min: 0, max: total || 1, low: total * 0.8, high: total * 0.95, optimum: 0, value: used });
        return h('div', { class: 'gpu' },
          h('h3', { text: g.name || '' }),
          meter,
          h('p', { class: 'gpu-line' },
            piece('ui.vram', { used: sizeMiB(used), total: sizeMiB(total) }), ' · ',
            piece('ui.util', { pct: num(g.utilization_pct || 0) }), ' · ',
            ...(Number.isFinite(g.temperature_c) ? [piece('ui.temp', { t: num(g.temperature_c) }), ' · '] : []),
            h('span', { class: 'mono', text: g.driver || '' })));
      });
    });
    // The video memory given back when lending last stopped: before, and after once measured.
    const freed = snap.freed;
    const freedEl = $('#freed');
    freedEl.hidden = !freed;
    if (freed) {
      const before = sizeMiB(freed.before_mb || 0);
      if (Number.isFinite(freed.after_mb)) setText(freedEl, 'ui.freed', { before, after: sizeMiB(freed.after_mb) });
      else setText(freedEl, 'ui.freed.pending', { before });
    }
    const apps = snap.user_apps || [];
    const appsEl = $('#apps');
    if (apps.length) setText(appsEl, 'ui.apps', { names: apps.map((a) => a.name).join(', ') });
    else setText(appsEl, 'ui.apps_none');

    for (const [id, probe, field] of [['svc-comfy', report.comfyui || {}, 'comfy_url'], ['svc-ollama', report.ollama || {}, 'ollama_url']]) {
      const box = document.getElementById(id);
      $('.dot', box).className = 'dot ' + (probe.ok ? 'ok' : 'bad');
      const st = $('.svc-state', box);
      section(id, st, [S.lang, !!probe.ok, probe.version || ''], () => probe.ok
        ? [piece('ui.ok'), probe.version ? ' · ' : '', probe.version ? piece('ui.version', { v: probe.version }) : null]
        : [piece('ui.ko')]);
      const input = $('input[name=' + field + ']');
      if (document.activeElement !== input && !S.editing && input.dataset.dirty !== '1') {
        input.value = probe.url || (snap.config && snap.config[field]) || '';
      }
    }
  }

  function capEntry(cap, snap) {
    const cfg = snap.config || {};
    const report = snap.report || {};
    const exposed = !!(cfg.exposed && cfg.exposed[cap.id]);
    const li = h('li', { class: 'cap' + (cap.available ? '' : ' off') });
    li.append(h('label', { class: 'cap-head' },
      h('input', { type: 'checkbox', checked: exposed, dataset: { cap: cap.id, op: 'SetExposed' } }),
      tx('span', 'cap.' + cap.id, null, { class: 'cap-title' }),
      tx('span', cap.available ? 'ui.available' : 'ui.unavailable', null, { class: 'badge ' + (cap.available ? 'ok' : 'off') })));
    const models = cap.models || [];
    if (cap.missing && cap.missing.length) {
      li.append(h('p', { class: 'missing' }, piece('ui.missing_head'), ' ',
        ...cap.missing.flatMap((item, i) => [i ? ', ' : '',
          h('button', { type: 'button', class: 'link', text: item, dataset: { op: 'OpenMissingHelp', arg: item } })])));
    } else if (cap.id !== 'text' && cap.id !== 'textures' && models.length) {
      const names = models.map((m) => (has('engine.' + m) ? t('engine.' + m) : m)).join(', ');
      li.append(tx('p', 'ui.models', { names }, { class: 'help' }));
    }
    if ((cap.id === 'text' || cap.id === 'textures') && cap.available) {
      const chosen = (cap.id === 'text' ? cfg.ollama_models : cfg.sdxl_models) || [];
      const grid = h('div', { class: 'models' });
      if (cap.id === 'text') {
        for (const m of (report.ollama && report.ollama.models) || []) {
          const bits = [m.parameters, m.size ? sizeBytes(m.size) : ''].filter(Boolean).join(' · ');
          const vision = (m.capabilities || []).includes('vision');
          grid.append(h('label', { class: 'model' },
            h('input', { type: 'checkbox', checked: chosen.includes(m.name), dataset: { model: m.name, kind: 'text', op: 'SetModel' } }),
            h('span', { class: 'mono', text: m.name }),
            bits ? h('span', { class: 'help', text: bits }) : null,
            vision ? tx('span', 'ui.vision', null, { class: 'tag' }) : null));
        }
      } else {
        for (const name of models) {
          grid.append(h('label', { class: 'model' },
            h('input', { type: 'checkbox', checked: chosen.includes(name), dataset: { model: name, kind: 'textures', op: 'SetModel' } }),
            h('span', { class: 'mono', text: name })));
        }
      }
      li.append(tx('h4', cap.id === 'text' ? 'ui.ollama_models' : 'ui.sdxl_models'), grid);
    }
    if (cap.id === 'objects3d' && models.includes('duzerize')) {
      li.append(h('label', { class: 'check' },
        h('input', { type: 'checkbox', checked: !cfg.duzerize_shared, dataset: { op: 'SetDuzerIzeShared' } }),
        piece('ui.duzerize_own')));
      li.append(h('p', { class: 'help' }, piece('ui.duzerize_license'), ' ',
        tx('button', 'ui.duzerize_read', null, { type: 'button', class: 'link', dataset: { op: 'OpenDuzerIzeLicense' } })));
    }
    for (const opt of cap.optional || []) {
      const name = t('opt.' + opt.id);
      if (opt.model) {
        li.append(tx('p', 'ui.optional', { name, model: opt.model }, { class: 'help' }));
      } else {
        li.append(h('p', { class: 'help' }, piece('ui.optional_absent', { name }), ' ',
          tx('button', 'ui.optional_how', null, { type: 'button', class: 'link', dataset: { op: 'OpenOptionHelp', arg: opt.id } })));
      }
    }
    return li;
  }

  function drawLend(snap) {
    const cfg = snap.config || {};
    const report = snap.report || {};
    const caps = report.capabilities || [];
    section('caps', $('#caps'), [S.lang, caps, cfg.exposed, cfg.ollama_models, cfg.sdxl_models, cfg.duzerize_shared,
      report.ollama && report.ollama.models], () => caps.map((c) => capEntry(c, snap)));
    const vis = cfg.visibility || {};
    for (const box of $$('input[data-vis]')) box.checked = !!vis[box.dataset.vis];
  }

  function drawLink(snap) {
    const hub = snap.hub || {};
    const pairing = snap.pairing;
    const cfg = snap.config || {};
    section('link', $('#link-body'), [S.lang, hub.state || '', !!snap.linked, pairing || null, cfg.owner || '', S.confirm.unlink, S.linkBusy], () => {
      if (pairing && !pairing.error) {
        return [tx('p', 'link.code_help', null, { class: 'help' }),
          h('p', { class: 'code mono', text: pairing.code || '' }),
          h('div', { class: 'actions' },
            tx('button', 'link.reopen', null, { type: 'button', dataset: { op: 'OpenLinkPage', arg: pairing.url || '' } }),
            tx('button', 'link.cancel', null, { type: 'button', dataset: { op: 'CancelLink' } }))];
      }
      if (!snap.linked) {
        let note;
        if (pairing && pairing.error === 'expired') note = tx('p', 'link.expired', null, { class: 'warn-text' });
        else if (pairing && pairing.error) note = tx('p', 'ui.error', { msg: pairing.error }, { class: 'error-text' });
        else if (hub.state === 'revoked') note = tx('p', 'link.revoked', null, { class: 'warn-text' });
        else note = tx('p', 'link.none', null, { class: 'help' });
        return [note, h('div', { class: 'actions' },
          tx('button', 'link.start', null, { type: 'button', class: 'primary', disabled: S.linkBusy, dataset: { op: 'StartLink' } }))];
      }
      const state = hub.state || 'connecting';
      const kind = state === 'online' ? 'ok' : state === 'connecting' ? 'neutral' : 'bad';
      const out = [h('p', { class: 'linked' }, dot(kind),
        piece('link.linked', { owner: cfg.owner || '…' }), ' · ', piece('link.state.' + state))];
      if (state === 'suspended' || state === 'outdated') out.push(tx('p', 'link.help.' + state, null, { class: 'warn-text' }));
      const buttons = h('div', { class: 'actions' });
      if (state === 'suspended' || state === 'offline' || state === 'outdated') {
        buttons.append(tx('button', 'link.retry', null, { type: 'button', dataset: { op: 'RetryConnect' } }));
      }
      buttons.append(tx('button', 'link.open_site', null, { type: 'button', dataset: { op: 'OpenSite' } }));
      if (S.confirm.unlink) {
        buttons.append(tx('button', 'link.unlink_confirm', null, { type: 'button', class: 'danger', dataset: { op: 'Unlink' } }),
          tx('button', 'link.cancel', null, { type: 'button', dataset: { confirm: 'unlink-cancel' } }));
      } else {
        buttons.append(tx('button', 'link.unlink', null, { type: 'button', dataset: { confirm: 'unlink' } }));
      }
      out.push(buttons);
      return out;
    });
  }

  function drawUpdate(snap) {
    const u = snap.update || {};
    const box = $('#upd');
    box.hidden = !u.available && !u.state;
    section('upd', box, [S.lang, u, S.updBusy], () => {
      if (box.hidden) return [];
      const button = (key) => tx('button', key, null, { type: 'button', disabled: S.updBusy, dataset: { op: 'InstallUpdate' } });
      switch (u.state) {
        case 'waiting': return [piece('upd.waiting', { v: u.available || '' })];
        case 'downloading': return [piece('upd.downloading', { v: u.available || '' })];
        case 'restarting': return [piece('upd.restarting')];
        case 'failed': return [piece('upd.failed', { msg: u.error || '' }), ' ', button('link.retry')];
        default: return [piece('ui.update_available', { v: u.available || '' }), ' ', button('upd.install')];
      }
    });
  }

  function jobEntry(j, owner) {
    const title = h('div', { class: 'job-title' }, piece('cap.' + j.capability));
    if (j.model) title.append(' · ', h('span', { class: 'mono', text: j.model }));
    const meta = h('div', { class: 'job-meta help' }, h('span', { text: when(j.status === 'running' ? j.started : j.finished) }));
    if (j.by) meta.append(' · ', owner && j.by === owner ? piece('job.by_me') : piece('job.by', { name: j.by }));
    const status = h('div', { class: 'job-status' });
    const li = h('li', { class: 'job ' + (j.status || '') }, title, meta, status);
    if (j.status === 'running') {
      status.append(piece('job.running'));
      if (j.step) status.append(' · ', piece('job.step.' + j.step));
      status.append(' · ' + num(j.pct || 0) + NBSP + '%');
      li.append(h('progress', { max: 100, value: j.pct || 0 }));
    } else if (j.status === 'failed') {
      // The worker's own refusal for the owner's refused words reads in the page's language.
      const msg = j.error === REFUSED ? t('job.refused') : j.error === OWNER_BACK ? t('job.owner_back') : j.error || '';
      status.append(piece('job.failed', { msg }));
    } else {
      status.append(piece('job.' + j.status));
    }
    return li;
  }

  // ---- the lending chart ----
  const CHART_DAYS = 14;
  const KIND_ORDER = ['text', 'textures', 'bg_removal', 'audio', 'objects3d', 'retexture'];
  const SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, ...children) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
    for (const c of children) el.append(c);
    return el;
  }
  // GPU time in words: "45 s", "20 min", "1 h 20 min".
  function gpuTime(seconds) {
    const s = Math.round(seconds);
    if (s < 60) return num(s) + NBSP + 's';
    const m = Math.round(s / 60);
    if (m < 60) return num(m) + NBSP + 'min';
    return num(Math.floor(m / 60)) + NBSP + 'h' + (m % 60 ? ' ' + num(m % 60) + NBSP + 'min' : '');
  }
  // The local dates of the last CHART_DAYS days, oldest first ("YYYY-MM-DD").
  function chartDays() {
    const out = [];
    const d = new Date();
    d.setHours(12, 0, 0, 0);
    d.setDate(d.getDate() - (CHART_DAYS - 1));
    for (let i = 0; i < CHART_DAYS; i++) {
      out.push(d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0'));
      d.setDate(d.getDate() + 1);
    }
    return out;
  }

  // Two stacked bar rows drawn as SVG, jobs above and GPU time below, one bar a day and one
  // colour a kind; every bar piece carries its values (data-day, data-kind, data-jobs,
  // data-seconds), and the totals are said in words beside it.
  function drawChart(snap) {
    const days = chartDays();
    const byDay = new Map((snap.daily || []).map((d) => [d.day, d.kinds || {}]));
    section('chart', $('#chart-draw'), [S.lang, days, days.map((d) => byDay.get(d) || null)], () => {
      const kinds = new Set();
      let jobs = 0, seconds = 0, maxJobs = 0, maxSeconds = 0;
      for (const day of days) {
        let dj = 0, ds = 0;
        for (const [kind, v] of Object.entries(byDay.get(day) || {})) {
          kinds.add(kind);
          dj += v.jobs || 0;
          ds += v.seconds || 0;
        }
        jobs += dj;
        seconds += ds;
        maxJobs = Math.max(maxJobs, dj);
        maxSeconds = Math.max(maxSeconds, ds);
      }
      const words = $('#chart-words');
      if (!jobs && !seconds) {
        setText(words, 'ui.chart.empty');
        return [];
      }
      setText(words, 'ui.chart.words', { n: num(jobs), time: gpuTime(seconds) });
      // Known kinds in their order (one colour each), others after them in one colour.
      const rank = (kind) => (KIND_ORDER.includes(kind) ? KIND_ORDER.indexOf(kind) : KIND_ORDER.length);
      const order = [...kinds].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
      const cls = (kind) => 'k' + rank(kind);
      const W = 560, left = 84, bar = (W - left) / CHART_DAYS, rowH = 56, gap = 22, top = 4;
      const root = svg('svg', { viewBox: `0 0 ${W} ${top + 2 * rowH + gap + 18}`, role: 'img', 'aria-hidden': 'true', class: 'chart-svg' });
      const rows = [
        { key: 'ui.chart.jobs', y: top, max: maxJobs, value: (v) => v.jobs || 0, attr: 'data-jobs', label: (n) => num(n) },
        { key: 'ui.chart.gpu', y: top + rowH + gap, max: maxSeconds, value: (v) => v.seconds || 0, attr: 'data-seconds', label: gpuTime },
      ];
      for (const row of rows) {
        root.append(svg('text', { x: 0, y: row.y + 12, class: 'chart-label' }, t(row.key)));
        root.append(svg('text', { x: 0, y: row.y + 26, class: 'chart-scale' }, row.label(row.max)));
        root.append(svg('line', { x1: left, x2: W, y1: row.y + rowH, y2: row.y + rowH, class: 'chart-axis' }));
        days.forEach((day, i) => {
          let y = row.y + rowH;
          const kindsOfDay = byDay.get(day) || {};
          for (const kind of order) {
            const v = kindsOfDay[kind];
            if (!v || !row.value(v)) continue;
            const hgt = row.max ? (row.value(v) / row.max) * (rowH - 4) : 0;
            y -= hgt;
            const piece = svg('rect', { x: left + i * bar + 2, y, width: bar - 4, height: hgt, class: 'chart-bar ' + cls(kind),
              'data-day': day, 'data-kind': kind, [row.attr]: row.value(v) });
            piece.append(svg('title', {}, t('cap.' + kind) + ' · ' + day + ' · ' + row.label(row.value(v))));
            root.append(piece);
          }
        });
      }
      days.forEach((day, i) => root.append(svg('text', { x: left + i * bar + bar / 2, y: top + 2 * rowH + gap + 14, class: 'chart-day' },
        String(Number(day.slice(8))))));
      const legend = h('ul', { class: 'chart-legend' }, ...order.map((kind) =>
        h('li', null, h('span', { class: 'swatch ' + cls(kind) }), t('cap.' + kind))));
      return [root, legend];
    });
  }

  function drawJobs(snap) {
    drawChart(snap);
    const jobs = snap.jobs || [];
    const cfg = snap.config || {};
    section('jobs', $('#jobs'), [S.lang, jobs, cfg.owner || '', new Date().toDateString()], () => {
      if (!jobs.length) return [tx('li', 'ui.history.none', null, { class: 'help' })];
      return jobs.map((j) => jobEntry(j, cfg.owner));
    });
    setText($('#hist-help'), 'ui.history.help', { n: num(cfg.history_max || 0) });
    const finished = jobs.some((j) => j.status !== 'running');
    if (!finished) S.confirm.clear = false;
    section('hist-actions', $('#hist-actions'), [S.lang, finished, S.confirm.clear], () => {
      if (!finished) return [];
      if (S.confirm.clear) {
        return [tx('button', 'ui.history.clear_confirm', null, { type: 'button', class: 'danger', dataset: { op: 'ClearHistory' } }),
          tx('button', 'link.cancel', null, { type: 'button', dataset: { confirm: 'clear-cancel' } })];
      }
      return [tx('button', 'ui.history.clear', null, { type: 'button', dataset: { confirm: 'clear' } })];
    });
  }

  // The allow view's state: "unlinked", "loading", "error" or "list".
  function allowState(snap) {
    if (!snap.linked) return 'unlinked';
    if (!snap.allow) return 'loading';
    if (snap.allow.error) return 'error';
    return 'list';
  }

  function drawAccounts(snap) {
    const st = allowState(snap);
    const allow = snap.allow || {};
    const entries = st === 'unlinked' || st === 'loading' ? [] : allow.entries || [];
    const status = $('#acc-status');
    status.classList.toggle('error-text', st === 'error');
    if (st === 'unlinked') setText(status, 'acc.unlinked');
    else if (st === 'loading') setText(status, 'acc.loading');
    else if (st === 'error') setText(status, 'acc.err.network');
    else setText(status, entries.length ? 'acc.help_list' : 'acc.help_empty');
    if (S.confirm.remove !== null && !entries.some((e) => e.id === S.confirm.remove)) S.confirm.remove = null;
    section('acc', $('#acc-list'), [S.lang, entries, S.confirm.remove], () => entries.map((e) => {
      const li = h('li', {},
        h('span', { class: 'label', text: e.label }),
        tx('span', 'acc.kind.' + e.kind, null, { class: 'tag' }));
      if (S.confirm.remove === e.id) {
        li.append(tx('button', 'acc.remove_confirm', null, { type: 'button', class: 'danger', dataset: { op: 'AllowRemove', arg: String(e.id) } }),
          tx('button', 'link.cancel', null, { type: 'button', dataset: { confirm: 'remove-cancel' } }));
      } else {
        const b = tx('button', 'acc.remove', null, { type: 'button', dataset: { confirm: 'remove', arg: String(e.id) } });
        b.setAttribute('aria-label', t('acc.remove_name', { name: e.label }));
        li.append(b);
      }
      return li;
    }));
    const max = allow.max || 50;
    const hidden = st === 'unlinked' || st === 'loading' || (st === 'error' && !entries.length) || entries.length >= max;
    $('#acc-form').hidden = hidden;
  }

  // ---- settings form ----
  const form = () => $('#settings');
  const field = (name) => form().elements.namedItem(name);

  function slotRow(slot) {
    const days = new Set(slot.days || []);
    const row = h('div', { class: 'slot' });
    const dayBox = h('span', { class: 'days', role: 'group' });
    dayBox.setAttribute('aria-label', t('ui.schedule.days'));
    for (const d of DAYS) {
      dayBox.append(h('label', { class: 'day' },
        h('input', { type: 'checkbox', checked: days.has(d), dataset: { day: String(d) } }), piece('day.' + d)));
    }
    const end = slot.end === '24:00' ? '00:00' : slot.end || '';
    row.append(dayBox,
      h('label', { class: 'time' }, piece('ui.from'), h('input', { type: 'time', name: 'start', value: slot.start || '' })),
      h('label', { class: 'time' }, piece('ui.to'), h('input', { type: 'time', name: 'end', value: end })));
    const rm = h('button', { type: 'button', class: 'icon remove', dataset: { slotRemove: '1' }, text: '×' });
    rm.dataset.key = 'ui.schedule.remove';
    rm.dataset.attr = 'aria-label';
    rm.setAttribute('aria-label', t('ui.schedule.remove'));
    row.append(rm);
    return row;
  }

  function drawSlots(slots) {
    $('#slots').replaceChildren(...slots.map(slotRow));
    $('#slots-none').hidden = slots.length > 0;
  }

  // The settings the page reads and shows in its own way (a choice, a list of slots, a
  // unit, a clamp, a place outside the form). Every other listed setting of a plain kind goes
  // through its control, named after it: a checkbox for "bool", a number field for "int" and
  // "number", a text field for "text", a text area one entry a line for "lines".
  const OWN = new Set(['comfy_url', 'ollama_url', 'autostart', 'job_policy', 'schedule', 'text_ctx_max',
    'text_tokens_max', 'text_seconds_max', 'max_gpu_temp', 'away_only']);
  const PLAIN = new Set(['bool', 'int', 'number', 'text', 'lines']);
  const plainSettings = (snap) => ((snap && snap.settings) || []).filter((s) => PLAIN.has(s.type) && !OWN.has(s.name));
  // The control of a plain setting, if the form has one.
  const control = (name) => {
    const el = field(name);
    return el instanceof HTMLElement ? el : null;
  };

  // A control for each plain setting the markup has none for, at the end of the form,
  // labelled with the catalog's ui.<name>, with ui.<name>.help under it when there is one.
  function makeControls(snap) {
    const box = $('#settings-more');
    for (const s of plainSettings(snap)) {
      if (control(s.name)) continue;
      const key = 'ui.' + s.name;
      const help = has(key + '.help') ? tx('p', key + '.help', null, { class: 'help', id: 'help-' + s.name }) : null;
      const attrs = { name: s.name, 'aria-describedby': help ? help.id : null };
      let row;
      if (s.type === 'bool') {
        row = h('label', { class: 'check' }, h('input', { type: 'checkbox', ...attrs }), piece(key));
      } else if (s.type === 'lines') {
        row = h('label', { class: 'field' }, piece(key), h('textarea', { rows: '4', spellcheck: 'false', ...attrs }));
      } else if (s.type === 'text') {
        row = h('label', { class: 'field' }, piece(key), h('input', { type: 'text', spellcheck: 'false', autocomplete: 'off', ...attrs }));
      } else {
        row = h('label', { class: 'field num' }, piece(key), h('input', { type: 'number', step: s.type === 'int' ? '1' : 'any', ...attrs }));
      }
      box.append(...[row, help].filter(Boolean));
      box.hidden = false;
    }
  }

  function fillPlain(el, type, value) {
    if (type === 'bool') el.checked = !!value;
    else if (type === 'lines') el.value = (value || []).join('\n');
    else el.value = value ?? el.dataset.fallback ?? '';
  }

  // A number field left empty saves its data-fallback, else the value last saved.
  function readPlain(el, type, last) {
    if (type === 'bool') return el.checked;
    // One entry per line; blank lines are left out.
    if (type === 'lines') return el.value.split('\n').map((w) => w.trim()).filter(Boolean);
    if (type === 'text') return el.value.trim();
    const n = type === 'int' ? parseInt(el.value, 10) : parseFloat(el.value);
    if (Number.isFinite(n)) return n;
    return el.dataset.fallback !== undefined ? Number(el.dataset.fallback) : last ?? 0;
  }

  function fillForm(snap) {
    const c = snap.config || {};
    makeControls(snap);
    field('autostart').checked = !!snap.autostart;
    for (const r of $$('input[name=job_policy]')) r.checked = r.value === c.job_policy;
    field('text_ctx_max').value = String(c.text_ctx_max || 16384);
    field('text_tokens_max').value = c.text_tokens_max || 16384;
    field('text_seconds_max').value = Math.round((c.text_seconds_max || 900) / 60);
    drawSlots(c.schedule || []);
    // A limit of 0 is off: the box unticked, the field keeping the value it would take.
    $('#temp-on').checked = c.max_gpu_temp > 0;
    field('max_gpu_temp').value = c.max_gpu_temp > 0 ? c.max_gpu_temp : 83;
    $('#away-on').checked = c.away_only > 0;
    field('away_only').value = c.away_only > 0 ? c.away_only : 5;
    drawSwitches(snap);
    for (const s of plainSettings(snap)) {
      const el = control(s.name);
      if (el) fillPlain(el, s.type, c[s.name]);
    }
    for (const name of ['comfy_url', 'ollama_url']) delete $('input[name=' + name + ']').dataset.dirty;
    S.editing = false;
  }

  // The fields that follow a box, and away_only where the session cannot tell the owner's
  // absence (a service without a desktop session).
  function drawSwitches(snap) {
    field('max_gpu_temp').disabled = !$('#temp-on').checked;
    const away = !!(snap && snap.away_available);
    const awayOn = $('#away-on');
    awayOn.disabled = !away && !awayOn.checked;
    field('away_only').disabled = !awayOn.checked;
    field('away_stop_jobs').disabled = !awayOn.checked;
    setText($('#away-help'), away ? 'ui.away_only.help' : 'ui.away_only.unavailable');
  }

  const intOr = (v, fallback) => {
    const n = parseInt(v, 10);
    return Number.isFinite(n) ? n : fallback;
  };
  const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

  // What SaveSettings receives, read from the form: every listed setting, in the list's
  // order. One the page cannot edit is sent back as last saved, so that a save keeps it.
  function readForm() {
    const policy = ($('input[name=job_policy]:checked') || {}).value || 'mine_first';
    const ctx = intOr(field('text_ctx_max').value, 16384);
    const minutes = intOr(field('text_seconds_max').value, 15);
    const schedule = [];
    for (const row of $$('#slots .slot')) {
      const days = DAYS.filter((d) => $('input[data-day="' + d + '"]', row).checked).sort((a, b) => a - b);
      if (!days.length) continue;
      const start = $('input[name=start]', row).value || '00:00';
      let end = $('input[name=end]', row).value;
      if (!end || end === '00:00') end = '24:00';
      schedule.push({ days, start, end });
    }
    const own = {
      comfy_url: $('input[name=comfy_url]').value.trim(),
      ollama_url: $('input[name=ollama_url]').value.trim(),
      autostart: field('autostart').checked,
      job_policy: policy,
      schedule,
      text_ctx_max: ctx,
      text_tokens_max: Math.max(1024, intOr(field('text_tokens_max').value, 16384)),
      text_seconds_max: clamp(minutes * 60, 60, 3600),
      max_gpu_temp: $('#temp-on').checked ? clamp(intOr(field('max_gpu_temp').value, 83), 50, 105) : 0,
      away_only: $('#away-on').checked ? clamp(intOr(field('away_only').value, 5), 1, 240) : 0,
    };
    const last = (S.snap && S.snap.config) || {};
    const out = {};
    for (const s of (S.snap && S.snap.settings) || []) {
      const el = PLAIN.has(s.type) ? control(s.name) : null;
      if (OWN.has(s.name)) out[s.name] = own[s.name];
      else if (el) out[s.name] = readPlain(el, s.type, last[s.name]);
      else if (s.name in last) out[s.name] = last[s.name];
    }
    return { ...out, ...own };
  }

  function scheduleSave(delay) {
    S.editing = true;
    clearTimeout(S.saveTimer);
    S.saveTimer = 0;
    if (delay <= 0) { save(); return; }
    S.saveTimer = setTimeout(() => { S.saveTimer = 0; save(); }, delay);
  }

  async function save() {
    const settings = readForm();
    S.saving++;
    try {
      await call('SaveSettings', settings);
      message('ok', 'ui.saved');
    } catch (e) {
      showError(e.message);
    } finally {
      S.saving--;
      if (!S.saveTimer && !S.saving) {
        S.editing = false;
        for (const name of ['comfy_url', 'ollama_url']) delete $('input[name=' + name + ']').dataset.dirty;
      }
    }
  }

  // The extra video memory that each lent Ollama model needs for the chosen context.
  function drawKV(snap) {
    const cfg = snap.config || {};
    const ctx = intOr(field('text_ctx_max').value, cfg.text_ctx_max || 16384);
    const lent = new Set(cfg.ollama_models || []);
    const models = ((snap.report && snap.report.ollama && snap.report.ollama.models) || [])
      .filter((m) => lent.has(m.name) && m.kv_per_token > 0);
    section('kv', $('#kv'), [S.lang, ctx, models.map((m) => [m.name, m.kv_per_token])], () => {
      if (!models.length) return [tx('li', 'ui.text.vram_none', null, { class: 'help' })];
      return models.map((m) => {
        const gib = (m.kv_per_token * ctx) / 1073741824;
        const text = fmt('n', { maximumFractionDigits: 1 }).format(gib) + NBSP + (S.lang === 'en' ? 'GB' : 'Go');
        return tx('li', 'ui.text.vram', { model: m.name, size: text });
      });
    });
  }

  function drawSettings(snap, first) {
    const inForm = form().contains(document.activeElement);
    if (first || (!S.editing && !inForm)) fillForm(snap);
    drawKV(snap);
    // The policy's labels and help follow the allow list.
    const entries = allowState(snap) === 'list' ? (snap.allow.entries || []) : [];
    const pub = $('#policy-public');
    if (entries.length) setText(pub, 'policy.allowed', { n: num(entries.length) });
    else setText(pub, 'policy.public');
    const policy = ($('input[name=job_policy]:checked') || {}).value || (snap.config && snap.config.job_policy) || 'mine_first';
    const listHelp = entries.length && (policy === 'public' || policy === 'mine_first');
    setText($('#policy-help'), 'policy.' + policy + (listHelp ? '.help_list' : '.help'));
  }

  function drawFooter(snap) {
    $('#version').textContent = 'v' + (snap.version || '');
    setText($('#config-file'), 'ui.config_file', { path: snap.config_file || '' });
  }

  function drawHints(snap) {
    const report = snap.report || {};
    const cfg = snap.config || {};
    const caps = report.capabilities || [];
    const res = [];
    if (report.gpus && report.gpus.length) res.push(stripMaker(report.gpus[0].name));
    res.push('ComfyUI ' + (report.comfyui && report.comfyui.ok ? '✓' : '✗'));
    res.push('Ollama ' + (report.ollama && report.ollama.ok ? '✓' : '✗'));
    $('#res-hint').textContent = res.join(' · ');

    const lent = caps.filter((c) => c.available && cfg.exposed && cfg.exposed[c.id]).length;
    $('#lend-hint').replaceChildren(piece('ui.hint.lend', { n: num(lent), total: num(caps.length) }));

    const set = [];
    if (snap.autostart) set.push(piece(autostartKey('ui.hint.autostart')));
    const slots = (cfg.schedule || []).length;
    set.push(slots ? piece('ui.hint.slots', { n: num(slots) }) : piece('ui.hint.always'));
    set.push(piece('policy.' + (cfg.job_policy || 'mine_first')));
    set.push(piece('ui.hint.jobs', { n: num(cfg.max_jobs || 1) }));
    $('#set-hint').replaceChildren(...joined(set));

    const st = allowState(snap);
    const n = st === 'list' ? (snap.allow.entries || []).length : 0;
    $('#acc-hint').replaceChildren(n ? piece('ui.hint.acc', { n: num(n) }) : piece('ui.hint.acc_all'));

    const jobs = snap.jobs || [];
    const running = jobs.filter((j) => j.status === 'running').length;
    $('#hist-hint').replaceChildren(running
      ? piece('ui.hint.hist_running', { n: num(running) })
      : piece('ui.hint.hist', { n: num(jobs.length) }));
  }

  // ---- user actions ----
  function onClick(ev) {
    const fold = ev.target.closest('[data-fold]');
    if (fold) {
      const name = fold.dataset.fold;
      const sec = document.getElementById(name);
      const open = sec.classList.contains('folded');
      sec.classList.toggle('folded', !open);
      fold.setAttribute('aria-expanded', String(open));
      store.set('fold.' + name, open ? '1' : '0');
      return;
    }
    if (ev.target.closest('#theme')) {
      store.set('theme', effectiveTheme() === 'dark' ? 'light' : 'dark');
      applyTheme();
      return;
    }
    const confirm = ev.target.closest('[data-confirm]');
    if (confirm) {
      const what = confirm.dataset.confirm;
      if (what === 'unlink') S.confirm.unlink = true;
      else if (what === 'unlink-cancel') S.confirm.unlink = false;
      else if (what === 'clear') S.confirm.clear = true;
      else if (what === 'clear-cancel') S.confirm.clear = false;
      else if (what === 'remove') S.confirm.remove = Number(confirm.dataset.arg);
      else if (what === 'remove-cancel') S.confirm.remove = null;
      if (S.snap) draw(S.snap);
      return;
    }
    if (ev.target.closest('#slot-add')) {
      const rows = readSlotsRaw();
      rows.push({ days: [1, 2, 3, 4, 5], start: '18:00', end: '24:00' });
      drawSlots(rows);
      scheduleSave(SAVE_DELAY);
      return;
    }
    const rm = ev.target.closest('[data-slot-remove]');
    if (rm) {
      rm.closest('.slot').remove();
      $('#slots-none').hidden = $$('#slots .slot').length > 0;
      scheduleSave(SAVE_DELAY);
      return;
    }
    const b = ev.target.closest('button[data-op]');
    if (!b || b.closest('#acc-form')) return;
    const op = b.dataset.op;
    const arg = b.dataset.arg;
    switch (op) {
      case 'SetPaused': quiet(act('SetPaused', arg === 'true')); break;
      case 'Snooze': quiet(act('Snooze', 'for', arg)); break;
      case 'SnoozeUntil': quiet(act('Snooze', 'until', $('#snooze-at').value || '08:00')); break;
      case 'StartLink':
        S.linkBusy = true;
        draw(S.snap);
        act('StartLink').catch(() => {}).finally(() => { S.linkBusy = false; if (S.snap) draw(S.snap); });
        break;
      case 'Unlink':
        S.confirm.unlink = false;
        quiet(act('Unlink'));
        break;
      case 'ClearHistory':
        S.confirm.clear = false;
        quiet(act('ClearHistory'));
        break;
      case 'AllowRemove':
        S.confirm.remove = null;
        quiet(act('AllowRemove', Number(arg)));
        break;
      case 'InstallUpdate':
        S.updBusy = true;
        draw(S.snap);
        act('InstallUpdate').catch(() => {}).finally(() => { S.updBusy = false; if (S.snap) draw(S.snap); });
        break;
      case 'Diagnostics':
        act('Diagnostics').then(saveReport).catch(() => {});
        break;
      case 'OpenLinkPage': case 'OpenMissingHelp': case 'OpenOptionHelp':
        quiet(act(op, arg || ''));
        break;
      default:
        quiet(act(op));
    }
  }

  // The diagnostics report, saved by the browser as a text file.
  function saveReport(text) {
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'brisvane-diagnostic.txt';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // The slots as they stand in the form, days kept even when none is ticked.
  function readSlotsRaw() {
    return $$('#slots .slot').map((row) => ({
      days: DAYS.filter((d) => $('input[data-day="' + d + '"]', row).checked),
      start: $('input[name=start]', row).value,
      end: $('input[name=end]', row).value === '00:00' ? '24:00' : $('input[name=end]', row).value,
    }));
  }

  // The form's fields saved as they are typed in, after a pause.
  const typed = (el) => el.type === 'number' || el.type === 'time' || el.type === 'text' || el.tagName === 'TEXTAREA';

  function onChange(ev) {
    const el = ev.target;
    if (el.matches('input[data-cap]')) { quiet(act('SetExposed', el.dataset.cap, el.checked)); return; }
    if (el.matches('input[data-model]')) { quiet(act('SetModel', el.dataset.kind, el.dataset.model, el.checked)); return; }
    if (el.matches('input[data-vis]')) {
      const v = {};
      for (const box of $$('input[data-vis]')) v[box.dataset.vis] = box.checked;
      quiet(act('SetVisibility', v));
      return;
    }
    if (el.matches('input[data-op=SetDuzerIzeShared]')) { quiet(act('SetDuzerIzeShared', !el.checked)); return; }
    if (el.matches('select[name=lang]')) { quiet(act('SetLang', el.value)); return; }
    if (el.matches('input[name=comfy_url], input[name=ollama_url]')) { scheduleSave(0); return; }
    if (form().contains(el)) {
      if (el.id === 'temp-on' || el.id === 'away-on') drawSwitches(S.snap);
      if (el.name === 'text_ctx_max' && S.snap) drawKV(S.snap);
      if (el.name === 'job_policy' && S.snap) drawSettings(S.snap, false);
      // Typed fields were already saved on their own delay; a change of a box or choice
      // saves shortly.
      if (typed(el)) return;
      scheduleSave(SAVE_DELAY);
    }
  }

  function onInput(ev) {
    const el = ev.target;
    if (el.matches('input[name=comfy_url], input[name=ollama_url]')) {
      el.dataset.dirty = '1';
      return;
    }
    if (form().contains(el) && typed(el)) scheduleSave(TYPE_DELAY);
  }

  function onKeyDown(ev) {
    if (ev.key !== 'Enter') return;
    const el = ev.target;
    if (el.matches('input[name=comfy_url], input[name=ollama_url]') || (form().contains(el) && el.tagName === 'INPUT')) {
      ev.preventDefault();
      scheduleSave(0);
    }
  }

  async function onAllowSubmit(ev) {
    ev.preventDefault();
    const input = $('input[name=allow_entry]');
    const err = $('#acc-err');
    const ok = $('#acc-ok');
    const text = input.value.trim();
    const showErr = (key) => { setText(err, key); err.hidden = false; };
    err.hidden = true;
    ok.hidden = true;
    if (!text) { showErr('acc.err.empty'); return; }
    const button = $('#acc-form button[type=submit]');
    button.disabled = true;
    try {
      const code = await act('AllowAdd', text);
      if (code) {
        showErr('acc.err.' + code);
      } else {
        input.value = '';
        // Said under the field, where the owner is looking, as the errors are.
        setText(ok, 'acc.added');
        ok.hidden = false;
      }
    } catch { /* shown */ } finally {
      button.disabled = false;
    }
  }

  function warmUp() {
    const saved = S.lang;
    for (const lang of ['fr-CA', 'en']) {
      S.lang = lang;
      num(1);
      sizeMiB(1536);
      fmt('n', { maximumFractionDigits: 1 }).format(1.5);
      when(new Date().toISOString());
      when(new Date(Date.now() - 3 * 86400000).toISOString());
    }
    S.lang = saved;
  }

  // ---- start ----
  async function start() {
    S.token = takeToken();
    applyFolds();
    applyTheme();
    document.addEventListener('click', onClick);
    document.addEventListener('change', onChange);
    document.addEventListener('input', onInput);
    document.addEventListener('keydown', onKeyDown);
    $('#settings').addEventListener('submit', (ev) => { ev.preventDefault(); scheduleSave(0); });
    $('#acc-form').addEventListener('submit', onAllowSubmit);
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', applyTheme);

    for (;;) {
      try {
        const first = call('Snapshot');
        // The engine loads its date and number data on first use (tens of milliseconds):
        // while the first snapshot is on its way rather than while drawing it.
        warmUp();
        draw(await first);
        break;
      } catch (e) {
        showError(e.message);
        if (S.ended) return;
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    listen();
  }

  // The snapshots as they come. The browser reconnects by itself after a network error; a
  // refusal closes the stream for good: a call then tells a changed secret (which ends the
  // page) from a passing failure (after which the stream is opened again).
  function listen() {
    if (S.ended) return;
    const es = new EventSource('/api/events?token=' + encodeURIComponent(S.token));
    es.addEventListener('snapshot', (ev) => {
      let snap;
      try { snap = JSON.parse(ev.data); } catch { return; }
      draw(snap);
    });
    es.addEventListener('error', () => {
      if (es.readyState !== EventSource.CLOSED || S.events !== es) return;
      call('Snapshot').then((snap) => { if (snap) draw(snap); }, () => {}).finally(() => {
        if (!S.ended) setTimeout(listen, 1000);
      });
    });
    S.events = es;
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
