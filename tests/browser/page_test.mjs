// Drives the control page of a running service in headless Chromium:
//   node page_test.mjs http://127.0.0.1:17890/ INVITATION DESTINATION
// Prints "page ok" and exits 0 when every step holds; otherwise the failure.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [url, invitation, destination] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
// Root on a machine without network: no sandbox, no background traffic.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

const shownAsIndentedJson = (text) => {
  try { return JSON.stringify(JSON.parse(text), null, 2) === text; } catch { return false; }
};

try {
  const page = browser.pages()[0] ?? await browser.newPage();
  await page.clock.install();  // the 10-second refresh runs on a clock the test moves

  // Hold the first status reply back to see the text before it.
  let releaseFirst;
  const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
  let statusCalls = 0;
  await page.route('**/health', async (route) => {
    if (++statusCalls === 1) await firstHeld;
    await route.continue();
  });

  await page.goto(url);
  const out = page.locator('#out');
  assert.equal(await out.textContent(), 'A carregar…');
  releaseFirst();
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"platform"'));
  const state = await out.textContent();
  assert.ok(shownAsIndentedJson(state), state);
  assert.equal(JSON.parse(state).platform, 'linux/amd64');

  await page.fill('#code', invitation);
  await page.click('text=ATIVAR E OBTER ROTAS');
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"ok"'));
  const activated = await out.textContent();
  assert.ok(shownAsIndentedJson(activated), activated);
  assert.deepEqual(JSON.parse(activated), { ok: true, routes: 3 });

  await page.fill('#dest', destination);
  await page.click('text=MEDIR E ESCOLHER');
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"selected"'),
                             null, { timeout: 120000 });
  const optimised = await out.textContent();
  assert.ok(shownAsIndentedJson(optimised), optimised);
  const reply = JSON.parse(optimised);
  assert.equal(reply.ok, true);
  assert.equal(reply.selected, 'DIRECT');
  assert.equal(reply.probes.length, 3);

  // Within ten seconds the periodic refresh shows the state again.
  await page.clock.runFor(10000);
  await page.waitForFunction(() => document.getElementById('out').textContent.includes('"platform"'));
  console.log('page ok');
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
