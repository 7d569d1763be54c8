// The console page: tabs, the status bar clock, the live log pane, the
// real-time list, the technicians' tools and the translation of the page's
// texts. Every request goes to the server that served the page; the session
// cookie goes with it.
'use strict';

const $ = (id) => document.getElementById(id);
const state = { clockOffset: 0, rows: [], live: { version: 0, terminals: [] } };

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
  // Ctrl+F1 offers the attendance import; Ctrl+F2 the flash test tab and
  // the version write.
  if (e.ctrlKey && e.key === 'F1') { e.preventDefault(); $('ActExport').hidden = false; }
  if (e.ctrlKey && e.key === 'F2') {
    e.preventDefault();
    document.querySelector('[data-tab="TabSheet5"]').hidden = false;
    $('BitBtn5').hidden = false;
  }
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
      // The same request brings the real-time list when it changed.
      const r = await api(`/api/log?after=${lastLine}&wait=1&rt=${state.live.version}`);
      appendLines(r.lines);
      lastLine = r.last;
      if (r.realtime) showRealtimeState(r.realtime);
    } catch (e) {
      await new Promise((ok) => setTimeout(ok, 2000));
    }
  }
}

// Real-time list -------------------------------------------------------
function showRealtime(rt) {
  const body = $('ListView1').querySelector('tbody');
  body.textContent = '';
  state.rows = rt.rows;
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
    for (const c of r.cells) {
      const cell = document.createElement('td');
      cell.textContent = c;
      tr.appendChild(cell);
    }
    for (const name of ['state', 'records', 'contact']) {
      const cell = document.createElement('td');
      cell.className = name;
      tr.appendChild(cell);
    }
    tr.dataset.devId = r.devId;
    body.appendChild(tr);
  });
  showRealtimeState(rt);
}
// The state, record count and last contact of each row's terminal, as the
// collection found them; the last record's card and time on the count.
const stateTexts = { 1: 'stOnline', '-1': 'stUnreachable', 2: 'stBusy' };
function showRealtimeState(rt) {
  $('ActStartReal').disabled = rt.started;
  $('ActStopReal').disabled = !rt.started;
  $('Label26').textContent = rt.startTime || '';
  if (!rt.live) return;
  state.live = rt.live;
  const byId = new Map(rt.live.terminals.map((t) => [String(t.devId), t]));
  for (const tr of $('ListView1').querySelectorAll('tbody tr')) {
    const t = byId.get(tr.dataset.devId);
    const text = t && stateTexts[t.state] ? $(stateTexts[t.state]).textContent : '';
    tr.querySelector('td.state').textContent = text;
    tr.querySelector('td.records').textContent = t && t.state !== 0 ? String(t.records) : '';
    tr.querySelector('td.records').title = t && t.lastCard ? `${t.lastCard} ${t.lastTime}` : '';
    tr.querySelector('td.contact').textContent = t ? t.lastContact : '';
  }
}
async function saveTicks() {
  const ticked = [...$('ListView1').querySelectorAll('tbody input:checked')].map((b) => Number(b.dataset.row));
  await api('/api/realtime/ticks', { ticked });
}
// Start and stop answer when the collection runs, or when it has ended.
async function realtimeAction(button, path) {
  $(button).disabled = true;
  try {
    showRealtimeState(await api(path, {}));
  } catch (e) {
    $(button).disabled = false;
    appendLines([{ level: 'error', time: '', text: String(e.message || e) }]);
  }
}
$('ActStartReal').addEventListener('click', () => realtimeAction('ActStartReal', '/api/realtime/start'));
$('ActStopReal').addEventListener('click', () => realtimeAction('ActStopReal', '/api/realtime/stop'));

// Translation ----------------------------------------------------------
// A list's texts as one text: the lines joined with ",", a comma inside a
// line doubled; and back.
function joinItems(lines) { return lines.map((l) => l.replace(/,/g, ',,')).join(','); }
function splitItems(text) {
  const out = [];
  let cur = '';
  for (let i = 0; i < text.length; i++) {
    if (text[i] === ',' && text[i + 1] === ',') { cur += ','; i++; } else if (text[i] === ',') { out.push(cur); cur = ''; } else cur += text[i];
  }
  out.push(cur);
  return out;
}
function designedText(el) {
  if (el.tagName === 'SELECT') return joinItems([...el.options].map((o) => o.text));
  return el.textContent;
}
function applyTranslations(entries) {
  for (const el of document.querySelectorAll('[data-key]')) {
    if (el.dataset.designed === undefined) el.dataset.designed = designedText(el);
    const key = el.dataset.key;
    const designed = el.dataset.designed;
    let text = entries[key.toLowerCase()];
    if (text === undefined) continue;  // the designed text stays
    if (key.includes('Items') && designed.endsWith(' ')) text += ' ';
    if (el.tagName === 'SELECT') {
      splitItems(text).forEach((t, i) => { if (el.options[i]) el.options[i].text = t; });
    } else {
      el.textContent = text;
    }
  }
}
async function loadLanguage() {
  const t = await api('/api/translations');
  $('cbLanguage').value = [...$('cbLanguage').options].some((o) => o.value === t.language) ? t.language : 'AUTO';
  applyTranslations(t.entries);
  document.documentElement.lang = { EN: 'en', CHT: 'zh-TW', CHS: 'zh-CN' }[t.code] || 'zh-CN';
  document.documentElement.dataset.language = t.code;
}
$('cbLanguage').addEventListener('change', async () => {
  await api('/api/language', { language: $('cbLanguage').value });
  location.reload();  // applied on reload, as at the console's creation
});

// Beeps and message boxes ------------------------------------------------
let audio = null;
function beep(ok) {
  // 2500 Hz: 100 ms for success, 1000 ms for an error.
  document.body.dataset.beeps = (document.body.dataset.beeps ? document.body.dataset.beeps + ',' : '') + (ok ? 'ok' : 'error');
  try {
    audio = audio || new AudioContext();
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.frequency.value = 2500;
    gain.gain.value = 0.1;
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + (ok ? 0.1 : 1.0));
  } catch (e) { /* no sound device: the beep is left out */ }
}
// A message box: OK only, or Yes and No; resolves true for OK and Yes.
function messageBox(title, text, question = false) {
  const box = $('MessageBox');
  $('mbTitle').textContent = title;
  $('mbText').textContent = text;
  $('mbYes').hidden = !question;
  $('mbNo').hidden = !question;
  $('mbOK').hidden = question;
  return new Promise((done) => {
    const finish = (answer) => { box.close(); for (const b of ['mbYes', 'mbNo', 'mbOK']) $(b).onclick = null; done(answer); };
    $('mbYes').onclick = () => finish(true);
    $('mbOK').onclick = () => finish(true);
    $('mbNo').onclick = () => finish(false);
    box.showModal();
  });
}

// Tools ------------------------------------------------------------------
// The connection settings of the radio button selected first (UDP, COM,
// TCP, USB), as their fields' texts.
function connection() {
  if ($('rbUDP').checked) return { type: 'udp', ip: $('edUdpIP').value, port: $('edUdpPort').value, id: $('edUdpID').value };
  if ($('rbCOM').checked) return { type: 'com', comIndex: $('cbCOM').selectedIndex, baud: $('cbBaud').selectedOptions[0].text, id: $('edComID').value };
  if ($('rbTCP').checked) return { type: 'tcp', ip: $('edTcpIP').value, port: $('edTcpPort').value, id: $('edTcpID').value };
  if ($('rbUSB').checked) return { type: 'usb', id: $('edUsbID').value };
  return {};
}
const toolButtons = {
  search: ['BitBtn6', 'BitBtn14'], upgrade: ['BitBtnUpdate'], flashRead: ['BitBtn1'],
  flashTest: ['BitBtn2', 'BitBtn3'], version: ['BitBtn4', 'BitBtn5'], serial: ['BitBtn9', 'BitBtn10'],
};
const progressBars = { upgrade: 'pbUpgrade', flashRead: 'pbRead', flashTest: 'pbTest' };
const tools = { lastEvent: 0, polling: false, wantDownload: false, readWasRunning: false };
function setRunning(tool, running) { for (const b of toolButtons[tool]) $(b).disabled = running; }

async function postTool(path, body) {
  const res = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (res.status === 401) { location.reload(); throw new Error('session ended'); }
  if (res.status === 400 && (res.headers.get('Content-Type') || '').startsWith('application/json')) {
    await messageBox('错误', (await res.json()).message);
    return null;
  }
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

// Follows the tools while one runs: progress bars, labels, buttons, beeps
// and message boxes.
async function pollTools() {
  if (tools.polling) return;
  tools.polling = true;
  try {
    for (;;) {
      const s = await api(`/api/tools?after=${tools.lastEvent}`);
      const t = s.tools;
      for (const [tool, id] of Object.entries(progressBars)) if (t[tool]) $(id).value = t[tool].progress;
      if (t.flashRead) $('lblRead').textContent = t.flashRead.label;
      if (t.flashTest) $('lblTest').textContent = t.flashTest.label;
      for (const [name, v] of Object.entries(t)) if (toolButtons[name]) setRunning(name, v.running);
      let answered = false;
      for (const e of s.events) {
        if (e.kind === 'beep') beep(e.ok);
        else {
          answered = true;
          // The box shows over the progress the tool had when it asked.
          if (progressBars[e.tool]) $(progressBars[e.tool]).value = e.progress;
          await messageBox(e.title, e.text);
        }
      }
      tools.lastEvent = s.last;
      const readRunning = Boolean(t.flashRead && t.flashRead.running);
      if (tools.wantDownload && !readRunning && s.download.bytes > 0) {
        tools.wantDownload = false;
        const a = document.createElement('a');
        a.href = '/api/tools/flash/download';
        a.download = s.download.name;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }
      if (!readRunning) tools.wantDownload = false;
      // After a message box the state is asked for once more: the bar may
      // have been reset meanwhile.
      if (!answered && !Object.values(t).some((v) => v.running)) break;
      await new Promise((ok) => setTimeout(ok, 200));
    }
  } finally {
    tools.polling = false;
  }
}
// Runs one tool request with its buttons disabled; the answer, if any,
// goes to `then`.
async function runTool(tool, path, body, then) {
  setRunning(tool, true);
  try {
    const r = await postTool(path, body);
    if (r && then) then(r);
  } catch (e) {
    appendLines([{ level: 'error', time: '', text: String(e.message || e) }]);
  } finally {
    setRunning(tool, false);
    await pollTools();
  }
}

function showSearch(r) {
  const body = $('LV1').querySelector('tbody');
  body.textContent = '';
  for (const row of r.rows) {
    const tr = document.createElement('tr');
    for (const c of row) {
      const td = document.createElement('td');
      td.textContent = c;
      tr.appendChild(td);
    }
    // A click copies the row into the UDP fields.
    tr.addEventListener('click', () => {
      for (const o of body.querySelectorAll('tr.selected')) o.classList.remove('selected');
      tr.classList.add('selected');
      $('edUdpIP').value = row[0];
      $('edUdpPort').value = row[1];
      $('edUdpID').value = row[2];
    });
    body.appendChild(tr);
  }
}
$('BitBtn6').addEventListener('click', () => runTool('search', '/api/tools/search', { kind: 'net' }, showSearch));
$('BitBtn14').addEventListener('click', () => runTool('search', '/api/tools/search', { kind: 'usb' }, showSearch));

$('BitBtnUpdate').addEventListener('click', async () => {
  const file = $('sbSelectFile').files[0];
  setRunning('upgrade', true);
  try {
    const query = `conn=${encodeURIComponent(JSON.stringify(connection()))}&name=${encodeURIComponent(file ? file.name : '')}`;
    const res = await fetch(`/api/tools/upgrade?${query}`, {
      method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: file || new Blob([]),
    });
    if (!res.ok) throw new Error(`upgrade: ${res.status} ${await res.text()}`);
  } catch (e) {
    appendLines([{ level: 'error', time: '', text: String(e.message || e) }]);
  } finally {
    await pollTools();
    setRunning('upgrade', false);
  }
});

$('BitBtn1').addEventListener('click', () => {
  tools.wantDownload = $('cbSave').checked;
  return runTool('flashRead', '/api/tools/flash/read', {
    conn: connection(), start: $('edStart').value, end: $('edEnd').value, packet: $('edPacket').value,
    save: $('cbSave').checked, file: $('edFile').value,
  });
});

$('ComboBox1').addEventListener('change', () => {
  $('lblSize').textContent = $('ComboBox1').value === '4194304' ? '4M' : '2M';
});
async function flashTool(path, body) {
  const yes = await messageBox('警告', '该操作将会删除名单,字库等所有数据.你确定要执行此操作?', true);
  if (!yes) return;
  await runTool('flashTest', path, { conn: connection(), size: $('ComboBox1').value, ...body });
}
$('BitBtn2').addEventListener('click', () => flashTool('/api/tools/flash/test', { resume: $('cbResume').checked }));
$('BitBtn3').addEventListener('click', () => flashTool('/api/tools/flash/erase', {}));

$('BitBtn4').addEventListener('click', () => runTool('version', '/api/tools/version/read', { conn: connection() }, (r) => {
  if (!r.ok) return;
  $('edModel').value = r.model;
  $('edVersion').value = r.version;
  $('edVersionText').value = r.text;
}));
$('BitBtn5').addEventListener('click', () => runTool('version', '/api/tools/version/write', {
  conn: connection(), model: $('edModel').value, version: $('edVersion').value, text: $('edVersionText').value,
}));
$('BitBtn9').addEventListener('click', () => runTool('serial', '/api/tools/serial/read', { conn: connection() }, (r) => {
  if (r.ok) $('edSerial').value = r.serial;
}));
$('BitBtn10').addEventListener('click', () => runTool('serial', '/api/tools/serial/write', { conn: connection(), serial: $('edSerial').value }));

// Attendance import (Ctrl+F1) ---------------------------------------------
$('ActExport').addEventListener('click', () => $('OD1').click());
$('OD1').addEventListener('change', async () => {
  const file = $('OD1').files[0];
  if (!file) return;  // the dialog was cancelled
  $('ActExport').disabled = true;
  try {
    const res = await fetch('/api/import', { method: 'POST', headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: await file.text() });
    if (!res.ok) throw new Error(`import: ${res.status} ${await res.text()}`);
    const r = await res.json();
    if (r.error) await messageBox('错误', r.error);
  } catch (e) {
    appendLines([{ level: 'error', time: '', text: String(e.message || e) }]);
  } finally {
    $('ActExport').disabled = false;
    $('OD1').value = '';
  }
});

// Start ----------------------------------------------------------------
async function start() {
  const s = await api('/api/state');
  state.clockOffset = s.serverTime - Date.now();
  $('caption').textContent = s.caption;
  await loadLanguage();
  document.title = $('caption').textContent;
  showRealtime(s.realtime);
  selectTab('TabSheet3');
  tick();
  setInterval(tick, 1000);
  followLog();
  // Beeps and boxes of tools that ended before the page was opened are not
  // replayed.
  tools.lastEvent = (await api('/api/tools?after=0')).last;
  pollTools();
  document.body.dataset.ready = '1';
}
start();
