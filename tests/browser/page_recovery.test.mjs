// An open caption page through what a streamer's set-up goes through: the real executable
// restarted under it, and a new look set through the control API. The executable transcribes
// into a fake recogniser run by the test driver.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_backend_driver');
const settings = ['display:', '  fade_after_seconds: 0', '  font_size: 16', ''].join('\n');

let browser;
let driver;

const texts = (page) => page.$$eval('#transcriptions .text', (spans) => spans.map((s) => s.textContent));

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const [d, m] = await Driver.start(driverPath, [settings], /^listening (\d+) (\d+)$/, 60000);
  driver = d;
  driver.displayPort = Number(m[2]);
});

after(async () => {
  await browser?.close();
  if (driver) assert.equal(await driver.stop(), 0, 'the executable did not end cleanly');
});

test('a page open through a restart of the back end shows the next recording\'s captions', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 250 } });
  const url = `http://127.0.0.1:${driver.displayPort}/`;
  const navigations = [];
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
  page.consoleLines = [];
  page.on('console', (msg) => page.consoleLines.push(msg.text()));
  await page.goto(url);
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
  await driver.send({ cmd: 'final', text: 'before the restart' });
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 1);

  // Down long enough for the page's first two tries to find nothing.
  await driver.send({ cmd: 'restart', down_ms: 3500 });
  await driver.send({ cmd: 'final', text: 'after the restart' });
  await page.waitForFunction(() => [...document.querySelectorAll('#transcriptions .text')]
    .some((s) => s.textContent === 'after the restart'), null, { timeout: 20000 });
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
  await driver.send({ cmd: 'preview', text: 'live again' });
  await page.waitForSelector('.preview');
  assert.deepEqual(await texts(page), ['after the restart', 'live again']);
  assert.ok(page.consoleLines.includes('WebSocket closed. Attempting to reconnect...'));
  // Only ever the page itself: never the browser's error page.
  assert.ok(navigations.length >= 2, navigations.join(' '));
  for (const n of navigations) assert.equal(n, url);
  await page.close();
});

test('a look set through the control API reaches an open page', async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${driver.displayPort}/`);
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '16px');
  await driver.send({ cmd: 'put', settings: { display: { font_size: 34, text_color: '#FFFF00' } } });
  await page.waitForFunction(() => getComputedStyle(document.body).fontSize === '34px', null, { timeout: 3000 });
  await driver.send({ cmd: 'final', text: 'in yellow' });
  await page.waitForFunction(() => [...document.querySelectorAll('#transcriptions .text')]
    .some((s) => s.textContent === 'in yellow'));
  const colour = await page.$eval('#transcriptions > div:last-child .text', (s) => getComputedStyle(s).color);
  assert.equal(colour, 'rgb(255, 255, 0)');
  await page.close();
});
