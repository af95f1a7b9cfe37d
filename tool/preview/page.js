'use strict';
// The preview page: each change asks the server for the picture again, one
// request at a time (the latest settings win), and draws it at one device
// pixel per pixel.
(function () {
  const $ = (id) => document.getElementById(id);
  const state = {
    session: null,
    current: 0,
    looks: [],      // each photo's settings
    split: 0.5,     // the share of the width that shows "before"
    wanted: false,  // a render is due
    busy: false,    // a render is in flight
    changedAt: 0,   // when the settings last changed (ms, performance.now)
    view: null,     // the last render's header
    beforeKey: '',
  };
  // What the tests and the curious read: the last render and how long it took.
  window.kelto = { renders: 0, lastMs: 0, last: null, errors: 0 };

  function lookOf(preset) {
    return { preset: preset.name, kernel: preset.kernel, strength: preset.strength,
             colour: preset.colour, blocks: preset.blocks };
  }
  function presetNamed(name) { return state.session.presets.find((p) => p.name === name); }
  function look() { return state.looks[state.current]; }

  function query(extra) {
    const q = new URLSearchParams({ photo: String(state.current) });
    for (const [k, v] of Object.entries(extra)) q.set(k, String(v));
    return q;
  }
  function lookQuery(extra) {
    const l = look();
    return query(Object.assign({ preset: l.preset, kernel: l.kernel, strength: l.strength,
                                 colour: l.colour, blocks: l.blocks }, extra));
  }

  async function failure(response) {
    const text = await response.text();
    try { return JSON.parse(text).error || text; } catch (e) { return text; }
  }

  // A picture from the server: a 4-byte header length, a JSON header, RGBA.
  async function picture(url) {
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok) throw new Error(await failure(response));
    const buffer = await response.arrayBuffer();
    const size = new DataView(buffer).getUint32(0, true);
    const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, size)));
    return { meta, pixels: new Uint8ClampedArray(buffer, 4 + size) };
  }

  function draw(canvas, meta, pixels) {
    if (canvas.width !== meta.width) canvas.width = meta.width;
    if (canvas.height !== meta.height) canvas.height = meta.height;
    const ratio = window.devicePixelRatio || 1;
    canvas.style.width = meta.width / ratio + 'px';
    canvas.style.height = meta.height / ratio + 'px';
    canvas.getContext('2d').putImageData(new ImageData(pixels, meta.width, meta.height), 0, 0);
  }

  function status(text, isError) {
    $('status').textContent = text;
    $('status').classList.toggle('error', !!isError);
  }

  function box() {
    const ratio = window.devicePixelRatio || 1;
    const stage = $('stage');
    return { width: Math.max(1, Math.floor((stage.clientWidth - 24) * ratio)),
             height: Math.max(1, Math.floor((stage.clientHeight - 24) * ratio)) };
  }

  function placeSplit() {
    const w = $('after').clientWidth;
    $('split').style.left = state.split * w + 'px';
    $('after').style.clipPath = 'inset(0 0 0 ' + state.split * 100 + '%)';
    $('loupe-after').style.clipPath = 'inset(0 0 0 ' + state.split * 100 + '%)';
    $('split').setAttribute('aria-valuenow', String(Math.round(state.split * 100)));
  }

  function percent(v) { return v.toFixed(v < 10 ? 1 : 0) + '%'; }
  function showFigures(f) {
    $('f-detail').textContent = f.detail.toFixed(2) + '\u00d7';
    $('f-clip-b').textContent = percent(f.clippedBefore);
    $('f-clip-a').textContent = percent(f.clippedAfter);
    $('f-shadow-b').textContent = percent(f.shadowsBefore);
    $('f-shadow-a').textContent = percent(f.shadowsAfter);
    $('f-mean-b').textContent = f.meanBefore.toFixed(0);
    $('f-mean-a').textContent = f.meanAfter.toFixed(0);
  }

  function render() {
    state.wanted = true;
    state.changedAt = performance.now();
    pump();
  }

  async function pump() {
    if (state.busy || !state.wanted) return;
    state.wanted = false;
    state.busy = true;
    const since = state.changedAt;
    const busyTimer = setTimeout(() => { $('busy').hidden = false; }, 150);
    try {
      const b = box();
      const beforeKey = state.current + ':' + b.width + 'x' + b.height;
      if (beforeKey !== state.beforeKey) {
        const before = await picture('/api/render?' + query({ view: 'before', width: b.width, height: b.height }));
        draw($('before'), before.meta, before.pixels);
        state.beforeKey = beforeKey;
      }
      const url = '/api/render?' + lookQuery({ width: b.width, height: b.height });
      if (url === state.shownUrl) return; // already on screen
      const after = await picture(url);
      state.shownUrl = url;
      draw($('after'), after.meta, after.pixels);
      placeSplit();
      state.view = after.meta;
      showFigures(after.meta.figures);
      $('command').textContent = after.meta.command;
      const ms = performance.now() - since;
      window.kelto.renders += 1;
      window.kelto.lastMs = ms;
      window.kelto.last = after.meta;
      status('Shown ' + Math.round(ms) + ' ms after the change (server ' +
             Math.round(after.meta.times.total) + ' ms) at ' + after.meta.width + ' \u00d7 ' +
             after.meta.height + ' of ' + photo().width + ' \u00d7 ' + photo().height + '.');
    } catch (e) {
      window.kelto.errors += 1;
      status(e.message, true);
    } finally {
      clearTimeout(busyTimer);
      $('busy').hidden = true;
      state.busy = false;
      pump();
    }
  }

  function photo() { return state.session.photos[state.current]; }

  function showSettings() {
    const l = look();
    for (const button of $('presets').children) button.classList.toggle('on', button.dataset.name === l.preset);
    for (const button of $('kernels').children) button.classList.toggle('on', button.dataset.name === l.kernel);
    for (const name of ['strength', 'colour', 'blocks']) {
      $(name).value = String(l[name]);
      $(name + '-value').textContent = name === 'blocks' ? String(l[name]) : Number(l[name]).toFixed(2);
    }
    const preset = presetNamed(l.preset);
    $('preset-description').textContent = preset ? preset.description : '';
  }

  function choosePhoto(index) {
    state.current = index;
    $('photo-name').textContent = photo().path + '  \u2192  ' + photo().output;
    for (const button of $('strip').children) button.classList.toggle('on', Number(button.dataset.index) === index);
    showSettings();
    render();
  }

  async function saveOne(index, replace) {
    const keep = state.current;
    state.current = index;
    const q = lookQuery({ replace: replace ? 1 : 0 });
    state.current = keep;
    const response = await fetch('/api/save?' + q, { method: 'POST', credentials: 'same-origin' });
    const text = await response.text();
    let body;
    try { body = JSON.parse(text); } catch (e) { body = { error: text }; }
    return { status: response.status, body };
  }

  async function save(indices) {
    status('Saving\u2026');
    const done = [], exist = [], failed = [];
    for (const i of indices) {
      const r = await saveOne(i, false);
      if (r.status === 200) done.push(r.body.output);
      else if (r.status === 409) exist.push(i);
      else failed.push(r.body.error);
    }
    if (exist.length > 0) {
      const names = exist.map((i) => state.session.photos[i].output).join('\n');
      if (window.confirm((exist.length === 1 ? 'This file exists already:\n' : 'These files exist already:\n') +
                         names + '\n\nReplace ' + (exist.length === 1 ? 'it' : 'them') + '?')) {
        for (const i of exist) {
          const r = await saveOne(i, true);
          if (r.status === 200) done.push(r.body.output); else failed.push(r.body.error);
        }
      } else {
        failed.push('kept ' + exist.length + ' existing file' + (exist.length === 1 ? '' : 's') + ', not replaced');
      }
    }
    const text = (done.length ? 'Saved ' + done.join(', ') + '. ' : '') + failed.join(' ');
    status(text || 'Nothing saved.', failed.length > 0 && done.length === 0);
    window.kelto.saved = done;
  }

  function setUp(session) {
    state.session = session;
    state.looks = session.photos.map(() => lookOf(session.presets[0]));
    for (const preset of session.presets) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = preset.name;
      button.dataset.name = preset.name;
      button.title = preset.description;
      button.addEventListener('click', () => { state.looks[state.current] = lookOf(preset); showSettings(); render(); });
      $('presets').appendChild(button);
    }
    for (const kernel of session.kernels) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = kernel;
      button.dataset.name = kernel;
      button.addEventListener('click', () => { look().kernel = kernel; showSettings(); render(); });
      $('kernels').appendChild(button);
    }
    for (const name of ['strength', 'colour', 'blocks']) {
      const input = $(name);
      input.min = String(session[name][0]);
      input.max = String(session[name][1]);
      input.addEventListener('input', () => {
        look()[name] = name === 'blocks' ? parseInt(input.value, 10) : parseFloat(input.value);
        showSettings();
        render();
      });
      // The release: its value is the last input's, timed from that input
      // (and not asked for again once shown).
      input.addEventListener('change', () => { state.wanted = true; pump(); });
    }
    $('reset').addEventListener('click', () => { state.looks[state.current] = lookOf(presetNamed(look().preset)); showSettings(); render(); });
    $('apply-all').addEventListener('click', () => {
      state.looks = state.looks.map(() => Object.assign({}, look()));
      status('Every photo now has these settings.');
    });
    $('save').addEventListener('click', () => save([state.current]));
    $('save-all').addEventListener('click', () => save(session.photos.map((p) => p.index)));
    $('copy').addEventListener('click', async () => {
      try { await navigator.clipboard.writeText($('command').textContent); status('Copied.'); }
      catch (e) { status('Select the command line and copy it.'); }
    });
    $('save-all').hidden = session.photos.length < 2;
    $('apply-all').hidden = session.photos.length < 2;
    if (session.photos.length > 1) {
      for (const p of session.photos) {
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset.index = String(p.index);
        button.title = p.path;
        const canvas = document.createElement('canvas');
        const label = document.createElement('span');
        label.textContent = p.name;
        button.append(canvas, label);
        button.addEventListener('click', () => choosePhoto(p.index));
        $('strip').appendChild(button);
      }
      thumbnails();
    }
    setUpSplit();
    setUpLoupe();
    window.addEventListener('resize', () => { clearTimeout(state.resizeTimer); state.resizeTimer = setTimeout(render, 150); });
    choosePhoto(0);
  }

  async function thumbnails() {
    for (const button of $('strip').children) {
      try {
        const q = new URLSearchParams({ photo: button.dataset.index, view: 'thumb', width: 240, height: 128 });
        const t = await picture('/api/render?' + q);
        const canvas = button.querySelector('canvas');
        draw(canvas, t.meta, t.pixels);
        canvas.style.width = ''; canvas.style.height = '44px';
      } catch (e) { /* the name is shown still */ }
    }
  }

  function setUpSplit() {
    const split = $('split');
    let dragging = false;
    const move = (event) => {
      const rect = $('after').getBoundingClientRect();
      state.split = Math.min(1, Math.max(0, (event.clientX - rect.left) / rect.width));
      placeSplit();
    };
    split.addEventListener('pointerdown', (event) => { dragging = true; split.setPointerCapture(event.pointerId); event.stopPropagation(); });
    split.addEventListener('pointermove', (event) => { if (dragging) move(event); });
    split.addEventListener('pointerup', () => { dragging = false; });
    split.addEventListener('click', (event) => event.stopPropagation());
    split.addEventListener('keydown', (event) => {
      const step = event.key === 'ArrowLeft' ? -0.02 : event.key === 'ArrowRight' ? 0.02 : 0;
      if (step) { state.split = Math.min(1, Math.max(0, state.split + step)); placeSplit(); event.preventDefault(); }
    });
  }

  function setUpLoupe() {
    const loupe = $('loupe');
    const close = () => { loupe.hidden = true; };
    $('frame').addEventListener('click', async (event) => {
      if (!state.view) return;
      const rect = $('after').getBoundingClientRect();
      const p = photo();
      const ratio = window.devicePixelRatio || 1;
      const b = box();
      const w = Math.min(p.width, b.width - Math.round(48 * ratio)), h = Math.min(p.height, b.height - Math.round(64 * ratio));
      const cx = Math.round((event.clientX - rect.left) / rect.width * p.width);
      const cy = Math.round((event.clientY - rect.top) / rect.height * p.height);
      const x = Math.max(0, Math.min(p.width - w, cx - Math.floor(w / 2)));
      const y = Math.max(0, Math.min(p.height - h, cy - Math.floor(h / 2)));
      try {
        status('Showing 100% around (' + cx + ', ' + cy + ')\u2026');
        const spot = { x, y, width: Math.max(1, w), height: Math.max(1, h) };
        const [before, after] = await Promise.all([
          picture('/api/crop?' + query(Object.assign({ view: 'before' }, spot))),
          picture('/api/crop?' + lookQuery(spot)),
        ]);
        draw($('loupe-before'), before.meta, before.pixels);
        draw($('loupe-after'), after.meta, after.pixels);
        loupe.hidden = false;
        placeSplit();
        status('100% around (' + cx + ', ' + cy + ').');
      } catch (e) { status(e.message, true); }
    });
    loupe.addEventListener('click', close);
    document.addEventListener('keydown', (event) => { if (event.key === 'Escape') close(); });
  }

  async function start() {
    // The key is in the cookie now; the address bar need not show it.
    if (window.location.search) history.replaceState(null, '', '/');
    try {
      const response = await fetch('/api/session', { credentials: 'same-origin' });
      if (!response.ok) throw new Error(await failure(response));
      setUp(await response.json());
    } catch (e) { status(e.message, true); }
  }
  start();
})();
