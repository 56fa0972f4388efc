// Opens every view of the menu in Debian's chromium (headless, through
// playwright-core) with an administrator's session, the edit form of every
// entry of its lists, and of the last entry of the lists inside those: no
// console error, no answer >= 400, no text key shown in place of its text,
// and each configuration view shows controls. Run by ViewsBrowser_test
// inside the service's network namespace; nothing leaves the machine.
//
// Before that, the session's configuration gets the access, SMTP relay,
// report and alert settings of a configuration with entries in every list
// (VX_MODEL_DUMP prints its model for VX_RICH_CONFIG), so that every kind
// of entry form opens.
//
// Environment: VX_GUI_URL, VX_GUI_SESSION (an administrator's session
// cookie value), VX_CHROMIUM, VX_MODEL_DUMP, VX_RICH_CONFIG.
// Prints one line per check; exit status 0 when every check passed.

import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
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
    return ok;
}

function request(method, rel, body, session) {
    return new Promise((resolve, reject) => {
        const req = https.request(new URL(rel, baseUrl), {
            method, rejectUnauthorized: false,
            headers: { 'Content-Type': 'application/json', ...(session ? { Cookie: `value=${session}` } : {}) },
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

const session = process.env.VX_GUI_SESSION;

const rich = JSON.parse(execFileSync(process.env.VX_MODEL_DUMP, [process.env.VX_RICH_CONFIG],
                                     { encoding: 'utf8', maxBuffer: 64 << 20 }).split('\n')[0]);
// Lists first, then what refers to them: a reference must name an entry
// the configuration already has.
const at = (branch) => JSON.parse(JSON.stringify(branch.split('/').reduce((node, piece) => node[piece], rich)));
const without = (value, strip) => { strip(value); return value; };
const steps = [
    ['access/browser_lists'], ['access/contenttype_lists'], ['access/file_lists'], ['access/url_lists'],
    ['access/lockpage'], ['access/networks/groups'], ['access/networks/group_priority'],
    ['access/permissions', (v) => Object.values(v.permission_sets).forEach((set) => { set.extends = ''; })],
    ['access/permissions'], ['access/networks'],
    // A mailbox file the API takes lies below the installation.
    ['services/smtp/scansettings'], ['services/smtp', (v) => Object.values(v.routes).forEach((route) => {
        if (route.mailbox_file) route.mailbox_file = 'mail/archive';
    })],
    ['reports', (v) => { v.autoreporting = {}; }], ['reports'], ['global/alerts'],
];
for (const [branch, strip] of steps) {
    const value = strip ? without(at(branch), strip) : at(branch);
    const answer = await request('POST', `api/config/${branch}`, JSON.stringify(value), session);
    check(answer.status === 200, `the session takes the ${branch} settings with entries`, `${answer.status} ${answer.text}`);
}

const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-default-browser-check'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: process.env.VX_CHROMIUM || '/usr/bin/chromium',
                                        headless: true, args, timeout });
const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US' });
await context.addCookies([{ name: 'value', value: session, url: baseUrl }]);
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
    // The form of every entry of every list.
    const lists = page.locator('#zv-view .zv-object-list');
    for (let i = 0; i < (await lists.count()); ++i) {
      const edits = lists.nth(i).locator(':scope > table .zv-edit');
      for (let e = 0; e < (await edits.count()); ++e) {
        await edits.nth(e).click();
        const form = lists.nth(i).locator('.zv-entry-form').first();
        await form.waitFor({ state: 'visible' });
        check((await form.locator('.zv-control').count()) > 0, `${entry.id}: list ${i + 1} edits entry ${e + 1}`);
        await settled(`${entry.id}: list ${i + 1}, entry ${e + 1}'s form`, '#zv-view');
        // The lists inside the entry (a permission set's URL rules, a scan
        // setting's spam rules, ...) edit their entries too.
        const inner = form.locator('.zv-object-list');
        for (let j = 0; j < (await inner.count()); ++j) {
            const innerEdit = inner.nth(j).locator(':scope > table .zv-edit');
            if ((await innerEdit.count()) === 0) continue;
            await innerEdit.last().click();
            const innerForm = inner.nth(j).locator('.zv-entry-form').first();
            await innerForm.waitFor({ state: 'visible' });
            check((await innerForm.locator('.zv-control').count()) > 0,
                  `${entry.id}: list ${i + 1}, entry ${e + 1}, inner list ${j + 1} edits an entry`);
            await settled(`${entry.id}: list ${i + 1}, entry ${e + 1}, inner list ${j + 1}'s entry form`, '#zv-view');
            await innerForm.locator('.zv-entry-cancel').click();
            await innerForm.waitFor({ state: 'detached' });
        }
        await form.locator('.zv-entry-cancel').first().click();
        await form.waitFor({ state: 'detached' });
      }
    }
}

// Lists of other shapes than an object of objects, and keywords in
// another case than their enumeration's.
async function openView(id) {
    await page.goto(`${baseUrl}gs.html#!/${id}`);
    await page.waitForURL((u) => u.hash === `#!/${id}`);
    await page.locator('#zv-view .zv-object-list').first().waitFor({ state: 'visible' });
    await page.waitForLoadState('networkidle');
}
async function apiValue(rel) {
    const answer = await request('GET', `api/${rel}`, undefined, session);
    return answer.status === 200 ? JSON.parse(answer.text) : `${answer.status} ${answer.text}`;
}
const fieldInput = (form, key) => form.locator(`[id^="zv-${key.replace(/\./g, '-')}-"]`).first();

// A new URL list (an entry that is itself a list) stores the items added to it.
await openView('url_lists');
const urlLists = page.locator('#zv-view .zv-object-list').first();
await urlLists.locator(':scope > .zv-add').click();
const prompt = page.locator('.zv-dialog').first();
await prompt.locator('.zv-dialog-input').fill('gui_new_list');
await prompt.locator('.zv-dialog-ok').click();
const urlForm = urlLists.locator('.zv-entry-form').first();
await urlForm.waitFor({ state: 'visible' });
const urlItems = urlForm.locator('.zv-container-list').first();
for (const item of ['.example.org', 'www.example.com']) {
    await urlItems.locator('.zv-add').click();
    await urlItems.locator('input[name=value]').last().fill(item);
}
await urlForm.locator('.zv-entry-ok').click();
await urlForm.waitFor({ state: 'detached', timeout: 10000 }).catch(() => {});
const storedList = await apiValue('config/access/url_lists/gui_new_list');
check(JSON.stringify(storedList) === '[".example.org","www.example.com"]', 'a new URL list stores its items',
      JSON.stringify(storedList));
check(await urlLists.locator(':scope > table tr[data-entry-name="gui_new_list"]').isVisible(),
      'the new URL list is listed');
await settled('url_lists: a new entry with items', '#zv-view');

// The greylist exceptions (an array of objects) are listed, and an edit
// is saved with the section.
await openView('smtp');
const ignoreList = page.locator('#zv-view .zv-object-list')
    .filter({ has: page.locator('tr[data-entry-name]', { hasText: '192.0.2.0/24' }) });
const ignoreRow = ignoreList.locator(':scope > table tr[data-entry-name]', { hasText: '192.0.2.0/24' });
check((await ignoreList.locator(':scope > table tr[data-entry-name]').count()) === 3,
      'smtp: the greylist exceptions are listed');
if ((await ignoreRow.count()) === 1) {
    await ignoreRow.locator('.zv-edit').click();
    const ignoreForm = ignoreList.locator('.zv-entry-form').first();
    await ignoreForm.waitFor({ state: 'visible' });
    const ipmask = fieldInput(ignoreForm, 'config.services.smtp.receive.greylist.ignore.ipmask');
    check((await ipmask.inputValue()) === '192.0.2.0/24', 'smtp: a greylist exception\'s form shows its fields');
    await ipmask.fill('192.0.2.0/25');
    await ignoreForm.locator('.zv-entry-ok').click();
    await ignoreForm.waitFor({ state: 'detached' });
    const save = page.locator('#zv-view .zv-section .zv-save').first();
    const invalid = await page.locator('#zv-view input.ng-invalid').evaluateAll((l) => l.map((i) => `${i.id}=${i.value}`));
    if (check(await save.isEnabled(), 'smtp: Save follows the changed exception', invalid.join(', '))) {
        const saved = page.waitForResponse((r) => r.request().method() === 'POST');
        await save.click();
        check((await saved).status() === 200, 'smtp: the section with the changed exception is saved');
    }
    const ignore = await apiValue('config/services/smtp/receive/greylist/ignore');
    check(Array.isArray(ignore) && ignore.length === 3 && ignore.some((e) => e.ipmask === '192.0.2.0/25') &&
          !ignore.some((e) => e.ipmask === '192.0.2.0/24'), 'smtp: the service has the changed exception',
          JSON.stringify(ignore));
}
await settled('smtp: greylist exceptions', '#zv-view');

// A content type list's items (an array of objects) are listed in its form.
await openView('contenttype_lists');
const typesList = page.locator('#zv-view .zv-object-list').first();
await typesList.locator(':scope > table tr[data-entry-name="types"] .zv-edit').click();
const typesForm = typesList.locator('.zv-entry-form').first();
await typesForm.waitFor({ state: 'visible' });
check((await typesForm.locator('.zv-object-list table tr[data-entry-name]').count()) === 3,
      'contenttype_lists: the items of a list are listed');
await typesForm.locator('.zv-entry-cancel').first().click();
await settled('contenttype_lists: items', '#zv-view');

// A network rule's result read back as "ALLOW" shows its choice.
await openView('networks');
const rule = page.locator('#zv-view .zv-object-list tr[data-entry-name="002"]').first();
await rule.locator('.zv-edit').click();
const ruleForm = page.locator('#zv-view .zv-entry-form').first();
await ruleForm.waitFor({ state: 'visible' });
const result = fieldInput(ruleForm, 'config.access.networks.rules.result');
const shown = await result.evaluate((s) => {
    const o = s.options[s.selectedIndex];
    return o ? `${o.value}|${o.textContent.trim()}` : '';
});
check(/^[^?|][^|]*\|\S/.test(shown), 'networks: a keyword in capitals shows its choice', shown);
await ruleForm.locator('.zv-entry-cancel').first().click();
await settled('networks: keyword in capitals', '#zv-view');

await browser.close();
console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
process.exit(failures.length ? 1 : 0);
