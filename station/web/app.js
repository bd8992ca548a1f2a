// The operator page: the queue's summary, units, held jobs and jobs kept live from the
// station's event stream (no polling; the lists are loaded once per connection and when
// the filter changes), a submit form with a one-bit preview of the picture exactly as
// the station will print it, and the job actions the station says fit each job.
'use strict';

// The job's steps, the actions with their routes and buttons, and the picture size, as
// the station names them: loaded once, before the lists.
let terms = null;
const SUMMARY_DELAY_MS = 500;  // job events in a burst ask for the summary once

const RETRY_MS = 3000;  // a refused event stream is tried again after this long

// A station listening beyond loopback asks for a bearer token. The page asks for it
// once when the station refuses a call and keeps it for this tab; #token=... in the
// address gives it at once and is then taken out of the address bar. Calls send it in
// the Authorization header; the event stream and pictures, which cannot send headers,
// carry it as access_token.
let token = sessionStorage.getItem('token') || '';
{
  const m = location.hash.match(/token=([^&]+)/);
  if (m) {
    token = decodeURIComponent(m[1]);
    sessionStorage.setItem('token', token);
    history.replaceState(null, '', location.pathname + location.search);
  }
}

class Unauthorized extends Error {}

// On a fleet the jobs live in a shared database. While it is away the station answers
// job calls with 503 and the reason: the banner says so, and the page tries again by
// itself until the lists load.
let awayTimer = null;

function showAway(why) {
  const banner = document.getElementById('away');
  banner.textContent = `Database away: ${why}. This page reloads by itself once it is back.`;
  banner.hidden = false;
  if (!awayTimer) awayTimer = setTimeout(() => { awayTimer = null; loadWithEventsWaiting(reload); }, RETRY_MS);
}

function clearAway() { document.getElementById('away').hidden = true; }

function withToken(path) {
  return token ? `${path}${path.includes('?') ? '&' : '?'}access_token=${encodeURIComponent(token)}` : path;
}

function askToken(why) {
  const form = document.getElementById('auth');
  const link = document.getElementById('link');
  link.textContent = 'token needed'; link.className = 'badge off';
  document.getElementById('auth-why').textContent = why;
  form.hidden = false;
  form.token.focus();
}

document.getElementById('auth').addEventListener('submit', ev => {
  ev.preventDefault();
  const form = ev.target;
  token = form.token.value.trim();
  form.token.value = '';
  sessionStorage.setItem('token', token);
  form.hidden = true;
  connect();
});

async function api(method, path, body) {
  const headers = token ? { Authorization: 'Bearer ' + token } : {};
  const res = await fetch(path, { method, headers, body });
  const data = res.headers.get('Content-Type')?.startsWith('application/json') ? await res.json() : null;
  if (res.status === 401) {
    askToken(token ? 'the station refused this token' : '');
    throw new Unauthorized(data?.error?.message || res.statusText);
  }
  if (res.status === 503) showAway(data?.error?.message || res.statusText);
  if (!res.ok) throw new Error(data?.error?.message || res.statusText);
  if (path.startsWith('/api/jobs') || path === '/api/summary') clearAway();
  return data;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v; else if (k.startsWith('on')) e.addEventListener(k.slice(2), v); else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// ---- units: this station's by name; on a fleet the other stations' too, by station/unit
const units = new Map();

function unitKey(u) { return u.remote ? u.fleet_name : u.name; }

// A choice of target or filter, once: a unit as station/unit on a fleet, and on the
// submit form each station of the fleet (any of its units).
function addOption(form, value) {
  const select = document.getElementById(form).unit;
  if (![...select.options].some(o => o.value === value)) select.append(el('option', { value }, value));
}

function renderUnit(u) {
  const key = unitKey(u);
  const shown = u.fleet_name || u.name;
  units.set(key, u);
  let box = document.querySelector(`.unit[data-name="${CSS.escape(key)}"]`);
  if (!box) {
    box = el('div', { class: 'unit' + (u.remote ? ' remote' : ''), 'data-name': key });
    document.getElementById('units').append(box);
    if (u.station) addOption('submit', u.station);
    for (const form of ['submit', 'filter']) addOption(form, shown);
  }
  const badges = el('div', {},
    u.gone ? el('span', { class: 'badge off' }, 'station gone') : '',
    u.draining ? el('span', { class: 'badge warn' }, 'draining') : '',
    el('span', { class: 'badge ' + (u.alive ? 'ok' : 'off') }, u.alive ? 'alive' : 'lost'),
    el('span', { class: 'badge hopper ' + (u.empty ? 'warn' : 'ok') }, u.empty ? 'hopper empty' : 'hopper ok'),
    el('span', { class: 'badge' }, u.card_inside ? 'card inside' : 'no card'),
    u.resetting ? el('span', { class: 'badge warn' }, 'resetting') : '');
  const step = u.job ? `job #${u.job.id}: ${u.job.step}` : 'idle';
  const pct = u.job ? overall(u.job.step, u.job.percent) : 0;
  const bar = el('div', { class: 'bar', title: step }, el('div', { style: `width:${pct}%` }));
  const reset = el('button', { class: 'reset', onclick: () => act('POST', `/api/units/${encodeURIComponent(u.name)}/reset`) },
                   `Reset ${u.name}`);
  if (u.job || u.resetting) reset.disabled = true;
  // Another station's unit is reset from that station's own page.
  box.replaceChildren(el('h3', {}, shown), badges, el('div', { class: 'step' }, step), bar,
                      el('div', { class: 'why' }, u.why || ''), u.remote ? '' : reset);
}

function overall(step, percent) {
  const steps = terms?.steps || [];
  if (!steps.length) return 0;
  const i = Math.max(0, steps.indexOf(step));
  return Math.round(((i + percent / 100) / steps.length) * 100);
}

function onProgress(p) {
  const u = units.get(p.unit);
  if (!u) return;
  u.job = { id: p.job, step: p.step, percent: p.percent };
  renderUnit(u);
  const row = document.querySelector(`#jobs tr[data-id="${p.job}"] td.step`);
  if (row) row.textContent = `${p.step} ${p.percent}%`;
}

// ---- jobs
// Where a job runs or waits: on a fleet its station's unit, as the units are named.
function jobPlace(j) { return j.station && j.unit ? `${j.station}/${j.unit}` : j.unit || j.target; }

function lastStep(j) { return j.steps.length ? j.steps[j.steps.length - 1].step : ''; }

// The buttons of the actions that fit job j; the job says which.
function actionButtons(j) {
  return (j.actions || []).filter(a => terms?.actions[a]).map(a => {
    const t = terms.actions[a];
    return el('button', { 'data-action': a, onclick: () => act(t.method, t.path.replace('{id}', j.id)) }, t.label);
  });
}

// Puts the row of job j into a table body, newest first; a new row is made when none is there.
function upsertRow(body, j, cells) {
  let row = body.querySelector(`tr[data-id="${j.id}"]`);
  const fresh = !row;
  if (fresh) row = el('tr', { 'data-id': j.id });
  row.className = j.state;
  row.replaceChildren(...cells);
  if (fresh) {
    const newer = [...body.children].find(r => Number(r.dataset.id) < j.id);
    body.insertBefore(row, newer || null);
  }
}

function matchesFilter(j) {
  const f = document.getElementById('filter');
  return (!f.state.value || j.state === f.state.value) &&
         (!f.unit.value || j.unit === f.unit.value || j.target === f.unit.value ||
          (j.station && `${j.station}/${j.unit}` === f.unit.value));
}

function renderJob(j) {
  renderHeld(j);
  const body = document.querySelector('#jobs tbody');
  if (!matchesFilter(j)) {
    body.querySelector(`tr[data-id="${j.id}"]`)?.remove();
    return;
  }
  const picture = j.has_picture && j.state === 'completed'
    ? el('img', { src: withToken(`/api/jobs/${j.id}/picture`), alt: `picture printed on job ${j.id}` }) : '';
  // The serial in hex as vornctl shows it; the decimal number on hover, for older tools.
  const card = j.card
    ? el('span', { title: `serial ${j.card.serial} in decimal; came in ${j.card.class_before}` },
         `${j.card.serial_hex} (${j.card.class})`) : '';
  upsertRow(body, j, [el('td', {}, String(j.id)), el('td', { class: 'state' }, j.state), el('td', {}, jobPlace(j)),
                      el('td', { class: 'step' }, lastStep(j)), el('td', { class: 'reason' }, j.reason),
                      el('td', {}, card), el('td', {}, picture), el('td', { class: 'actions' }, ...actionButtons(j))]);
}

// Held jobs stand apart: each says what it waits for, with the actions that fit it.
function renderHeld(j) {
  const body = document.querySelector('#held tbody');
  if (j.state !== 'held') body.querySelector(`tr[data-id="${j.id}"]`)?.remove();
  else upsertRow(body, j, [el('td', {}, String(j.id)), el('td', {}, jobPlace(j)), el('td', { class: 'reason' }, j.reason),
                           el('td', { class: 'waits' }, j.hold?.waits_for || ''), el('td', { class: 'actions' }, ...actionButtons(j))]);
  showHeldOrNone();
}

function showHeldOrNone() {
  const none = document.querySelector('#held tbody').children.length === 0;
  document.getElementById('held').hidden = none;
  document.getElementById('held-none').hidden = !none;
}

function removeJob(id) {
  for (const table of ['jobs', 'held']) document.querySelector(`#${table} tr[data-id="${id}"]`)?.remove();
  showHeldOrNone();
}

function onStep(s) {
  const cell = document.querySelector(`#jobs tr[data-id="${s.job}"] td.step`);
  if (cell) cell.textContent = s.step;
}

// ---- summary: counted by the station, asked for again after job changes
let summaryTimer = null;

async function loadSummary() {
  summaryTimer = null;
  const s = await api('GET', '/api/summary');
  for (const cell of document.querySelectorAll('#summary [data-count]')) cell.textContent = String(s[cell.dataset.count]);
}

function summaryLater() {
  if (!summaryTimer) summaryTimer = setTimeout(() => loadSummary().catch(() => {}), SUMMARY_DELAY_MS);
}

async function act(method, path) {
  try { await api(method, path); } catch (e) { if (!(e instanceof Unauthorized)) alert(e.message); }
}

// ---- live
function jobsQuery() {
  const f = document.getElementById('filter');
  const q = new URLSearchParams({ limit: '100' });
  if (f.state.value) q.set('state', f.state.value);
  if (f.unit.value) q.set('unit', f.unit.value);
  return `/api/jobs?${q}`;
}

async function reloadJobs() {
  const [held, j] = await Promise.all([api('GET', '/api/jobs?state=held&limit=1000'), api('GET', jobsQuery())]);
  for (const table of ['jobs', 'held']) document.querySelector(`#${table} tbody`).replaceChildren();
  held.jobs.reverse().forEach(renderHeld);
  showHeldOrNone();
  j.jobs.reverse().forEach(renderJob);
}

async function loadTerms() {
  if (terms) return;
  terms = await api('GET', '/api/terms');
  const canvas = document.getElementById('preview');
  canvas.width = terms.picture.width;
  canvas.height = terms.picture.height;
  await drawPreview();
}

async function reload() {
  await loadTerms();
  const u = await api('GET', '/api/units');
  u.units.forEach(renderUnit);
  await Promise.all([reloadJobs(), loadSummary()]);
}

let stream = null;
// Events that come while the lists load wait for them: applied in order on top of the
// loaded lists, they leave each job and unit as it is now, never an older state.
let waiting = null;

function loadWithEventsWaiting(load) {
  waiting = waiting || [];
  return load().catch(() => {}).finally(() => { const later = waiting || []; waiting = null; later.forEach(apply => apply()); });
}

function connect() {
  const link = document.getElementById('link');
  stream?.close();
  const es = stream = new EventSource(withToken('/api/events'));
  es.onopen = () => {
    link.textContent = 'live'; link.className = 'badge ok';
    loadWithEventsWaiting(reload);
  };
  es.onerror = () => {
    link.textContent = 'reconnecting'; link.className = 'badge off';
    // The browser retries a dropped stream by itself but gives up on a refused one: a
    // call of the API says whether the token is the reason (and asks for it).
    if (es.readyState !== EventSource.CLOSED) return;
    api('GET', '/api/units').then(() => setTimeout(connect, RETRY_MS),
                                  e => { if (!(e instanceof Unauthorized)) setTimeout(connect, RETRY_MS); });
  };
  const on = (name, handle) => es.addEventListener(name, e => {
    const apply = () => handle(JSON.parse(e.data));
    if (waiting) waiting.push(apply); else apply();
  });
  on('unit', renderUnit);
  on('store', s => { if (s.reachable) { clearAway(); loadWithEventsWaiting(reload); } else showAway(s.why); });
  on('job', j => { renderJob(j); summaryLater(); });
  on('job-deleted', d => { removeJob(d.id); summaryLater(); });
  on('progress', onProgress);
  on('step', onStep);
}

// ---- picture: scaled onto the card, then one bit per pixel as the station prints it
let bitmap = null;  // PBM bytes of the preview, sent with the job

async function drawPreview() {
  if (!terms) return;
  const { width: cardW, height: cardH } = terms.picture;
  const form = document.getElementById('submit');
  const file = form.picture.files[0];
  const canvas = document.getElementById('preview');
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, cardW, cardH);
  bitmap = null;
  if (!file) return;
  const img = await createImageBitmap(file);
  const scale = Math.min(cardW / img.width, cardH / img.height);
  const w = img.width * scale, h = img.height * scale;
  ctx.drawImage(img, (cardW - w) / 2, (cardH - h) / 2, w, h);
  const px = ctx.getImageData(0, 0, cardW, cardH);
  const threshold = Number(form.threshold.value);
  const rowBytes = cardW / 8;
  const bits = new Uint8Array(rowBytes * cardH);
  for (let i = 0; i < cardW * cardH; i++) {
    const d = px.data;
    const gray = (d[i * 4] * 299 + d[i * 4 + 1] * 587 + d[i * 4 + 2] * 114) / 1000;
    const ink = gray < threshold;
    if (ink) bits[Math.floor(i / cardW) * rowBytes + ((i % cardW) >> 3)] |= 0x80 >> (i % 8);
    const v = ink ? 0 : 255;
    d[i * 4] = d[i * 4 + 1] = d[i * 4 + 2] = v;
    d[i * 4 + 3] = 255;
  }
  ctx.putImageData(px, 0, 0);
  const head = new TextEncoder().encode(`P4\n${cardW} ${cardH}\n`);
  bitmap = new Uint8Array(head.length + bits.length);
  bitmap.set(head);
  bitmap.set(bits, head.length);
}

async function submitJob(ev) {
  ev.preventDefault();
  const form = ev.target;
  const out = document.getElementById('submit-result');
  const data = new FormData();
  for (const name of ['key', 'unit', 'tag', 'gen', 'record']) if (form[name].value) data.append(name, form[name].value);
  if (form.dump.files[0]) {
    data.delete('tag'); data.delete('gen'); data.delete('record');
    data.append('dump', form.dump.files[0]);
  }
  if (bitmap) data.append('picture', new Blob([bitmap], { type: 'image/x-portable-bitmap' }), 'picture.pbm');
  try {
    const job = await api('POST', '/api/jobs', data);
    out.textContent = `job #${job.id} ${job.state}`;
    // The stream may have brought this job already, in a later state than this answer.
    if (!document.querySelector(`#jobs tr[data-id="${job.id}"]`)) renderJob(job);
  } catch (e) {
    out.textContent = e.message;
  }
}

document.getElementById('submit').addEventListener('submit', submitJob);
document.getElementById('filter').addEventListener('change', () => loadWithEventsWaiting(reloadJobs));
document.getElementById('filter').addEventListener('submit', ev => ev.preventDefault());
document.querySelector('input[name=picture]').addEventListener('change', drawPreview);
document.querySelector('input[name=threshold]').addEventListener('input', drawPreview);
connect();
