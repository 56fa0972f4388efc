// Drives chromium against a freshly installed service as a new
// administrator meets it: the login refused while no password is set (and
// how to set one), the password tool, a write lock that another session
// holds (who and since when, on the main page), a commit refused with its
// reason, a value too long for the configuration file refused at Save with
// its limit, a commit after the session's link to the remote manager was
// lost (what a long idle span does to it), a read account's views without
// edit controls, and the log views' note on the part of the log they show.
// Run by the service's program test inside the service's network
// namespace; nothing leaves the machine.
//
// Environment:
//   VX_GUI_URL              the web API listener, e.g. https://127.0.0.1:443/
//   VX_GUI_ROOT_PASSWORD    the password the script gives root (none is set)
//   VX_GUI_READER           a configured account with read rights only
//   VX_GUI_READER_PASSWORD  the password the script gives it
//   VX_GUI_HOLDER           another account with write rights (holds the lock)
//   VX_GUI_HOLDER_PASSWORD  the password the script gives it
//   VX_GUI_TOOL             the installed service program (its -passwd tool)
//   VX_GUI_CONFIG           the service's configuration file
//   VX_GUI_SCREENSHOTS      directory for the screenshots
//   VX_CHROMIUM             the browser (default /usr/bin/chromium)
// Prints one line per check; exit status 0 when every check passed.

import { spawnSync } from 'node:child_process';
import {
    apiRequest, baseUrl, check, configChange as configChangeOf, control, env, expectClean, finish, flatten,
    headerFaults, launchBrowser, newPage, norm, openMenuEntry, pagesSeen, readConfig as readConfigOf, relative,
    screenshot, section, sectionOf, setStepPage, step, submitLogin, timeout, watch,
} from './gui_support.mjs';

const rootPassword = env('VX_GUI_ROOT_PASSWORD');
const reader = env('VX_GUI_READER');
const readerPassword = env('VX_GUI_READER_PASSWORD');
const holderAccount = env('VX_GUI_HOLDER');
const holderPassword = env('VX_GUI_HOLDER_PASSWORD');
const tool = env('VX_GUI_TOOL');
const configFile = env('VX_GUI_CONFIG');
const readConfig = () => readConfigOf(configFile);
const configChange = (before) => configChangeOf(configFile, before);

const remoteManagerPort = 15639;
const messenger = '/config/global/messenger';
// The longest text value the web API takes (a configuration line holds
// 8191 characters with its key).
const longestValue = 8000;

const browser = await launchBrowser();
const { context, page } = await newPage(browser);
setStepPage(page);
watch(page);

let strings = null;
let menu = [];
const en = (key) => norm(strings.en[key]);
// A text of the strings with its parameters filled in, as the page shows it.
const filled = (key, params) => en(key).replace(/\{(\d+)\}/g, (m, i) => params[Number(i)]);
const viewEntry = (view) => menu.find((e) => e.view === view);
const loginAnswer = (name, pass) =>
    apiRequest('POST', 'api/login', null, JSON.stringify({ username: name, password: pass }));
const cookieOf = (answer) => {
    const m = String(answer.headers['set-cookie'] || '').match(/value=([0-9a-f]{32})/);
    return m ? `value=${m[1]}` : '';
};

// Saves value into the messenger's smtpserver field of the global view
// (open; its mandatory administrator address filled in when the factory
// left it empty) and answers the save's HTTP answer.
async function saveSmtpServer(value) {
    const sec = section(page, messenger);
    const field = control(page, `${messenger}/smtpserver`);
    await field.waitFor({ state: 'visible' });
    const admin = control(page, `${messenger}/systemadmin`);
    if ((await admin.inputValue()) === '') await admin.fill('admin@example.test');
    await field.fill(value);
    const [answer] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()).startsWith(`api${messenger}`) &&
                                    ['PUT', 'POST'].includes(r.request().method()), { timeout }),
        sec.locator('button.zv-save').click(),
    ]);
    return answer;
}
// Clicks the commit icon; answers the commit's HTTP answer once the page
// shows its outcome.
async function commit() {
    const [answer] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()).startsWith('api/info/config/commit'), { timeout }),
        page.locator('#zv-commit').click(),
    ]);
    await page.locator('.zv-status-message').first().waitFor({ state: 'visible' });
    return answer;
}
// The remote manager frees the write lock when a session's connection has
// ended: waits until no connection of it is still closing (its worker has
// seen the end of the logged-out session's link).
async function remoteManagerSessionsClosed() {
    const deadline = Date.now() + timeout;
    const closing = () => spawnSync('ss', ['-H', '-t', 'state', 'close-wait', 'state', 'last-ack',
        `( sport = :${remoteManagerPort} )`], { encoding: 'utf8', timeout }).stdout.trim();
    while (closing() !== '' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
}
// The messenger section of the configuration file (the view's global/messenger).
const smtpServerOf = (text) => (sectionOf(text, 'MESSENGER').match(/^\s*smtpserver[ \t]+(\S*)/im) || [])[1];

await step('no password yet', [], async () => {
    strings = await (await context.request.get(new URL('langs/strings.json', baseUrl).href)).json();
    menu = flatten(await (await context.request.get(new URL('langs/menu_structure.json', baseUrl).href)).json());
    await page.goto(baseUrl, { waitUntil: 'load', timeout });
    const status = await submitLogin(page, 'root', 'any-Pass1');
    check(status === 401, 'no password: the login is refused', String(status));
    const error = page.locator('.zv-login-error');
    await error.waitFor({ state: 'visible' });
    const text = norm(await error.textContent());
    check(text === en('login.noPassword'), 'no password: the page says that no password is set', text);
    check(text.includes('bin/vigilox_l64 -passwd root'), 'no password: the page says how to set one', text);
    await screenshot(page, 'login-no-password');
    expectClean('no password', [/^401 POST api\/login/]);
});

await step('first passwords', ['no password yet'], async () => {
    // As the page says: the tool, while the service runs.
    for (const [name, pass] of [['root', rootPassword], [reader, readerPassword], [holderAccount, holderPassword]]) {
        const run = spawnSync(tool, ['-passwd', name, pass], { cwd: '/', encoding: 'utf8', timeout });
        check(run.status === 0, `first passwords: -passwd ${name} succeeds`, `${run.status} ${run.stdout}${run.stderr}`);
    }
    // Now a wrong password is just that: nothing more is said.
    const status = await submitLogin(page, 'root', `${rootPassword}-wrong`);
    check(status === 401, 'first passwords: a wrong password is refused', String(status));
    await page.locator('.zv-login-error').waitFor({ state: 'visible' });
    await page.waitForFunction((t) => (document.querySelector('.zv-login-error')?.textContent || '')
        .replace(/\s+/g, ' ').trim() !== t, en('login.noPassword'), { timeout });
    const text = norm(await page.locator('.zv-login-error').textContent());
    check(text.startsWith(en('login.refused').split('(')[0].trim()), 'first passwords: the usual refusal shows', text);
    const answer = await loginAnswer('root', `${rootPassword}-wrong`);
    check(answer.status === 401 && !answer.text.includes('NoPasswordSet'),
          'first passwords: the refusal no longer says that no password is set', `${answer.status} ${answer.text}`);
    expectClean('first passwords', [/^401 POST api\/login/]);
});

// The other administrator's session that holds the write lock, and when it
// logged in (a second login of the same account would take the lock over).
let holder = '';
let holderSince = 0;
await step('lock held by another session', ['first passwords'], async () => {
    holderSince = Math.floor(Date.now() / 1000);
    const answer = await loginAnswer(holderAccount, holderPassword);
    holder = cookieOf(answer);
    check(answer.status === 200 && JSON.parse(answer.text).rights === 'write' && holder !== '',
          'write lock: the other session holds it', `${answer.status} ${answer.text}`);
    const status = await submitLogin(page, 'root', rootPassword);
    check(status === 200, 'write lock: root\'s login is accepted', String(status));
    await page.waitForURL(/gs\.html/, { timeout });
    const note = page.locator('.zv-lock-note');
    await note.waitFor({ state: 'visible' });
    const text = norm(await note.textContent());
    const m = text.match(/(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)/);
    check(m !== null && text === filled('app.writeLocked', [holderAccount, '127.0.0.1', m[0]]),
          'write lock: the main page says who holds it and since when', text);
    if (m) {
        // In the browser's (and this script's) local time.
        const since = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]).getTime() / 1000;
        check(since >= holderSince - 1 && since <= Date.now() / 1000,
              'write lock: the time is when the other session logged in', `${since} vs ${holderSince}`);
    }
    await page.locator('#zv-menu a[data-menu-id]').first().waitFor({ state: 'visible' });
    await screenshot(page, 'main-write-locked');
    expectClean('write lock');
});

await step('refused commit', ['lock held by another session'], async () => {
    const entry = viewEntry('views/conf/global.html');
    if (!check(entry !== undefined, 'refused commit: the menu has the global view')) return;
    await openMenuEntry(page, entry);
    const before = readConfig();
    const saved = await saveSmtpServer('relay.example.test');
    check(saved.status() === 200, 'refused commit: Save is accepted', `${saved.status()} ${await saved.text()}`);
    const answer = await commit();
    check(answer.status() === 530, 'refused commit: the service refuses it', String(answer.status()));
    const shown = norm(await page.locator('.zv-status-message').first().textContent());
    check(shown === filled('error.ConfigurationNotApplied', [`The write lock is held by ${holderAccount} at 127.0.0.1`]),
          'refused commit: the page shows the reason', shown);
    check(readConfig() === before, 'refused commit: the file is unchanged');
    expectClean('refused commit', [/^530 POST api\/info\/config\/commit/]);
});

await step('over-long value', ['refused commit'], async () => {
    const answer = await saveSmtpServer('r'.repeat(longestValue + 1));
    check(answer.status() === 535, 'over-long value: Save is refused', String(answer.status()));
    const sec = section(page, messenger);
    const error = sec.locator('.zv-error-message');
    await error.waitFor({ state: 'visible' });
    const text = norm(await error.textContent());
    check(text === filled('error.ValidationFailed', ['smtpserver', `at most ${longestValue} characters`]),
          'over-long value: the section says the limit', text);
    check((await sec.locator('.zv-section-saved').count()) === 0, 'over-long value: nothing says "Saved."');
    // The longest value is taken.
    const longest = await saveSmtpServer('r'.repeat(longestValue));
    check(longest.status() === 200, `over-long value: ${longestValue} characters are taken`, String(longest.status()));
    expectClean('over-long value', [/^535 (PUT|POST) api\/config\/global\/messenger/]);
});

await step('commit once the lock is free', ['refused commit'], async () => {
    await saveSmtpServer('relay.example.test');
    const out = await apiRequest('POST', 'api/logout', holder, '');
    check(out.status === 200, 'lock free: the other session logs out', String(out.status));
    await remoteManagerSessionsClosed();
    const before = readConfig();
    const answer = await commit();
    check(answer.status() >= 200 && answer.status() < 300, 'lock free: the commit is accepted', String(answer.status()));
    const after = await configChange(before);
    check(smtpServerOf(after) === 'relay.example.test', 'lock free: the file has the new value', smtpServerOf(after));
    await page.locator('.zv-lock-note').waitFor({ state: 'hidden' });
    expectClean('lock free');
});

// A remote-manager link unused for long is closed by the remote manager;
// the same happens at once when its connections are torn down here.
await step('commit after the link was lost', ['commit once the lock is free'], async () => {
    const saved = await saveSmtpServer('relay2.example.test');
    check(saved.status() === 200, 'lost link: Save is accepted', String(saved.status()));
    const filter = `( sport = :${remoteManagerPort} )`;
    const cut = spawnSync('ss', ['-K', '-t', 'state', 'established', filter], { encoding: 'utf8', timeout });
    const left = spawnSync('ss', ['-H', '-t', 'state', 'established', filter], { encoding: 'utf8', timeout });
    if (cut.status !== 0 || left.stdout.trim() !== '') {
        // A kernel without socket destruction: nothing was cut.
        console.log(`skip lost link: ss -K cut nothing (${cut.status} ${cut.stderr.trim()})`);
        return;
    }
    const before = readConfig();
    const answer = await commit();
    check(answer.status() >= 200 && answer.status() < 300, 'lost link: the commit is accepted',
          `${answer.status()} ${await answer.text()}`);
    const after = await configChange(before);
    check(smtpServerOf(after) === 'relay2.example.test', 'lost link: the file has the new value', smtpServerOf(after));
    check(/gs\.html/.test(page.url()), 'lost link: the session goes on', page.url());
    expectClean('lost link');
});

await step('log views', ['lock held by another session'], async () => {
    const entry = viewEntry('views/reportmonitor/reportmonitor.html');
    if (!check(entry !== undefined, 'log views: the menu has them')) return;
    await openMenuEntry(page, entry);
    const note = page.locator('.zv-log-tail-note');
    await note.waitFor({ state: 'visible' });
    const text = norm(await note.textContent());
    check(text === en('commands.log.tail') && text.includes('last 256 KiB'),
          'log views: the page says it shows the last 256 KiB of each log', text);
    const logs = page.locator('.zv-command[data-method="Logging"]');
    const shown = page.waitForResponse((r) => relative(r.url()) === 'api/info/log/global', { timeout });
    await logs.locator('button').first().click();
    check((await shown).status() === 200, 'log views: the global log is read');
    await logs.locator('pre.zv-command-text').waitFor({ state: 'visible' });
    // The report list may be empty or a report missing while reports are off.
    expectClean('log views', [/^\d+ GET api\/config\/reports\//]);
});

await step('read account', ['first passwords'], async () => {
    const { context: readerContext, page: readerPage } = await newPage(browser);
    watch(readerPage);
    setStepPage(readerPage);
    await readerPage.goto(baseUrl, { waitUntil: 'load', timeout });
    const status = await submitLogin(readerPage, reader, readerPassword);
    check(status === 200, 'read account: its login is accepted', String(status));
    await readerPage.waitForURL(/gs\.html/, { timeout });
    const note = readerPage.locator('.zv-read-only-note').first();
    await note.waitFor({ state: 'visible' });
    check(norm(await note.textContent()) === filled('app.readOnly', [reader]), 'read account: the page says why',
          norm(await note.textContent()));
    check((await readerPage.locator('#zv-commit').count()) === 0, 'read account: no commit control');
    // Every control of a settings view is disabled; no view offers Save.
    for (const view of ['views/conf/global.html', 'views/conf/wccp.html', 'views/conf/permissions.html']) {
        const entry = viewEntry(view);
        if (!check(entry !== undefined, `read account: the menu has ${view}`)) continue;
        await openMenuEntry(readerPage, entry);
        await readerPage.locator('#zv-view .zv-read-only-footer').first().waitFor({ state: 'visible' });
        await readerPage.waitForFunction(() => !document.querySelector('#zv-view .zv-loading'), null, { timeout });
        const enabled = await readerPage.$$eval(
            '#zv-view input, #zv-view select, #zv-view textarea, #zv-view button',
            (els) => els.filter((e) => !e.matches(':disabled') && e.getClientRects().length > 0)
                .map((e) => e.outerHTML.slice(0, 80)));
        check(enabled.length === 0, `read account: ${view} has no enabled control`, enabled.join(' | '));
        check((await readerPage.locator('#zv-view button.zv-save:visible').count()) === 0,
              `read account: ${view} offers no Save`);
        if (view.endsWith('global.html')) await screenshot(readerPage, 'read-only');
    }
    // Commands that change the service are disabled; reading ones are not.
    const services = viewEntry('views/commands/services.html');
    if (check(services !== undefined, 'read account: the menu has the service commands')) {
        await openMenuEntry(readerPage, services);
        const restart = readerPage.locator('.zv-command[data-method="Restart"] button.zv-command-run');
        await restart.waitFor({ state: 'visible' });
        check(await restart.isDisabled(), 'read account: restart is disabled');
        check(await readerPage.locator('.zv-command[data-xpath="/command/server/update"] button').isDisabled(),
              'read account: the update is disabled');
        check(await readerPage.locator('.zv-command[data-xpath="/info/password"] form.zv-password button').isDisabled(),
              'read account: setting a password is disabled');
        check(await readerPage.locator('.zv-command[data-xpath="/command/server/noop"] button').isEnabled(),
              'read account: the keep-alive stays enabled');
        await screenshot(readerPage, 'read-only-commands');
    }
    expectClean('read account');
    setStepPage(page);
    await readerContext.close();
});

check(pagesSeen.has('/') && pagesSeen.has('gs.html'), 'the login and the main page were loaded',
      [...pagesSeen].join(', '));
check(headerFaults.length === 0, 'every page and template has the policy headers, every file its cache header',
      headerFaults.join('; '));

await finish(browser);
