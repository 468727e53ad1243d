// The control page on the control port's root, in a real browser: the real executable with a
// fake recogniser and the virtual microphone, driven only through the page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_backend_driver');
const artifacts = path.join(buildDir, 'tests', 'artifacts');

let browser;
let driver;
let base;

const api = async (method, route, body) => {
  const response = await fetch(base + route, {
    method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
  });
  return response.json();
};

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const [d, m] = await Driver.start(driverPath, ['display:\n  fade_after_seconds: 0\n  font_size: 12\n'],
    /^listening (\d+) (\d+)$/, 60000, { QM_DRIVER_IDLE: '1' });
  driver = d;
  driver.apiPort = Number(m[1]);
  driver.displayPort = Number(m[2]);
  base = `http://127.0.0.1:${driver.apiPort}`;
});

after(async () => {
  await browser?.close();
  if (driver) assert.equal(await driver.stop(), 0, 'the executable did not end cleanly');
});

const previewFrame = (page) => page.frames().find((f) => f.url().endsWith('/obs/'));

test('a person sets up, captions, restyles and exports from the page alone', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + '/');
  await page.waitForFunction(() => document.getElementById('fact-channel').textContent === 'connected');

  // The microphone from the device list, and a key typed into a password field.
  await page.selectOption('#f-mode', 'byok');
  const mics = await page.$$eval('#f-mic option', (os) => os.map((o) => [o.value, o.textContent]));
  const virtualMic = mics.find(([, name]) => name.startsWith('virtual_mic'));
  assert.ok(virtualMic, `no virtual microphone in ${JSON.stringify(mics)}`);
  await page.selectOption('#f-mic', virtualMic[0]);
  assert.equal(await page.getAttribute('#f-key', 'type'), 'password');
  await page.fill('#f-key', 'typed-key');
  await page.click('#recognition form.settings button[type=submit]');
  await page.waitForFunction(() => /Settings applied/.test(document.querySelector('#recognition .section-result').textContent));
  const stored = await api('GET', '/api/config');
  assert.equal(stored.remote.byok_api_key, 'typed-key');
  assert.equal(String(stored.audio.input_device), virtualMic[0]);
  // A stored key is never shown back.
  assert.equal(await page.inputValue('#f-key'), '');
  assert.ok(!(await page.content()).includes('typed-key'));

  await page.click('#start');
  await page.waitForFunction(() => document.getElementById('state-name').textContent === 'transcribing', null, { timeout: 20000 })
    .catch(async (e) => { throw new Error(`not transcribing: ${await page.textContent('#action-result')} (${e.message})`); });

  await driver.send({ cmd: 'preview', text: 'hello wor' });
  await page.waitForFunction(() => document.querySelector('#transcript p.preview')?.textContent.endsWith('hello wor'));
  assert.equal(await page.$eval('#transcript p.preview', (p) => getComputedStyle(p).fontStyle), 'italic');
  await driver.send({ cmd: 'final', text: 'hello world' });
  await page.waitForFunction(() => {
    const lines = [...document.querySelectorAll('#transcript p')];
    return lines.length === 1 && !lines[0].classList.contains('preview') && lines[0].textContent.endsWith('hello world');
  });
  // The preview beside the settings is the real caption page, live.
  await previewFrame(page).waitForFunction(() => [...document.querySelectorAll('#transcriptions > div')]
    .some((d) => d.textContent.includes('hello world')));

  // A new font size reaches the preview as it is changed.
  await page.fill('#f-size', '30');
  await page.waitForFunction(() => {
    const frame = document.getElementById('page-preview').contentDocument;
    return frame && frame.body && getComputedStyle(frame.body).fontSize === '30px';
  }, null, { timeout: 10000 });
  assert.equal((await api('GET', '/api/config')).display.font_size, 30);

  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'control_page.png') });

  await page.click('#stop');
  await page.waitForFunction(() => document.getElementById('state-name').textContent === 'ready', null, { timeout: 20000 });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-srt')]);
  const srt = fs.readFileSync(await download.path(), 'utf8');
  assert.match(srt, /^1\r?\n\d\d:\d\d:\d\d,\d\d\d --> \d\d:\d\d:\d\d,\d\d\d\r?\n.*hello world/m);

  // A refused value: the detail appears beside its field, nothing is saved.
  await page.fill('#f-terms', 'x'.repeat(60));
  await page.click('#vocabulary form.settings button[type=submit]');
  const detail = await page.waitForSelector('#f-terms-error');
  assert.match(await detail.textContent(), /vocabulary\.terms/);
  assert.equal(await page.getAttribute('#f-terms', 'aria-invalid'), 'true');
  assert.equal((await api('GET', '/api/config')).vocabulary, undefined);

  assert.deepEqual(errors, []);
  await context.close();
});

test('the page is usable at a phone\'s width', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than the screen`);
  // Every control has a label.
  const unlabelled = await page.$$eval('input, select, textarea', (els) => els
    .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label')).map((el) => el.id));
  assert.deepEqual(unlabelled, []);
  await context.close();
});

test('another origin can neither frame the page nor drive the API, and the display port serves none of it', async () => {
  const evil = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<iframe id="f" src="${base}/"></iframe>
      <script>fetch('${base}/api/start', {method: 'POST', mode: 'no-cors'}).then(() => { document.title = 'sent'; },
        () => { document.title = 'sent'; });</script>`);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${evil.address().port}/`);
  await page.waitForFunction(() => document.title === 'sent');
  const framed = page.frames().find((f) => f !== page.mainFrame());
  // A frame refused by frame-ancestors shows the browser's error page, never ours.
  const framedTitle = await framed.evaluate(() => document.title).catch(() => null);
  assert.notEqual(framedTitle, 'Quillmere');
  assert.equal((await api('GET', '/api/status')).is_transcribing, false);
  await page.close();
  evil.close();

  for (const route of ['/control/app.js', '/control/app.css']) {
    const onDisplay = await fetch(`http://127.0.0.1:${driver.displayPort}${route}`);
    assert.equal(onDisplay.status, 404, route);
  }
  const own = await fetch(base + '/');
  assert.match(own.headers.get('content-security-policy'), /frame-ancestors 'none'/);
  assert.match(own.headers.get('content-security-policy'), /script-src 'self'/);
});
