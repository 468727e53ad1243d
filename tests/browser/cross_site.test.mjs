// A web page that the streamer has open in the same browser, served by another local
// server, tries to drive the control API and to read the live captions: every attempt is
// refused by the back end and nothing changes. The real executable transcribes into a fake
// recogniser run by the test driver.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_backend_driver');

let browser;
let driver;
let evil;

// A request to the API from this process, which sends no Origin, as the front end does.
function api(method, target) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: driver.apiPort, method, path: target }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const observe = async () => ({
  transcript: (await api('GET', '/api/transcriptions')).body,
  config: (await api('GET', '/api/config')).body,
  transcribing: JSON.parse((await api('GET', '/api/status')).body).is_transcribing,
});

// The attacker's page: it learns the ports from its query string.
const evilPage = `<!doctype html><title>cat pictures</title><body><script>
const q = new URLSearchParams(location.search);
window.report = { sockets: {} };
window.tryFeed = (name, url) => new Promise((resolve) => {
  const r = window.report.sockets[name] = { opened: false, messages: [], closed: false };
  const ws = new WebSocket(url);
  ws.onopen = () => { r.opened = true; };
  ws.onmessage = (e) => { r.messages.push(String(e.data)); };
  ws.onclose = () => { r.closed = true; resolve(r); };
});
window.postForm = (url, fields) => new Promise((resolve) => {
  const frame = document.createElement('iframe');
  frame.name = 'sink' + Math.random().toString(36).slice(2);
  document.body.appendChild(frame);
  frame.onload = () => resolve(frame.name);  // after the blank document's own load
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = url;
  form.target = frame.name;
  for (const [k, v] of Object.entries(fields)) {
    const input = document.createElement('input');
    input.name = k;
    input.value = v;
    form.appendChild(input);
  }
  document.body.appendChild(form);
  form.submit();
});
</script></body>`;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const [d, m] = await Driver.start(driverPath, [''], /^listening (\d+) (\d+)$/, 60000);
  driver = d;
  driver.apiPort = Number(m[1]);
  driver.displayPort = Number(m[2]);
  evil = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(evilPage);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  evil.url = `http://127.0.0.1:${evil.address().port}/`;
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (evil ? evil.close(resolve) : resolve()));
  if (driver) assert.equal(await driver.stop(), 0, 'the executable did not end cleanly');
});

test('another local page can neither drive the control API nor read the captions', async () => {
  await driver.send({ cmd: 'final', text: 'words for my viewers only' });
  const deadline = Date.now() + 20000;
  while (!(await api('GET', '/api/transcriptions')).body.includes('words for my viewers only')) {
    assert.ok(Date.now() < deadline, 'the final never reached the transcript');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  // Idle with a ready engine, so that a start that got through would show.
  assert.equal((await api('POST', '/api/stop')).status, 200);
  const before = await observe();
  assert.match(before.transcript, /words for my viewers only/);
  assert.equal(before.transcribing, false);

  const page = await browser.newPage();
  const answers = [];
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.port === String(driver.apiPort)) answers.push([r.request().method(), url.pathname, r.status()]);
  });
  await page.goto(evil.url);
  const apiBase = `http://127.0.0.1:${driver.apiPort}`;

  // A no-cors fetch is sent without asking; the page cannot see the answer, only its effect.
  await page.evaluate((url) => fetch(url, { method: 'POST', mode: 'no-cors' }), `${apiBase}/api/clear`);
  await page.evaluate((url) => fetch(url, { method: 'POST', mode: 'no-cors', body: 'x' }), `${apiBase}/api/start`);
  const sink = await page.evaluate(({ url }) => window.postForm(url, { go: '1' }), { url: `${apiBase}/api/start` });
  const frame = page.frames().find((f) => f.name() === sink);
  assert.ok(frame, 'the form answer frame');
  assert.deepEqual(JSON.parse(await frame.evaluate(() => document.body.innerText)),
    { detail: 'Origin not allowed' });

  const feeds = await page.evaluate(async ({ display, apiPort }) => Promise.all([
    window.tryFeed('display', `ws://127.0.0.1:${display}/ws`),
    window.tryFeed('mount', `ws://127.0.0.1:${apiPort}/obs/ws`),
  ]), { display: driver.displayPort, apiPort: driver.apiPort });
  for (const feed of feeds) {
    assert.equal(feed.opened, false, 'a foreign page opened a caption feed');
    assert.deepEqual(feed.messages, []);
    assert.equal(feed.closed, true);
  }

  assert.deepEqual(answers.filter(([, p]) => p === '/api/clear' || p === '/api/start'), [
    ['POST', '/api/clear', 403],
    ['POST', '/api/start', 403],
    ['POST', '/api/start', 403],
  ]);
  const afterAttack = await observe();
  assert.equal(afterAttack.config, before.config);
  assert.equal(afterAttack.transcribing, false);
  assert.equal(afterAttack.transcript, before.transcript);
  await page.close();
});

test('the display page and its /obs copy still read their own feeds', async () => {
  for (const url of [`http://127.0.0.1:${driver.displayPort}/`, `http://127.0.0.1:${driver.apiPort}/obs/`]) {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
    await page.waitForFunction(() => [...document.querySelectorAll('#transcriptions > div')]
      .some((d) => d.lastElementChild?.textContent === 'words for my viewers only'));
    await page.close();
  }
});
