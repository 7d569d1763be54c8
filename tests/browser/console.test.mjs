// Browser tests of the web console: Debian's chromium, headless, driven by
// playwright-core, against the server program and simulated terminals that
// this script starts on loopback (ITARNVALE_LOOPBACK_ONLY=1).
//
//   node console.test.mjs --build DIR --out DIR
//
// --out receives a screenshot of each tab and the programs' logs.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const build = path.resolve(args.build || 'build');
const out = path.resolve(args.out || path.join(build, 'browser-artefacts'));
fs.mkdirSync(out, { recursive: true });
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const children = [];
function stopAll() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
}
process.on('exit', stopAll);

// Starts a program; resolves with the first stdout line starting `prefix`.
async function startProgram(name, argv, env, prefix) {
  const log = fs.openSync(path.join(out, `${name}.log`), 'a');
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', log] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  for await (const line of lines) {
    if (line.startsWith(prefix)) {
      clearTimeout(timer);
      return { child, line };
    }
  }
  throw new Error(`${name} ended without its ready line; see ${out}/${name}.log`);
}

async function stopProgram(p) {
  if (p.child.exitCode !== null) return;
  p.child.kill('SIGTERM');
  await once(p.child, 'exit');
}

const field = (line, key) => (line.match(new RegExp(` ${key}=(\\S+)`)) || [])[1];

// A device record's first 227 bytes (TDeviceInfoEntry) for AddDevice.
function record(id, comm, ip, port) {
  const b = Buffer.alloc(227);
  b.writeDoubleLE(1.0, 0);
  b.write(`SIM-${id}`, 16, 'latin1');
  b.writeInt32LE(id, 91);
  b.write(ip, 91 + 12, 'latin1');
  b.writeInt32LE(port, 91 + 28);
  b.writeInt32LE(comm, 91 + 132);
  return JSON.stringify({ $bytes: b.toString('base64') });
}

async function ctl(home, ...argv) {
  const child = spawn(path.join(build, 'itarnvale-ctl'), ['--home', home, ...argv], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  child.stdout.on('data', (d) => { text += d; });
  await once(child, 'exit');
  return text;
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'itv-browser.'));
const env = {
  ITARNVALE_LOOPBACK_ONLY: '1',
  ITARNVALE_RUNTIME_DIR: path.join(home, 'run'),
  ITARNVALE_UNIT_DIR: path.join(home, 'units'),
};
// The flash test and erase run without their pauses here (FlashPacing=0).
fs.writeFileSync(path.join(home, 'ITarnvale.ini'), '[Options]\nApiPort=0\nFlashPacing=0\n');
// Terminal 1's flash holds a known sector at 0x1000 (the simulator's state
// file), which the flash read must bring back byte for byte.
const flashSector = Buffer.alloc(4096);
for (let i = 0; i < flashSector.length; i++) flashSector[i] = (i * 37 + (i >> 8)) & 0xff;
const simState = path.join(home, 'sim.state');
fs.writeFileSync(simState, `sector 1 1000 ${flashSector.toString('hex')}\n`);

function startServer() {
  return startProgram('server', [path.join(build, 'itarnvale'), '--home', home], env, 'itarnvale ready');
}

let failures = 0;
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures++;
    console.log(`not ok - ${name}\n  ${String(e.stack || e).split('\n').join('\n  ')}`);
  }
}

const sim = await startProgram('sim', [path.join(build, 'tarnvale-sim'), '--state', simState, '--search', '127.0.0.1:0',
  '--terminal', 'id=1,udp=127.0.0.1:0', '--terminal', 'id=2,tcp=127.0.0.1:0', '--control', '127.0.0.1:0'], env,
'tarnvale-sim ready');
const udp = field(sim.line, 'udp');
const control = field(sim.line, 'control');
// One command over the simulator's control channel; its reply line.
function askSimulator(line) {
  return new Promise((resolve, reject) => {
    const colon = control.lastIndexOf(':');
    const socket = net.connect(Number(control.slice(colon + 1)), control.slice(0, colon), () => socket.write(`${line}\n`));
    let text = '';
    socket.on('data', (d) => {
      text += d;
      if (text.includes('\n')) { socket.end(); resolve(text.slice(0, text.indexOf('\n'))); }
    });
    socket.on('error', reject);
  });
}
const tcp = field(sim.line, 'tcp');
const searchAddress = field(sim.line, 'search');
// A terminal of its own for the flash test, without a state file to rewrite
// at every block the test writes.
const flashSim = await startProgram('flash-sim', [path.join(build, 'tarnvale-sim'), '--terminal', 'id=3,tcp=127.0.0.1:0'],
  env, 'tarnvale-sim ready');
const flashTcp = field(flashSim.line, 'tcp');
fs.writeFileSync(path.join(home, 'System.ini'), `[Device]\nTimeout=1000\nRetries=3\nSearchAddress=${searchAddress}\n`);
let server = await startServer();
const port = Number(field(server.line, 'port'));
const base = `http://127.0.0.1:${port}`;
const token = fs.readFileSync(path.join(home, 'api.token'), 'utf8').trim();
for (const [id, comm, addr] of [[1, 2, udp], [2, 1, tcp]]) {
  const [ip, p] = [addr.slice(0, addr.lastIndexOf(':')), Number(addr.slice(addr.lastIndexOf(':') + 1))];
  const answer = await ctl(home, 'invoke', 'DevControl', 'AddDevice', record(id, comm, ip, p));
  assert.match(answer, /"return":0[,}]/, `AddDevice ${id}: ${answer}`);
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  // A fresh profile each run (a new context), and nothing fetched from the
  // network besides the console itself.
  args: ['--no-first-run', '--no-default-browser-check', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--metrics-recording-only',
    '--no-pings', '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication'],
});
const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'zh-CN' });
let page = await context.newPage();
page.on('pageerror', (e) => { failures++; console.log(`not ok - page error: ${e}`); });

await step('without the token, nothing but the log-in page', async () => {
  const res = await page.goto(`${base}/`);
  assert.equal(res.status(), 200);
  assert.equal(await page.locator('form#login').count(), 1);
  const api = await page.request.get(`${base}/api/state`);
  assert.equal(api.status(), 401);
  await page.fill('#token', 'not-the-token');
  await Promise.all([page.waitForLoadState('load'), page.click('#loginButton')]);
  assert.equal(await page.locator('form#login').count(), 1, 'a wrong token is refused');
});

await step('log in with the token; the log pane holds the start-up line', async () => {
  await page.fill('#token', token);
  await Promise.all([page.waitForURL(`${base}/`), page.click('#loginButton')]);
  await page.locator('#Memo1').getByText('数据库连接成功').waitFor({ timeout: 15000 });
  assert.equal(await page.title(), '接口驱动主控台');
  await page.locator('#SB1').getByText(/^当前时间:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/).waitFor();
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'itarnvale_console');
  assert.ok(session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(cookies));
});

await step('a state-changing request from another origin is refused', async () => {
  const res = await page.request.post(`${base}/api/realtime/start`, {
    headers: { Origin: 'http://evil.example', 'Content-Type': 'application/json' }, data: '{}',
  });
  assert.equal(res.status(), 403);
});

// The tools -------------------------------------------------------------
const logHas = (text) => page.locator('#Memo1 div', { hasText: text }).first().waitFor({ timeout: 60000 });
const beeps = () => page.evaluate(() => document.body.dataset.beeps || '');
async function answerBox(expectTitle, expectText, button = '#mbOK') {
  await page.locator('#MessageBox[open]').waitFor({ timeout: 60000 });
  assert.equal(await page.textContent('#mbTitle'), expectTitle);
  assert.equal(await page.textContent('#mbText'), expectText);
  await page.click(button);
  await page.locator('#MessageBox[open]').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
  await page.waitForFunction(() => !document.getElementById('MessageBox').open);
}
async function searchRows() {
  await page.click('[data-tab="TabSheet1"]');
  await page.evaluate(() => { document.querySelector('#LV1 tbody').textContent = ''; });
  await page.click('#BitBtn6');
  await page.locator('#LV1 tbody tr').first().waitFor();
  await page.waitForFunction(() => !document.getElementById('BitBtn6').disabled);
  return page.$$eval('#LV1 tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
}

await step('requests of the tools without the session or from another origin are refused', async () => {
  const stranger = await browser.newContext();
  const cases = [
    { path: '/api/tools', method: 'GET', headers: {}, status: 401 },
    { path: '/api/tools/flash/download', method: 'GET', headers: {}, status: 401 },
    { path: '/api/tools/flash/erase', method: 'POST', headers: { Origin: base }, status: 401 },
  ];
  for (const c of cases) {
    const res = await stranger.request.fetch(`${base}${c.path}`, { method: c.method, headers: c.headers, data: c.method === 'POST' ? '{}' : undefined });
    assert.equal(res.status(), c.status, `${c.method} ${c.path} without a session`);
  }
  await stranger.close();
  for (const path of ['/api/tools/flash/erase', '/api/tools/flash/test', '/api/tools/upgrade', '/api/language']) {
    const res = await page.request.post(`${base}${path}`, { headers: { Origin: 'http://evil.example', 'Content-Type': 'application/json' }, data: '{}' });
    assert.equal(res.status(), 403, `${path} from another origin`);
  }
});

await step('the network search finds the simulated terminals; a click copies a row into the UDP fields', async () => {
  const rows = await searchRows();
  const ids = rows.map((r) => r[2]).sort();
  assert.deepEqual(ids, ['1', '2']);
  const one = rows.find((r) => r[2] === '1');
  assert.equal(`${one[0]}:${one[1]}`, udp);
  assert.equal(one[3], '1');
  assert.match(one[4], /^[0-9A-F]{2}(-[0-9A-F]{2}){5}$/i);
  await page.locator('#LV1 tbody tr', { hasText: udp.slice(udp.lastIndexOf(':') + 1) }).first().click();
  await page.click('[data-tab="TabSheet3"]');
  assert.equal(await page.inputValue('#edUdpIP'), '127.0.0.1');
  assert.equal(await page.inputValue('#edUdpPort'), udp.slice(udp.lastIndexOf(':') + 1));
  assert.equal(await page.inputValue('#edUdpID'), '1');
});

await step('version and serial number written and read back', async () => {
  await page.click('[data-tab="TabSheet6"]');
  await page.keyboard.press('Control+F2');  // shows the version write
  await page.fill('#edModel', 'TV-700');
  await page.fill('#edVersion', '5.20');
  await page.fill('#edVersionText', 'Gate');
  await page.click('#BitBtn5');
  await page.waitForFunction(() => !document.getElementById('BitBtn5').disabled);
  for (const f of ['#edModel', '#edVersion', '#edVersionText']) await page.fill(f, '');
  await page.click('#BitBtn4');
  await page.waitForFunction(() => document.getElementById('edModel').value !== '');
  assert.deepEqual([await page.inputValue('#edModel'), await page.inputValue('#edVersion'), await page.inputValue('#edVersionText')],
    ['TV-700', '5.20', 'Gate']);
  await page.fill('#edSerial', '9876543210123');
  await page.click('#BitBtn10');
  await logHas('写序列号成功.');
  await page.fill('#edSerial', '');
  await page.click('#BitBtn9');
  await page.waitForFunction(() => document.getElementById('edSerial').value !== '');
  assert.equal(await page.inputValue('#edSerial'), '9876543210123');
  assert.match(await beeps(), /ok/);
});

await step('an upgrade from a firmware file reaches 100 % and changes the version', async () => {
  await page.click('[data-tab="TabSheet2"]');
  // No file chosen.
  await page.click('#BitBtnUpdate');
  await answerBox('提示', '请选择一个升级文件!');
  await page.waitForFunction(() => !document.getElementById('BitBtnUpdate').disabled);
  const firmware = path.join(home, 'fw.dwn');
  fs.writeFileSync(firmware, Buffer.concat([Buffer.from('TARNVALE-FW version=3.14\n'), Buffer.alloc(200 * 1024, 0x42)]));
  await page.setInputFiles('#sbSelectFile', firmware);
  await page.click('#BitBtnUpdate');
  await page.locator('#MessageBox[open]').waitFor({ timeout: 60000 });
  assert.equal(await page.evaluate(() => document.getElementById('pbUpgrade').value), 100);
  await page.screenshot({ path: path.join(out, 'upgrade-done.png') });
  await answerBox('提示', '升级成功,请重新启动设备!');
  await logHas('升级成功.');
  await page.waitForFunction(() => document.getElementById('pbUpgrade').value === 0);
  const rows = await searchRows();
  assert.equal(rows.find((r) => r[2] === '1')[3], '3.14');
});

await step('flash read into a download holds the bytes of the terminal flash', async () => {
  await page.click('[data-tab="TabSheet4"]');
  await page.fill('#edStart', '1000');
  await page.fill('#edEnd', '2000');
  await page.fill('#edFile', 'dump.bin');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#BitBtn1')]);
  assert.equal(download.suggestedFilename(), 'dump.bin');
  const bytes = fs.readFileSync(await download.path());
  assert.ok(bytes.equals(flashSector), 'the download equals the sector kept by the simulator');
  await logHas('读取完成.总共读取4096字节.');
  await logHas('001000 ' + [...flashSector.subarray(0, 16)].map((b) => b.toString(16).toUpperCase().padStart(2, '0') + ' ').join(''));
  assert.equal(await page.evaluate(() => document.getElementById('pbRead').value), 100);
  assert.equal(await page.textContent('#lblRead'), '完成百分比: 100% .');
  // A start address that is not hexadecimal stops the tool with a message.
  await page.fill('#edStart', 'xyz');
  await page.click('#BitBtn1');
  await answerBox('错误', "'xyz' is not a valid integer value");
  await page.fill('#edStart', '0');
});

await step('the flash test asks first, then tests and erases the flash', async () => {
  await page.click('[data-tab="TabSheet3"]');
  await page.check('#rbTCP');
  await page.fill('#edTcpIP', '127.0.0.1');
  await page.fill('#edTcpPort', flashTcp.slice(flashTcp.lastIndexOf(':') + 1));
  await page.fill('#edTcpID', '3');
  await page.click('[data-tab="TabSheet5"]');
  const confirmText = '该操作将会删除名单,字库等所有数据.你确定要执行此操作?';
  await page.click('#BitBtn2');
  await answerBox('警告', confirmText, '#mbNo');
  const before = await page.locator('#Memo1 div', { hasText: '开始测试Flash.' }).count();
  assert.equal(before, 0, 'No leaves the flash alone');
  await page.click('#BitBtn2');
  await answerBox('警告', confirmText, '#mbYes');
  await logHas('开始测试Flash.');
  await logHas('测试Flash完成.');
  await page.waitForFunction(() => !document.getElementById('BitBtn2').disabled);
  assert.match(await page.textContent('#lblTest'), /^完成百分比:\d+%\. {2}$/);
  assert.match(await beeps(), /ok$/);
  // The flash is erased afterwards.
  await page.click('[data-tab="TabSheet4"]');
  await page.fill('#edStart', '1000');
  await page.fill('#edEnd', '1100');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#BitBtn1')]);
  assert.ok(fs.readFileSync(await download.path()).equals(Buffer.alloc(256, 0xff)));
  await page.fill('#edStart', '0');
  await page.fill('#edEnd', '1000');
  await page.click('[data-tab="TabSheet3"]');
  await page.check('#rbUDP');
});

await step('Ctrl+F1 offers the attendance import; in own mode it logs one message', async () => {
  await page.click('[data-tab="TabSheet7"]');
  assert.equal(await page.isVisible('#ActExport'), false);
  await page.keyboard.press('Control+F1');
  assert.equal(await page.isVisible('#ActExport'), true);
  const file = path.join(home, 'attendance.txt');
  fs.writeFileSync(file, '1234567890\t2015-08-15 12:30\t1\n1234567891\t2015-08-15 12:31\t1\n');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#ActExport')]);
  await chooser.setFiles(file);
  const message = '导入考勤资料: 没有考勤表 (employee, TimeRecords): 服务器使用自己的设备目录, 未导入任何记录.';
  await answerBox('错误', message);
  assert.equal(await page.locator('#Memo1 div', { hasText: message }).count(), 1);
});

await step('screenshot of each tab', async () => {
  await page.keyboard.press('Control+F2');  // the flash test tab
  for (const tab of await page.locator('nav .tab:visible').all()) {
    const id = await tab.getAttribute('data-tab');
    await tab.click();
    await page.screenshot({ path: path.join(out, `tab-${id}.png`) });
  }
});

await step('switching to EN and to CHT translates the captions and the log-in page; the choice is kept in TimeClock.ini', async () => {
  const cases = [
    { code: 'EN', tab: 'Search devices', button: 'Search network', column: 'Device No.', baud: '9600', login: 'Log in', heading: 'Interface Driver Console' },
    { code: 'CHT', tab: '搜尋設備', button: '搜尋網路', column: '機號', baud: '9600', login: '登入', heading: '介面驅動主控台' },
    { code: 'AUTO', tab: '搜索设备', button: '搜索网络', column: '机号', baud: '9600', login: '登录', heading: '接口驱动主控台' },
  ];
  // A browser without the session sees the log-in page in the language chosen.
  const stranger = await browser.newContext({ locale: 'zh-CN' });
  const loginPage = await stranger.newPage();
  for (const c of cases) {
    await Promise.all([page.waitForEvent('load'), page.selectOption('#cbLanguage', c.code)]);
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    assert.equal(await page.textContent('[data-tab="TabSheet1"]'), c.tab, c.code);
    assert.equal(await page.textContent('#BitBtn6'), c.button, c.code);
    assert.equal(await page.textContent('#LV1 th:nth-child(3)'), c.column, c.code);
    assert.equal(await page.$eval('#cbBaud', (s) => s.options[0].text), c.baud, c.code);
    assert.match(fs.readFileSync(path.join(home, 'TimeClock.ini'), 'utf8'), new RegExp(`^Language=${c.code}$`, 'm'));
    if (c.code !== 'AUTO') await page.screenshot({ path: path.join(out, `language-${c.code}.png`) });
    await loginPage.goto(`${base}/`);
    assert.equal(await loginPage.locator('form#login').count(), 1, c.code);
    assert.equal(await loginPage.textContent('#loginButton'), c.login, c.code);
    assert.equal(await loginPage.textContent('form#login h1'), c.heading, c.code);
    assert.equal(await loginPage.title(), c.heading, c.code);
    if (c.code === 'EN') await loginPage.screenshot({ path: path.join(out, 'login-EN.png') });
  }
  await stranger.close();
});

await step('ticked real-time rows are kept in ITarnvale.ini across a restart', async () => {
  await page.click('[data-tab="TabSheet7"]');
  const boxes = page.locator('#ListView1 tbody input[type=checkbox]');
  await boxes.first().waitFor();
  assert.equal(await boxes.count(), 2);
  await boxes.nth(1).check();
  await page.waitForFunction(() => true);
  let ini = '';
  for (let i = 0; i < 50 && !/RealReadList=127\.0\.0\.1,/.test(ini); i++) {
    await new Promise((ok) => setTimeout(ok, 100));
    ini = fs.readFileSync(path.join(home, 'ITarnvale.ini'), 'utf8');
  }
  assert.match(ini, /^RealReadList=127\.0\.0\.1,$/m);
  await stopProgram(server);
  server = await startServer();
  const again = Number(field(server.line, 'port'));
  const page2 = await context.newPage();
  await page2.goto(`http://127.0.0.1:${again}/`);
  await page2.fill('#token', token);
  await Promise.all([page2.waitForURL(`http://127.0.0.1:${again}/`), page2.click('#loginButton')]);
  await page2.click('[data-tab="TabSheet7"]');
  const boxes2 = page2.locator('#ListView1 tbody input[type=checkbox]');
  await boxes2.first().waitFor();
  // Both rows are on 127.0.0.1, so the stored text ticks both.
  assert.equal(await boxes2.nth(0).isChecked(), true);
  assert.equal(await boxes2.nth(1).isChecked(), true);
  assert.match(fs.readFileSync(path.join(home, 'ITarnvale.ini'), 'utf8'), /^RealReadList=127\.0\.0\.1,$/m);
  await page2.screenshot({ path: path.join(out, 'realtime-after-restart.png') });
  page = page2;
});

await step('real time collects from the ticked rows: a swipe arrives in the list; stop ends it', async () => {
  // The rows of both terminals are ticked (both on 127.0.0.1).
  await page.click('[data-tab="TabSheet7"]');
  const row = page.locator('#ListView1 tbody tr[data-dev-id="1"]');
  await row.waitFor();
  await page.click('#ActStartReal');
  await page.waitForFunction(() => document.getElementById('ActStartReal').disabled && !document.getElementById('ActStopReal').disabled);
  await logHas('开始实时 ');
  // Reached and read before anything is swiped.
  await row.locator('td.state', { hasText: '在线' }).waitFor({ timeout: 60000 });
  await row.locator('td.contact', { hasText: /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/ }).waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#ListView1 tr[data-dev-id="1"] td.records').textContent !== '');
  const before = Number(await row.locator('td.records').textContent());
  const swiped = await askSimulator('swipe 1');
  assert.match(swiped, /^ok kept=1 card=\S+$/);
  const card = swiped.slice(swiped.indexOf('card=') + 5);
  await page.waitForFunction((c) => document.querySelector('#ListView1 tr[data-dev-id="1"] td.records').title.startsWith(`${c} `), card, { timeout: 60000 });
  assert.equal(Number(await row.locator('td.records').textContent()), before + 1);
  await page.screenshot({ path: path.join(out, 'realtime-collecting.png') });
  await page.click('#ActStopReal');
  await page.waitForFunction(() => !document.getElementById('ActStartReal').disabled && document.getElementById('ActStopReal').disabled, null, { timeout: 60000 });
  await logHas('停止实时 ');
});

await browser.close();
await stopProgram(server);
await stopProgram(sim);
await stopProgram(flashSim);
fs.rmSync(home, { recursive: true, force: true });
console.log(failures === 0 ? 'all passed' : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
