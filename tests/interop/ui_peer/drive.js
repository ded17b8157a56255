// Drives vesk's built-in page in Debian's chromium through playwright-core,
// one tab at a time. After each action it prints "step <name>" and waits for
// a line on its standard input, so that the test can check the effect
// through the API first; "check <name> <value>" lines report what only the
// browser sees; "done" ends a good run, "error <text>" a failed one.
// Arguments: the API's base URL, the secret, the subscription URL and the
// screenshot folder.
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const [base, secret, subscriptionUrl, shots] = process.argv.slice(2);

const input = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function step(name) {
  console.log('step ' + name);
  const line = await input.next();
  if (line.done) throw new Error('the test went away after ' + name);
}
const check = (name, value) => console.log('check ' + name + ' ' + JSON.stringify(value));

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Nothing but the page's own origin: no updates, sync or background fetches.
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--no-default-browser-check', '--disable-domain-reliability',
           '--disable-client-side-phishing-detection', '--metrics-recording-only'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    page.setDefaultTimeout(15000);
    page.on('dialog', (d) => d.accept());
    const foreign = [];
    const connectionPolls = [];
    const sockets = [];
    const bearers = new Set();
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.origin !== base) foreign.push(r.url());
      if (u.pathname === '/connections') connectionPolls.push(Date.now());
      const auth = r.headers()['authorization'];
      if (auth !== undefined) bearers.add(auth);
    });
    page.on('websocket', (ws) => {
      const entry = { url: ws.url(), opened: Date.now(), closed: null, frames: 0 };
      sockets.push(entry);
      ws.on('framereceived', () => { entry.frames++; });
      ws.on('close', () => { entry.closed = Date.now(); });
    });
    const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
    // act runs `action` and waits for the answer of the call it makes.
    const act = async (action, method, pathname) => {
      const answer = page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === pathname);
      await action();
      const r = await answer;
      if (r.status() >= 400) throw new Error(method + ' ' + pathname + ': ' + r.status() + ' ' + (await r.text()));
    };
    const click = (locator, method, pathname) => act(() => locator.click(), method, pathname);

    // The secret arrives in the fragment, is kept and leaves the address.
    const configs = page.waitForResponse((r) => new URL(r.url()).pathname === '/configs');
    await page.goto(base + '/ui#token=' + encodeURIComponent(secret));
    await configs;
    check('url', page.url());
    check('stored', await page.evaluate(() => localStorage.getItem('vesk-secret')));
    check('field', await page.inputValue('#secret'));
    await page.waitForSelector('#ports .tile');
    await shot('overview');

    await click(page.locator('.btn.mode[data-mode="global"]'), 'PATCH', '/configs');
    await page.waitForSelector('.btn.mode.active[data-mode="global"]');
    await step('mode');

    await page.click('#tabs button[data-tab="proxies"]');
    const card = page.locator('#group-cards .card', { has: page.locator('h3', { hasText: /^pick$/ }) });
    await click(card.locator('button.member', { hasText: /^b$/ }), 'PUT', '/api/proxy-groups/pick/select');
    await card.locator('button.member.now', { hasText: /^b$/ }).waitFor();
    await shot('proxies');
    await step('select');

    await page.click('#tabs button[data-tab="subscriptions"]');
    const form = page.locator('#sub-form');
    await form.locator('[name=name]').fill('feed');
    await form.locator('[name=url]').fill(subscriptionUrl);
    await form.locator('[name=interval]').fill('3600');
    await click(form.locator('button'), 'POST', '/api/subscriptions');
    const row = page.locator('#sub-list tr', { hasText: 'feed' });
    await row.waitFor();
    await step('subscription-added');
    await click(row.locator('button', { hasText: 'Refresh' }), 'POST', '/api/subscriptions/feed/refresh');
    await page.locator('#sub-list tr', { hasText: 'feed' }).locator('td').nth(4).filter({ hasText: /^2$/ }).waitFor();
    await shot('subscriptions');
    await step('subscription-refreshed');

    await page.click('#tabs button[data-tab="groups"]');
    const groupForm = page.locator('#group-form');
    await groupForm.locator('[name=name]').fill('fastest');
    await groupForm.locator('[name=type]').selectOption('url-test');
    await groupForm.locator('[name=url]').fill(base + '/version');
    await groupForm.locator('[name=interval]').fill('600');
    await groupForm.locator('[name=tolerance]').fill('50');
    await groupForm.locator('[name=proxies]').fill('a, c');
    await click(groupForm.locator('button'), 'POST', '/api/proxy-groups');
    const groupRow = page.locator('#group-list tr', { has: page.locator('td', { hasText: /^fastest$/ }) });
    await groupRow.waitFor();
    await shot('groups');
    await step('group-created');
    await click(groupRow.locator('button', { hasText: 'Delete' }), 'DELETE', '/api/proxy-groups/fastest');
    await groupRow.waitFor({ state: 'detached' });
    await step('group-deleted');

    await page.click('#tabs button[data-tab="rules"]');
    await page.locator('#rule-target option[value="pick"]').waitFor({ state: 'attached' });
    await page.selectOption('#rule-type', 'DOMAIN-SUFFIX');
    await page.fill('#rule-payload', 'ui.example');
    await page.selectOption('#rule-target', 'pick');
    await click(page.locator('#rule-form button'), 'POST', '/rules');
    const added = page.locator('#rule-list li', { hasText: 'DOMAIN-SUFFIX,ui.example,pick' });
    await added.waitFor();
    await step('rule-added');
    const first = page.locator('#rule-list li').first();
    await act(() => added.dragTo(first), 'POST', '/rules/reorder');
    await page.locator('#rule-list li').first().filter({ hasText: 'ui.example' }).waitFor();
    await page.fill('#rule-filter', 'UI.EXAMPLE');
    check('filtered', await page.locator('#rule-list li').allTextContents());
    await shot('rules');
    await page.fill('#rule-filter', '');
    await step('rule-moved');
    await click(page.locator('#save-config'), 'POST', '/api/config/save');
    await step('saved');
    await click(page.locator('#rule-list li', { hasText: 'ui.example' }).locator('button'), 'DELETE', '/rules/0');
    await page.locator('#rule-list li', { hasText: 'ui.example' }).waitFor({ state: 'detached' });
    await step('rule-deleted');

    await page.click('#tabs button[data-tab="subscriptions"]');
    const fed = page.locator('#sub-list tr', { hasText: 'feed' });
    await click(fed.locator('button', { hasText: 'Delete' }), 'DELETE', '/api/subscriptions/feed');
    await fed.waitFor({ state: 'detached' });
    await step('subscription-deleted');

    // Back on the overview: the connection poll runs every 2 s, and a
    // closed rates socket is reopened 2 s later; hidden, the page closes
    // the socket and stops polling, shown again it reopens it.
    const until = async (done, ms) => {
      const start = Date.now();
      while (!done() && Date.now() - start < ms) await page.waitForTimeout(25);
    };
    const polled = connectionPolls.length;
    await page.click('#tabs button[data-tab="overview"]');
    const before = sockets.length;
    const closedAt = await page.evaluate(() => { traffic.close(); return Date.now(); });
    // The first poll follows the tab's own load; the interval's come after.
    await until(() => sockets.length > before && connectionPolls.length >= polled + 3, 8000);
    const reopened = sockets[sockets.length - 1];
    check('reconnect-ms', sockets.length > before ? reopened.opened - closedAt : -1);
    const polls = connectionPolls.slice(polled);
    check('poll-gap-ms', polls.length >= 3 ? polls[2] - polls[1] : -1);
    await until(() => reopened.frames > 0, 3000);
    check('frames', reopened.frames);
    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { value: h, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    const hiddenPolls = connectionPolls.length;
    await until(() => reopened.closed !== null, 3000);
    check('closed-when-hidden', reopened.closed !== null);
    await page.waitForTimeout(2200);
    check('polls-while-hidden', connectionPolls.length - hiddenPolls);
    const whileHidden = sockets.length;
    await setHidden(false);
    await until(() => sockets.length > whileHidden, 3000);
    check('reopened-when-shown', sockets.length > whileHidden);
    check('sockets', sockets.map((s) => s.url));
    check('bearers', [...bearers]);
    check('foreign', foreign);
    await shot('overview-after');
  } finally {
    await browser.close();
  }
}

main().then(() => { console.log('done'); process.exit(0); },
            (e) => { console.log('error ' + String(e && e.stack || e).replace(/\n/g, ' | ')); process.exit(1); });
