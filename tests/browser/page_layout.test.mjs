// The caption page in the sizes a browser source has: the column stands on the bottom edge,
// the newest line and the pending preview always in view; replayed finals fade in their own
// time; a fading line leaves without moving the newer ones; a new look reaches an open page;
// right-to-left lines keep their spacing. A display server run by the test driver.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_display_driver');

let browser;
const displays = [];

async function display(settings = {}) {
  const [d, m] = await Driver.start(driverPath, ['0', JSON.stringify(settings)], /^listening (\d+)$/);
  d.url = `http://127.0.0.1:${m[1]}/`;
  d.final = (text, extra = {}) => d.send({ cmd: 'final', text, user: 'Ann', ...extra });
  d.preview = (text, extra = {}) => d.send({ cmd: 'preview', text, user: 'Ann', ...extra });
  d.set = (name, value) => d.send({ cmd: 'set', name, value });
  displays.push(d);
  return d;
}

async function openPage(url, height = 250) {
  const page = await browser.newPage({ viewport: { width: 1280, height } });
  page.consoleLines = [];
  page.on('console', (msg) => page.consoleLines.push(msg.text()));
  await page.goto(url);
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
  return page;
}

// Each line's text and box, top to bottom, and the view's height.
const layout = (page) => page.evaluate(() => ({
  height: window.innerHeight,
  lines: [...document.querySelectorAll('#transcriptions > div')].map((d) => {
    const r = d.getBoundingClientRect();
    return { text: d.querySelector('.text').textContent, preview: d.classList.contains('preview'), top: r.top, bottom: r.bottom };
  }),
}));

const lastText = (page) => page.evaluate(() => document.querySelector('#transcriptions > div:last-child .text')?.textContent);

// Every line on the page lies wholly inside the view, the newest at the bottom.
function assertAllInView(shown, what) {
  assert.ok(shown.lines.length > 0, `${what}: no lines`);
  for (const line of shown.lines) {
    assert.ok(line.top >= 0 && line.bottom <= shown.height, `${what}: "${line.text}" at ${line.top}..${line.bottom} of ${shown.height}`);
  }
  const last = shown.lines.at(-1);
  assert.ok(shown.height - last.bottom < 60, `${what}: the newest line sits ${shown.height - last.bottom} px above the bottom`);
}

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

test('in a 250-pixel and a 150-pixel source the newest line and the preview stay in view', async () => {
  for (const height of [250, 150]) {
    const d = await display({ fade_after_seconds: 0, max_lines: 100 });
    const page = await openPage(d.url, height);
    for (let i = 1; i <= 12; i++) await d.final(`live ${i}`);
    await page.waitForFunction(() => document.querySelector('#transcriptions > div:last-child .text')?.textContent === 'live 12');
    let shown = await layout(page);
    assertAllInView(shown, `${height} px, finals`);
    assert.equal(shown.lines.at(-1).text, 'live 12');
    assert.ok(shown.lines.length < 12, `${height} px: the oldest lines left (${shown.lines.length} shown)`);
    // What is shown is the newest run of lines, in order.
    const first = Number(shown.lines[0].text.split(' ')[1]);
    assert.deepEqual(shown.lines.map((l) => l.text), shown.lines.map((_, k) => `live ${first + k}`));

    // A long preview that wraps over several rows pushes older lines out, not itself.
    await d.preview('and a preview that goes on '.repeat(12).trim());
    await page.waitForSelector('.preview');
    shown = await layout(page);
    assertAllInView(shown, `${height} px, preview`);
    assert.ok(shown.lines.at(-1).preview);
    await page.close();

    // A page opened during a pause replays its history and shows the newest of it.
    const late = await openPage(d.url, height);
    await late.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length > 0);
    await late.waitForTimeout(100);
    shown = await layout(late);
    assertAllInView(shown, `${height} px, replay`);
    assert.equal(shown.lines.at(-1).text, 'live 12');
    await d.preview('next words');
    await late.waitForSelector('.preview');
    shown = await layout(late);
    assertAllInView(shown, `${height} px, replay then preview`);
    assert.equal(shown.lines.at(-1).text, 'next words');
    await late.close();
  }
});

test('replayed finals fade in their own time; one that would have faded does not come back', async () => {
  const d = await display({ fade_after_seconds: 2 });
  await d.final('long gone');
  const sentGone = Date.now();
  while (Date.now() - sentGone < 1200) await new Promise((r) => setTimeout(r, 50));
  await d.final('half way');
  while (Date.now() - sentGone < 2300) await new Promise((r) => setTimeout(r, 50));
  const page = await openPage(d.url);
  await d.final('brand new');
  await page.waitForFunction(() => document.querySelector('#transcriptions > div:last-child .text')?.textContent === 'brand new');
  const texts = await page.$$eval('#transcriptions .text', (spans) => spans.map((s) => s.textContent));
  assert.deepEqual(texts, ['half way', 'brand new'], 'the final older than the fade time is not replayed');
  // The replayed final, a second older, fades first.
  await page.waitForSelector('#transcriptions > div.fading', { timeout: 5000 });
  const fading = await page.$$eval('#transcriptions > div', (divs) => divs.map((d) => [d.querySelector('.text').textContent, d.classList.contains('fading')]));
  assert.deepEqual(fading, [['half way', true], ['brand new', false]]);
  await page.close();
});

test('a line that fades out moves no newer line', async () => {
  const d = await display({ fade_after_seconds: 1 });
  const page = await openPage(d.url);
  await d.final('first');
  await page.waitForSelector('#transcriptions > div');
  await page.waitForTimeout(400);
  await d.final('second');
  await d.final('third');
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 3);
  await page.waitForTimeout(400);  // past the slide-in
  const before = (await layout(page)).lines.slice(1);
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 2, null, { timeout: 5000 });
  const afterRemoval = (await layout(page)).lines;
  assert.deepEqual(afterRemoval.map((l) => l.text), ['second', 'third']);
  assert.deepEqual(afterRemoval.map((l) => [l.top, l.bottom]), before.map((l) => [l.top, l.bottom]));
  await page.close();
});

test('a new look reaches an open page within a second; a timestamp switch does not reload it', async () => {
  const d = await display({ fade_after_seconds: 0, font_size: 16 });
  const page = await openPage(d.url);
  await d.final('shown before');
  await page.waitForSelector('#transcriptions > div');
  await page.evaluate(() => { window.sameDocument = true; });
  await d.set('show_timestamps', false);
  await d.final('still here');
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 2);
  assert.equal(await page.evaluate(() => window.sameDocument), true, 'show_timestamps needs no reload');

  // No feed retry is involved (its first is after a second): the feed itself tells the page.
  await d.set('font_size', 30);
  await page.waitForFunction(() => getComputedStyle(document.body).fontSize === '30px', null, { timeout: 3000 });
  assert.equal(await page.evaluate(() => window.sameDocument), undefined, 'the page loaded itself anew');
  // The reloaded page replays what was on screen.
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 2);
  await page.close();
});

test('right-to-left lines keep the gap between the name and the text', async () => {
  const d = await display({ fade_after_seconds: 0, show_timestamps: false, translation_languages: ['ar'] });
  const page = await openPage(`${d.url}?lang=ar`);
  await d.final('مرحبا بالجميع', { lang: 'ar' });
  await d.final('Hello everyone', { lang: 'ar' });
  await page.waitForFunction(() => document.querySelectorAll('#transcriptions > div').length === 2);
  const gaps = await page.$$eval('#transcriptions > div', (divs) => divs.map((d) => {
    const user = d.querySelector('.user').getBoundingClientRect();
    const text = d.querySelector('.text').getBoundingClientRect();
    return { rtl: d.matches(':dir(rtl)'), user: d.querySelector('.user').textContent,
      gap: d.matches(':dir(rtl)') ? user.left - text.right : text.left - user.right };
  }));
  assert.deepEqual(gaps.map((g) => [g.rtl, g.user]), [[true, 'Ann:'], [false, 'Ann:']]);
  for (const g of gaps) assert.ok(g.gap >= 9 && g.gap <= 16, `gap ${g.gap} px (${g.rtl ? 'rtl' : 'ltr'})`);
  assert.equal(page.consoleLines.filter((l) => l.startsWith('No captions')).length, 0);
  await page.close();

  // A language that has no captions stays blank, and the console says why.
  const other = await openPage(`${d.url}?lang=de`);
  assert.ok(other.consoleLines.some((l) => l.includes('de') && l.includes('translation.targets') && l.includes('ar')),
    other.consoleLines.join('\n'));
  await other.close();
  const off = await display({ translation_languages: [] });
  const offPage = await openPage(`${off.url}?lang=es`);
  assert.ok(offPage.consoleLines.some((l) => l.includes('translation is off')), offPage.consoleLines.join('\n'));
  await offPage.close();
});
