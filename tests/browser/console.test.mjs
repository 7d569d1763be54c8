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
fs.writeFileSync(path.join(home, 'ITarnvale.ini'), '[Options]\nApiPort=0\n');
fs.writeFileSync(path.join(home, 'System.ini'), '[Device]\nTimeout=1000\nRetries=3\n');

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

const sim = await startProgram('sim', [path.join(build, 'tarnvale-sim'),
  '--terminal', 'id=1,udp=127.0.0.1:0', '--terminal', 'id=2,tcp=127.0.0.1:0'], env, 'tarnvale-sim ready');
const udp = field(sim.line, 'udp');
const tcp = field(sim.line, 'tcp');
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
const page = await context.newPage();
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

await step('screenshot of each tab', async () => {
  await page.keyboard.press('Control+F2');  // the flash test tab
  for (const tab of await page.locator('nav .tab:visible').all()) {
    const id = await tab.getAttribute('data-tab');
    await tab.click();
    await page.screenshot({ path: path.join(out, `tab-${id}.png`) });
  }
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
});

await browser.close();
await stopProgram(server);
await stopProgram(sim);
fs.rmSync(home, { recursive: true, force: true });
console.log(failures === 0 ? 'all passed' : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
