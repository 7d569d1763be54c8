// The console page: tabs, the status bar clock, the live log pane and the
// real-time list. Every request goes to the server that served the page;
// the session cookie goes with it.
'use strict';

const $ = (id) => document.getElementById(id);
const state = { clockOffset: 0, rows: [] };

function pad(n, w = 2) { return String(n).padStart(w, '0'); }

// The server's wall-clock time (sent as milliseconds of a UTC clock).
function serverNow() { return new Date(Date.now() + state.clockOffset); }
function formatTime(d) {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
         `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

async function api(path, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  };
  const res = await fetch(path, init);
  if (res.status === 401) { location.reload(); throw new Error('session ended'); }
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

// Tabs -----------------------------------------------------------------
function selectTab(id) {
  for (const t of document.querySelectorAll('nav .tab')) t.classList.toggle('active', t.dataset.tab === id);
  for (const s of document.querySelectorAll('.sheet')) s.classList.toggle('active', s.id === id);
}
for (const t of document.querySelectorAll('nav .tab')) t.addEventListener('click', () => selectTab(t.dataset.tab));

document.addEventListener('keydown', (e) => {
  // Ctrl+F1 offers the attendance import; Ctrl+F2 the flash test tab.
  if (e.ctrlKey && e.key === 'F1') { e.preventDefault(); $('ActExport').hidden = false; }
  if (e.ctrlKey && e.key === 'F2') { e.preventDefault(); document.querySelector('[data-tab="TabSheet5"]').hidden = false; }
});

// Status bar clock -----------------------------------------------------
function tick() {
  const now = formatTime(serverNow());
  $('SB1').textContent = '当前时间:' + now;
  $('Label27').textContent = now;
}

// Log pane -------------------------------------------------------------
let lastLine = 0;
function appendLines(lines) {
  const memo = $('Memo1');
  const atEnd = memo.scrollTop + memo.clientHeight >= memo.scrollHeight - 4;
  for (const l of lines) {
    const div = document.createElement('div');
    div.className = l.level;
    div.title = l.time;
    div.textContent = l.text;
    memo.appendChild(div);
  }
  while (memo.childNodes.length > 5000) memo.removeChild(memo.firstChild);
  if (atEnd) memo.scrollTop = memo.scrollHeight;
}
async function followLog() {
  for (;;) {
    try {
      const r = await api(`/api/log?after=${lastLine}&wait=1`);
      appendLines(r.lines);
      lastLine = r.last;
    } catch (e) {
      await new Promise((ok) => setTimeout(ok, 2000));
    }
  }
}

// Real-time list -------------------------------------------------------
function showRealtime(rt) {
  const body = $('ListView1').querySelector('tbody');
  body.textContent = '';
  rt.rows.forEach((r, i) => {
    const tr = document.createElement('tr');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = r.ticked;
    box.dataset.row = i;
    box.addEventListener('change', saveTicks);
    const td = document.createElement('td');
    td.appendChild(box);
    tr.appendChild(td);
    for (const c of [...r.cells, r.state || '', r.records === undefined ? '' : String(r.records)]) {
      const cell = document.createElement('td');
      cell.textContent = c;
      tr.appendChild(cell);
    }
    body.appendChild(tr);
  });
  showRealtimeState(rt);
}
function showRealtimeState(rt) {
  $('ActStartReal').disabled = rt.started;
  $('ActStopReal').disabled = !rt.started;
  $('Label26').textContent = rt.startTime || '';
}
async function saveTicks() {
  const ticked = [...$('ListView1').querySelectorAll('tbody input:checked')].map((b) => Number(b.dataset.row));
  await api('/api/realtime/ticks', { ticked });
}
$('ActStartReal').addEventListener('click', async () => showRealtimeState(await api('/api/realtime/start', {})));
$('ActStopReal').addEventListener('click', async () => showRealtimeState(await api('/api/realtime/stop', {})));

// Start ----------------------------------------------------------------
async function start() {
  const s = await api('/api/state');
  state.clockOffset = s.serverTime - Date.now();
  document.title = s.caption;
  $('caption').textContent = s.caption;
  showRealtime(s.realtime);
  selectTab('TabSheet3');
  tick();
  setInterval(tick, 1000);
  followLog();
}
start();
