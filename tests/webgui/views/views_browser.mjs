// Opens every view of the menu in Debian's chromium (headless, through
// playwright-core) with an administrator's session, and the edit form of
// the last entry of every list on it: no console error, no answer >= 400,
// no text key shown in place of its text, and each configuration view
// shows controls. Run by ViewsBrowser_test inside the service's network
// namespace; nothing leaves the machine.
//
// Environment: VX_GUI_URL, VX_GUI_USER, VX_GUI_PASSWORD, VX_CHROMIUM.
// Prints one line per check; exit status 0 when every check passed.

import { chromium } from 'playwright-core';
import https from 'node:https';

const baseUrl = process.env.VX_GUI_URL.replace(/\/?$/, '/');
const timeout = 45000;
// Text keys of the GUI's own strings files; a view that shows one lacks
// its text.
const rawKey = /\b(?:config|title|menu|enum|list|common|dialog|validation|commands)\.[A-Za-z_][\w.-]*/g;

const failures = [];
function check(ok, what, detail = '') {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `: ${detail}` : ''}`);
    if (!ok) failures.push(what);
}

function request(method, rel, body) {
    return new Promise((resolve, reject) => {
        const req = https.request(new URL(rel, baseUrl), {
            method, rejectUnauthorized: false, headers: { 'Content-Type': 'application/json' },
        }, (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
        });
        req.on('error', reject);
        req.setTimeout(timeout, () => req.destroy(new Error(`${method} ${rel} timed out`)));
        req.end(body);
    });
}

const login = await request('POST', 'api/login', JSON.stringify({
    username: process.env.VX_GUI_USER, password: process.env.VX_GUI_PASSWORD }));
const cookie = /(?:^|;\s*)value=([0-9a-f]{32})/.exec(String(login.headers['set-cookie'] || ''));
check(login.status === 200 && cookie !== null, 'the service gives a session', `${login.status} ${login.text}`);
if (!cookie) process.exit(1);

const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-default-browser-check'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: process.env.VX_CHROMIUM || '/usr/bin/chromium',
                                        headless: true, args, timeout });
const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US' });
await context.addCookies([{ name: 'value', value: cookie[1], url: baseUrl }]);
const page = await context.newPage();
page.setDefaultTimeout(timeout);
let problems = [];
page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.request().method()} ${r.url()}`); });

// Waits until the view's requests are answered, then reports what the
// browser saw and which text keys the area shows.
async function settled(what, area) {
    await page.waitForLoadState('networkidle');
    const text = await page.locator(area).first().innerText();
    const keys = [...new Set(text.match(rawKey) || [])];
    check(problems.length === 0, `${what}: no console error and no failed request`, problems.join(' || '));
    check(keys.length === 0, `${what}: every text is shown`, keys.join(', '));
    problems = [];
}

await page.goto(`${baseUrl}gs.html`, { waitUntil: 'load' });
await page.locator('#zv-menu a[data-menu-id]').first().waitFor({ state: 'visible' });
await settled('main page', 'body');

const menu = JSON.parse((await request('GET', 'langs/menu_structure.json')).text);
const flatten = (entries) => entries.flatMap((e) => [e, ...flatten(e.children || [])]);
for (const entry of flatten(menu).filter((e) => e.view)) {
    await page.goto(`${baseUrl}gs.html#!/${entry.id}`);
    await page.waitForURL((u) => u.hash === `#!/${entry.id}`);
    if (entry.view.startsWith('views/conf/')) {
        const shown = page.locator('#zv-view .zv-control, #zv-view .zv-command, #zv-view a[href^="#!/"]').first();
        const appeared = await shown.waitFor({ state: 'visible' }).then(() => true, () => false);
        check(appeared, `${entry.id}: the view shows its controls`);
    }
    await settled(entry.id, '#zv-view');
    // The entry form of every list that has entries.
    const lists = page.locator('#zv-view .zv-object-list');
    for (let i = 0; i < (await lists.count()); ++i) {
        const edit = lists.nth(i).locator(':scope > table .zv-edit');
        if ((await edit.count()) === 0) continue;
        await edit.last().click();
        const form = lists.nth(i).locator('.zv-entry-form').first();
        await form.waitFor({ state: 'visible' });
        check((await form.locator('.zv-control').count()) > 0, `${entry.id}: list ${i + 1} edits an entry`);
        await settled(`${entry.id}: list ${i + 1}'s entry form`, '#zv-view');
        await form.locator('.zv-entry-cancel').click();
        await form.waitFor({ state: 'detached' });
    }
}

await browser.close();
console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
process.exit(failures.length ? 1 : 0);
