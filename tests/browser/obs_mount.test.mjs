// The caption page mounted on the control port (/obs/) in a real browser: the real executable
// transcribes from the virtual microphone into a fake recogniser run by the test driver.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_backend_driver');
const fontFile = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const settings = [
  'display:',
  '  font_source: Custom File',
  '  font_family: DejaVuSans',
  '  fade_after_seconds: 0',
  '',
].join('\n');

let browser;
let driver;

const captionTexts = (page) => page.$$eval('#transcriptions > div', (divs) =>
  divs.map((d) => [d.className, d.lastElementChild?.textContent]));

async function openFeedPage(url) {
  const page = await browser.newPage();
  page.fontResponses = [];
  page.on('response', (r) => {
    if (r.url().includes('/fonts/')) {
      page.fontResponses.push([decodeURIComponent(new URL(r.url()).pathname), r.status(), r.headers()['content-type']]);
    }
  });
  await page.goto(url);
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
  return page;
}

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const [d, m] = await Driver.start(driverPath, [settings, fontFile], /^listening (\d+) (\d+)$/, 60000);
  driver = d;
  driver.apiPort = Number(m[1]);
  driver.displayPort = Number(m[2]);
});

after(async () => {
  await browser?.close();
  if (driver) assert.equal(await driver.stop(), 0, 'the executable did not end cleanly');
});

test('/obs/ on the control port shows live captions in the user\'s font', async () => {
  const page = await openFeedPage(`http://127.0.0.1:${driver.apiPort}/obs/`);
  await driver.send({ cmd: 'preview', text: 'hello wor' });
  await page.waitForFunction(() => document.querySelector('#transcriptions > div.preview') !== null);
  await driver.send({ cmd: 'final', text: 'hello world' });
  await page.waitForFunction(() => {
    const divs = document.querySelectorAll('#transcriptions > div');
    return divs.length === 1 && !divs[0].classList.contains('preview');
  });
  assert.deepEqual((await captionTexts(page)).map(([, text]) => text), ['hello world']);

  await page.evaluate(() => document.fonts.ready);
  const families = await page.evaluate(() => [...document.fonts]
    .filter((f) => f.family.replace(/['"]/g, '') === 'DejaVuSans').map((f) => f.status));
  assert.deepEqual(families, ['loaded']);
  assert.deepEqual(page.fontResponses, [['/obs/fonts/DejaVuSans.ttf', 200, 'font/ttf']]);
  const bodyFont = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(bodyFont, /DejaVuSans/);
  await page.close();
});

test('the mount and the display port share one caption history', async () => {
  const mounted = await openFeedPage(`http://127.0.0.1:${driver.apiPort}/obs/`);
  await driver.send({ cmd: 'final', text: 'shared caption' });
  await mounted.waitForFunction(() => [...document.querySelectorAll('#transcriptions > div')]
    .some((d) => d.lastElementChild?.textContent === 'shared caption'));
  // A page opened later on the display port gets the same caption in its replay.
  const direct = await openFeedPage(`http://127.0.0.1:${driver.displayPort}/`);
  await direct.waitForFunction(() => [...document.querySelectorAll('#transcriptions > div')]
    .some((d) => d.lastElementChild?.textContent === 'shared caption'));
  await mounted.close();
  await direct.close();
});
