// Drives the demo page in Debian's chromium against the local chain and the service, as a
// person would: fills the forms, presses the buttons, reads the result areas. Started by
// run-browser-test.sh, which provides the running setup and these variables:
//   PAGE_URL, WRITER_MNEMONIC, WRITER_ADDRESS, CONTRACT_ACCOUNT, SCREENSHOT, and the logs
//   SERVICE_LOG (the run command's output with the access log), PROGRAMS_STDERR, PAGE_LOG.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  assert.ok(v, `${name} is not set`);
  return v;
};
const pageUrl = env('PAGE_URL');
const pageOrigin = new URL(pageUrl).origin;
const serviceOrigin = 'http://127.0.0.1:8000';
const mnemonic = env('WRITER_MNEMONIC');
const contractAccount = env('CONTRACT_ACCOUNT');
const writerAddress = env('WRITER_ADDRESS');
// Each run's chain is new, but a fixed ID would hide a page that shows a stale result.
const recordId = `crate-${process.pid}`;

let browser;
let page;
const posts = []; // {route, status, origin, allowOrigin}
const urls = []; // every URL the page asked for
const preflights = []; // {url, origin, status}

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // The test runs as root (CI does, and so does the network namespace): chromium's sandbox
    // will not start as root, so it is turned off. The page is ours and the namespace has
    // nothing but its own loopback.
    args: ['--no-sandbox'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  page = await context.newPage();
  page.on('request', (request) => urls.push(request.url()));
  page.on('response', async (response) => {
    const request = response.request();
    if (request.method() !== 'POST' || !request.url().startsWith(serviceOrigin)) return;
    const headers = await request.allHeaders();
    posts.push({
      route: new URL(request.url()).pathname,
      status: response.status(),
      origin: headers.origin,
      allowOrigin: response.headers()['access-control-allow-origin'],
    });
  });
  // Preflights are the network service's business and are not page requests; the browser's
  // devtools protocol reports them.
  const cdp = await context.newCDPSession(page);
  const pending = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') pending.set(e.requestId, e.request);
  });
  cdp.on('Network.responseReceived', (e) => {
    const request = pending.get(e.requestId);
    if (request) {
      preflights.push({ url: request.url, origin: request.headers.Origin, status: e.response.status });
    }
  });
  await cdp.send('Network.enable');
  await page.goto(pageUrl);
});

after(async () => {
  await browser?.close();
});

// Fills the writer's fields, then the form's own fields, and submits with the keyboard.
async function submit(formId, fields, { account = mnemonic } = {}) {
  await page.getByLabel('Writer mnemonic').fill(account);
  await page.getByLabel('Contract account').fill(contractAccount);
  const form = page.locator(`#${formId}`);
  const entries = Object.entries(fields);
  for (const [label, value] of entries) await form.getByLabel(label).fill(value);
  const result = form.locator('.result');
  // An emptied area cannot be mistaken for this submission's reply.
  await result.evaluate((area) => area.replaceChildren());
  await form.getByLabel(entries.at(-1)[0]).press('Enter');
  // The service blocks on the chain; a busy 2-core machine may take a while.
  await result.locator('.message', { hasNotText: 'Sending' }).waitFor({ timeout: 60_000 });
  return result;
}

async function expectWrite(result, bodyPattern) {
  assert.match(await result.getAttribute('class'), /\bok\b/, await result.innerText());
  assert.match(await result.locator('.txid').innerText(), /^[0-9a-f]{64}$/);
  assert.match(await result.locator('.reply').innerText(), bodyPattern);
}

async function queryRecord() {
  const result = await submit('query-form', { 'Record ID': recordId });
  assert.match(await result.getAttribute('class'), /\bok\b/, await result.innerText());
  return JSON.parse(await result.locator('.record').innerText());
}

test('the page says it is for development accounts only', async () => {
  assert.match(await page.locator('.devnote').innerText(), /development accounts only/i);
});

test('create, then a query shows the record', async () => {
  const result = await submit('create-form', { 'Record ID': recordId, Description: 'a crate of apples' });
  await expectWrite(result, new RegExp(`^data:created ${recordId} TxID:[0-9a-f]{64}$`));
  const record = await queryRecord();
  assert.deepEqual(record, { id: recordId, desc: 'a crate of apples', creator: contractAccount, updates: [] });
});

test('add an administrator', async () => {
  const result = await submit('admin-form', { 'Address of the new administrator': writerAddress });
  await expectWrite(result, new RegExp(`^data:added administrator ${writerAddress} TxID:`));
});

test('update, then a query shows the update', async () => {
  const result = await submit('update-form', { 'Record ID': recordId, 'Reason for the update': 'sold at the market' });
  await expectWrite(result, new RegExp(`^data:updated ${recordId} TxID:`));
  const record = await queryRecord();
  assert.equal(record.desc, 'a crate of apples');
  assert.equal(record.updates.length, 1);
  assert.equal(record.updates[0].reason, 'sold at the market');
  // The contract names the caller's first identity that is an administrator; both are now.
  assert.ok([contractAccount, writerAddress].includes(record.updates[0].by), record.updates[0].by);
  // The record is pretty-printed: one member per line.
  assert.match(await page.locator('#query-result .record').innerText(), /^\{\n {2}"id": /);
  await page.screenshot({ path: env('SCREENSHOT'), fullPage: true });
});

test('a wrong mnemonic shows the service\'s error text', async () => {
  const words = mnemonic.split(' ');
  words[words.length - 1] = 'apple';
  const result = await submit('create-form', { 'Record ID': `${recordId}-x`, Description: 'never' },
    { account: words.join(' ') });
  assert.match(await result.getAttribute('class'), /\berror\b/);
  assert.equal(await result.locator('.message').innerText(),
    'retrieveAccount err: Mnemonic word [apple] is not valid.');
  assert.equal(await result.locator('.txid').count(), 0);
});

test('an unreachable service gives a readable error', async () => {
  await page.getByLabel('Service address').fill('http://127.0.0.1:9');
  try {
    const result = await submit('query-form', { 'Record ID': recordId });
    assert.match(await result.getAttribute('class'), /\berror\b/);
    assert.match(await result.locator('.message').innerText(), /^No reply from http:\/\/127\.0\.0\.1:9\/query \(/);
  } finally {
    await page.getByLabel('Service address').fill(serviceOrigin);
  }
});

test('every call was cross-origin, preflighted and answered', () => {
  const routes = posts.map((p) => p.route);
  assert.deepEqual(routes, ['/create', '/query', '/addAdmin', '/update', '/query', '/create']);
  for (const p of posts) {
    assert.equal(p.origin, pageOrigin, p.route);
    assert.equal(p.status, 200, p.route);
    assert.equal(p.allowOrigin, '*', p.route);
  }
  for (const route of new Set(routes)) {
    const seen = preflights.filter((p) => p.url === serviceOrigin + route);
    assert.ok(seen.length > 0, `no preflight for ${route}`);
    for (const p of seen) {
      assert.equal(p.origin, pageOrigin, route);
      assert.equal(p.status, 204, route);
    }
  }
  // The service saw them too: its access log has an OPTIONS line for each route.
  const log = readFileSync(env('SERVICE_LOG'), 'utf8');
  for (const route of new Set(routes)) {
    assert.match(log, new RegExp(`\\b204\\b.*OPTIONS.*"${route}"`), `no OPTIONS ${route} in the access log`);
  }
});

test('the mnemonic stays out of URLs, storage and logs', async () => {
  const words = mnemonic.split(' ');
  const forms = [mnemonic, encodeURIComponent(mnemonic), new URLSearchParams({ a: mnemonic }).toString().slice(2)];
  for (const url of [...urls, page.url()]) {
    for (const f of forms) assert.ok(!url.includes(f), `mnemonic in ${url}`);
  }
  const stored = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
  assert.deepEqual(stored, [0, 0, '']);
  // None of its words is in the page server's log, the service's access log (the lines of the
  // run command's output that are not its own, which prints the mnemonic on purpose) or the
  // programs' standard error.
  const logs = {
    'page server log': readFileSync(env('PAGE_LOG'), 'utf8'),
    'access log': readFileSync(env('SERVICE_LOG'), 'utf8').split('\n').filter((l) => l.startsWith('[')).join('\n'),
    'standard error': readFileSync(env('PROGRAMS_STDERR'), 'utf8'),
  };
  assert.ok(logs['access log'].includes('POST'), 'no access log lines');
  for (const [name, text] of Object.entries(logs)) {
    for (const w of words) assert.ok(!text.includes(w), `a mnemonic word in the ${name}`);
  }
});
