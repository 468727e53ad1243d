// The caption page in a real browser: a display server run by the test driver, captions
// pushed through the server's broadcast path, the page loaded by headless Chromium.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_display_driver');

// One display server process run by the driver.
async function startDisplay(settings = {}, port = 0) {
  const [d, m] = await Driver.start(driverPath, [String(port), JSON.stringify(settings)], /^listening (\d+)$/);
  d.port = Number(m[1]);
  d.url = `http://127.0.0.1:${d.port}/`;
  d.final = (text, user = 'Ann') => d.send({ cmd: 'final', text, user });
  d.preview = (text, user = 'Ann') => d.send({ cmd: 'preview', text, user });
  d.set = (name, value) => d.send({ cmd: 'set', name, value });
  return d;
}

let browser;
const displays = [];
async function display(settings, port) {
  const d = await startDisplay(settings, port);
  displays.push(d);
  return d;
}

async function openPage(d) {
  const page = await browser.newPage();
  page.consoleLines = [];
  page.on('console', (msg) => page.consoleLines.push(msg.text()));
  await page.goto(d.url);
  await waitForFeed(page);
  return page;
}

// The page's socket is open once the server lists it; a caption pushed before could miss it.
async function waitForFeed(page) {
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
}

const lines = (page) => page.$$eval('#transcriptions > div', (divs) => divs.map((d) => ({
  cls: d.className,
  text: d.textContent,
  spans: [...d.children].map((s) => [s.className, s.textContent]),
})));

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  for (const d of displays) await d.stop();
});

test('pending preview in italics with its indicator, then the final takes its place', async () => {
  const d = await display({ fade_after_seconds: 0, show_timestamps: true });
  const page = await openPage(d);
  await d.preview('hello wor', 'Ann');
  await page.waitForSelector('#transcriptions > div.transcription.preview');
  let shown = await lines(page);
  assert.equal(shown.length, 1);
  assert.deepEqual(shown[0].spans.map(([c]) => c), ['timestamp', 'user', 'preview-indicator', 'text']);
  assert.match(shown[0].spans[0][1], /^\[\d\d:\d\d:\d\d\]$/);
  assert.deepEqual(shown[0].spans.slice(1), [['user', 'Ann:'], ['preview-indicator', '[...]'], ['text', 'hello wor']]);
  const style = await page.$eval('#transcriptions > div', (el) => getComputedStyle(el).fontStyle);
  assert.equal(style, 'italic');
  await page.$eval('#transcriptions > div', (el) => { el.dataset.marker = 'preview'; });

  await d.preview('hello world', 'Ann');
  await page.waitForFunction(() => document.querySelector('.preview .text')?.textContent === 'hello world');
  assert.equal((await lines(page)).length, 1, 'a second preview updates the same line');

  await d.final('Hello world.', 'Ann');
  await page.waitForSelector('#transcriptions > div.transcription:not(.preview)');
  shown = await lines(page);
  assert.equal(shown.length, 1);
  assert.equal(shown[0].cls, 'transcription');
  assert.deepEqual(shown[0].spans.map(([c]) => c), ['timestamp', 'user', 'text']);
  assert.equal(await page.$eval('#transcriptions > div', (el) => el.dataset.marker), 'preview', 'same element');
  assert.equal(await page.$eval('#transcriptions > div', (el) => getComputedStyle(el).fontStyle), 'normal');

  await d.set('show_timestamps', false);
  await d.final('no stamp', '   ');
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 2);
  shown = await lines(page);
  assert.deepEqual(shown[1].spans, [['text', 'no stamp']], 'no timestamp span, no blank user span');
  await page.close();
});

test('markup in captions is shown literally and the styled line looks right', async () => {
  const d = await display({ fade_after_seconds: 0, user_color: '#FF8800', text_color: '#00FFFF',
    background_color: '#202060CC', font_size: 28 });
  const page = await openPage(d);
  await d.final('<b>bold</b> & <img src=x onerror="window.pwned=1">', '<i>Eve</i>');
  await page.waitForSelector('#transcriptions > div');
  const shown = await lines(page);
  assert.deepEqual(shown[0].spans.slice(1), [['user', '<i>Eve</i>:'], ['text', '<b>bold</b> & <img src=x onerror="window.pwned=1">']]);
  assert.equal(await page.$$eval('#transcriptions b, #transcriptions i, #transcriptions img', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  const colours = await page.$eval('#transcriptions > div', (el) => ({
    background: getComputedStyle(el).backgroundColor,
    user: getComputedStyle(el.querySelector('.user')).color,
    text: getComputedStyle(el.querySelector('.text')).color,
    size: getComputedStyle(document.body).fontSize,
  }));
  assert.deepEqual(colours, { background: 'rgba(32, 32, 96, 0.8)', user: 'rgb(255, 136, 0)', text: 'rgb(0, 255, 255)', size: '28px' });

  await d.final('Captions for everyone.', 'Ann');
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 2);
  await page.waitForTimeout(400);  // let the slide-in animation finish before the picture
  const dir = path.join(buildDir, 'browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  await page.locator('#transcriptions > div').nth(1).screenshot({ path: path.join(dir, 'caption-line.png') });
  await page.close();
});

test('final lines fade out after fade_after_seconds; previews never fade', async () => {
  const d = await display({ fade_after_seconds: 1 });
  const page = await openPage(d);
  await d.final('fades', 'Ann');
  await d.preview('stays', 'Ann');
  const started = Date.now();
  await page.waitForSelector('#transcriptions > div.fading', { timeout: 5000 });
  const fadedAt = Date.now() - started;
  assert.ok(fadedAt >= 800, `faded after ${fadedAt} ms`);
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 1, null, { timeout: 5000 });
  await page.waitForTimeout(1500);
  const shown = await lines(page);
  assert.equal(shown.length, 1);
  assert.equal(shown[0].cls, 'transcription preview', 'the preview is still there, not fading');
  await page.close();
});

test('the line limit keeps the newest lines; with 0 only a pending preview stays', async () => {
  const d = await display({ fade_after_seconds: 0, max_lines: 3 });
  let page = await openPage(d);
  for (let i = 1; i <= 5; i++) await d.final(`line ${i}`);
  await page.waitForFunction(() => document.querySelector('#transcriptions > div:last-child .text')?.textContent === 'line 5');
  assert.deepEqual((await lines(page)).map((l) => l.spans.at(-1)[1]), ['line 3', 'line 4', 'line 5']);
  await d.preview('pending');
  await page.waitForSelector('.preview');
  assert.deepEqual((await lines(page)).map((l) => l.spans.at(-1)[1]), ['line 4', 'line 5', 'pending']);
  await page.close();

  await d.set('max_lines', 0);  // reaches the page at its next load
  page = await openPage(d);
  assert.equal((await lines(page)).length, 0, 'replayed finals are removed at once');
  await d.preview('only me');
  await page.waitForSelector('.preview');
  assert.equal((await lines(page)).length, 1, 'the pending preview stays as the only line');
  await d.final('gone at once');
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 0);
  await page.close();
});

test('a custom font file is loaded through @font-face', async () => {
  const fontsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-fonts-'));
  fs.copyFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', path.join(fontsDir, 'My Font.TTF'));
  const d = await display({ fonts_dir: fontsDir, font_source: 'Custom File', font_family: 'My Font' });
  const page = await browser.newPage();
  const fontResponses = [];
  page.on('response', (r) => { if (r.url().includes('/fonts/')) fontResponses.push([decodeURIComponent(new URL(r.url()).pathname), r.status(), r.headers()['content-type']]); });
  await page.goto(d.url);
  await waitForFeed(page);
  await d.final('In my font');
  await page.waitForSelector('#transcriptions > div');
  await page.evaluate(() => document.fonts.ready);
  const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.family.replace(/['"]/g, '') === 'My Font').map((f) => f.status));
  assert.deepEqual(loaded, ['loaded']);
  assert.deepEqual(fontResponses, [['/fonts/My Font.TTF', 200, 'font/ttf']]);
  await page.close();
  fs.rmSync(fontsDir, { recursive: true, force: true });
});

test('after the server restarts the page reloads and shows the replay', async () => {
  const first = await display({ fade_after_seconds: 0 });
  const port = first.port;
  const page = await openPage(first);
  await first.final('before restart');
  await page.waitForSelector('#transcriptions > div');
  await first.stop();
  const second = await display({ fade_after_seconds: 0 }, port);
  for (let i = 1; i <= 3; i++) await second.final(`replayed ${i}`);
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 3, null, { timeout: 15000 });
  assert.deepEqual((await lines(page)).map((l) => l.spans.at(-1)[1]), ['replayed 1', 'replayed 2', 'replayed 3']);
  assert.ok(page.consoleLines.includes('WebSocket closed. Attempting to reconnect...'));
  await page.close();
});
