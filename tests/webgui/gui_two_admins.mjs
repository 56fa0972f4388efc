// Drives chromium against a fresh service with two administrators, root and
// admin2, where one's commit must never silently undo the other's:
// - root holds the write lock and commits a new HTTP listener, then logs
//   out; admin2's page takes the lock by itself, shows root's listener
//   after a reload, and admin2's commit of the FTP proxy keeps it (in the
//   file and listening);
// - root, waiting for the lock, saves a change; admin2 commits another one
//   and logs out; root's commit, based on the text before admin2's, is
//   refused with what changed, the page shows the current values, and the
//   file holds admin2's change;
// - an image whose address is the logout (as another page of the site may
//   carry one) logs nobody out;
// - values typed into a form but not saved when the session ends are named
//   on the login page;
// - a configuration download of an earlier session, uploaded after the
//   other's commit, is refused once with what it would change.
// Run by the service's program test inside the service's network
// namespace; nothing leaves the machine.
//
// Environment:
//   VX_GUI_URL              the web API listener, e.g. https://127.0.0.1:443/
//   VX_GUI_ROOT_PASSWORD    the password the script gives root (none is set)
//   VX_GUI_ADMIN2           a second account with write rights
//   VX_GUI_ADMIN2_PASSWORD  the password the script gives it
//   VX_GUI_TOOL             the installed service program (its -passwd tool)
//   VX_GUI_CONFIG           the service's configuration file
//   VX_GUI_SCREENSHOTS      directory for the screenshots
//   VX_CHROMIUM             the browser (default /usr/bin/chromium)
// Prints one line per check; exit status 0 when every check passed.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import {
    apiRequest, baseUrl, check, commit, configChange as configChangeOf, env, expectClean, finish, flatten,
    launchBrowser, lockNoteGoes, newPage, norm, openMenuEntry, readConfig as readConfigOf, relative, saveListeners, screenshot,
    section, setStepPage, step, submitLogin, timeout, watch,
} from './gui_support.mjs';

const rootPassword = env('VX_GUI_ROOT_PASSWORD');
const admin2 = env('VX_GUI_ADMIN2');
const admin2Password = env('VX_GUI_ADMIN2_PASSWORD');
const tool = env('VX_GUI_TOOL');
const configFile = env('VX_GUI_CONFIG');
const readConfig = () => readConfigOf(configFile);
const configChange = (before) => configChangeOf(configFile, before);

const httpProxy = '/config/services/httpproxy';
const ftpProxy = '/config/services/ftpproxy';

const browser = await launchBrowser();
let menu = [];
const viewEntry = (view) => menu.find((e) => e.view === view);

// A logged-in page of its own browser context.
async function loggedIn(user, password) {
    const { context, page } = await newPage(browser, true);
    watch(page);
    await page.goto(baseUrl, { waitUntil: 'load', timeout });
    const status = await submitLogin(page, user, password);
    check(status === 200, `${user}: the login is accepted`, String(status));
    await page.waitForURL(/gs\.html/, { timeout });
    await waitForMenu(page);
    return { context, page };
}
async function waitForMenu(page) {
    await page.locator('.zv-splash').waitFor({ state: 'detached' });
    await page.waitForFunction((n) => document.querySelectorAll('#zv-menu a[data-menu-id]').length >= n, menu.length,
                               { timeout });
}
// Opens the view of a proxy's settings and waits for its form.
async function openView(page, view, xpath) {
    const entry = viewEntry(view);
    if (!entry) throw new Error(`the menu has no ${view}`);
    await openMenuEntry(page, entry);
    await section(page, xpath).locator('button.zv-save').waitFor({ state: 'visible' });
    await page.waitForFunction(() => !document.querySelector('#zv-view .zv-loading'), null, { timeout });
}
// The listeners a proxy's view shows.
async function shownListeners(page, xpath) {
    return section(page, xpath).locator('.zv-container-list tr input[name=value]').evaluateAll(
        (inputs) => inputs.map((i) => i.value));
}
async function logout(page) {
    await Promise.all([
        page.waitForResponse((r) => relative(r.url()).startsWith('api/logout'), { timeout }),
        page.locator('#zv-logout').click(),
    ]);
    await page.waitForURL(/index\.html/, { timeout });
}
// The lock banner of a page that waits for the lock goes by itself (at the
// page's next keep-alive, which the page's clock brings forward).
async function bannerGoes(page) {
    await lockNoteGoes(page, 90000);
}
// Whether something accepts connections at 127.0.0.1:port (the script runs
// in the service's namespace).
function accepts(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port });
        socket.setTimeout(10000, () => { socket.destroy(); resolve(false); });
        socket.on('connect', () => { socket.destroy(); resolve(true); });
        socket.on('error', () => resolve(false));
    });
}
// Waits for the listener at port to open or to close.
async function listening(port, wanted) {
    const deadline = Date.now() + timeout;
    let now = await accepts(port);
    while (now !== wanted && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 200));
        now = await accepts(port);
    }
    return now;
}

await step('passwords', [], async () => {
    const probe = await newPage(browser);
    menu = flatten(await (await probe.context.request.get(new URL('langs/menu_structure.json', baseUrl).href)).json());
    await probe.context.close();
    for (const [name, pass] of [['root', rootPassword], [admin2, admin2Password]]) {
        const run = spawnSync(tool, ['-passwd', name, pass], { cwd: '/', encoding: 'utf8', timeout });
        check(run.status === 0, `passwords: -passwd ${name} succeeds`, `${run.status} ${run.stdout}${run.stderr}`);
    }
});

// A download made in an earlier session, uploaded after admin2's commit:
// refused once with what it would change, the file keeps admin2's change;
// chosen again, it replaces it, without its base line.
await step('a download of an earlier session is tied to its base', ['passwords'], async () => {
    const files = viewEntry('views/commands/configfile.html');
    if (!check(files !== undefined, 'download base: the menu has the configuration file')) return;
    const first = await loggedIn('root', rootPassword);
    setStepPage(first.page);
    await openMenuEntry(first.page, files);
    const link = first.page.locator('a.zv-download[href="api/info/config"]');
    await link.waitFor({ state: 'visible' });
    const [download] = await Promise.all([first.page.waitForEvent('download', { timeout }), link.click()]);
    const downloaded = fs.readFileSync(await download.path(), 'latin1');
    const lines = downloaded.split('\r\n');
    check(/^# download base [0-9a-f]{64} /.test(lines[lines.length - 2] || ''),
          'download base: the downloaded file ends with its base line', lines[lines.length - 2]);
    // Secrets go out masked; every other line is the file's, at its number.
    const fileLines = readConfig().split('\r\n');
    const shown = lines.slice(0, -2);
    const differing = shown.filter((l, i) => l !== fileLines[i] && !/ \*{8}$/.test(l));
    check(shown.length === fileLines.length - 1 && differing.length === 0,
          'download base: every other line is the file\'s, at its number', differing.slice(0, 3).join(' | '));
    await logout(first.page);
    await first.context.close();

    const other = await loggedIn(admin2, admin2Password);
    setStepPage(other.page);
    await openView(other.page, 'views/conf/ftpproxy.html', ftpProxy);
    const saved = await saveListeners(other.page, ftpProxy, ['0.0.0.0:2100', '127.0.0.1:2105']);
    check(saved.status() === 200, 'download base: admin2\'s Save is accepted', String(saved.status()));
    const committed = await commit(other.page);
    check(committed.answer.status() === 231, 'download base: admin2\'s commit is active',
          String(committed.answer.status()));
    await logout(other.page);
    await other.context.close();
    const afterCommit = readConfig();
    check(afterCommit.includes('127.0.0.1:2105'), 'download base: admin2\'s change is in the file');

    // root, in a new session, uploads its edited download of before.
    const later = await loggedIn('root', rootPassword);
    setStepPage(later.page);
    await openMenuEntry(later.page, files);
    const edited = downloaded.replace(/# download base /, '# edited by root\r\n$&');
    const result = later.page.locator('.zv-command[data-xpath="/info/config"] .zv-command-result');
    const upload = async () => {
        const earlier = (await result.count()) ? await result.textContent() : null;
        const [posted] = await Promise.all([
            later.page.waitForResponse((r) => relative(r.url()) === 'api/info/config' && r.request().method() === 'POST',
                                       { timeout }),
            later.page.locator('.zv-command[data-xpath="/info/config"] input.zv-upload')
                .setInputFiles({ name: 'kept.conf', mimeType: 'text/plain', buffer: Buffer.from(edited, 'latin1') }),
        ]);
        await later.page.waitForFunction((text) => {
            const el = document.querySelector('.zv-command[data-xpath="/info/config"] .zv-command-result');
            return el && el.textContent !== text;
        }, earlier, { timeout });
        return { posted, shown: norm(await result.textContent()), classes: (await result.getAttribute('class')) || '' };
    };
    const once = await upload();
    check(once.posted.status() === 530, 'download base: the old download is refused', String(once.posted.status()));
    check(/kept\.conf/.test(once.shown) && /changed since this file was downloaded/.test(once.shown) &&
          /FTP_PROXY/i.test(once.shown), 'download base: the page names the file and what it would change', once.shown);
    check(readConfig() === afterCommit, 'download base: the file keeps admin2\'s change');
    await screenshot(later.page, 'download-tied-to-base');
    const again = await upload();
    check(again.posted.status() === 200, 'download base: chosen again, the file goes in',
          `${again.posted.status()} ${again.shown}`);
    const stored = readConfig();
    check(stored.includes('# edited by root') && !stored.includes('127.0.0.1:2105') && !stored.includes('# download base'),
          'download base: the file is root\'s upload, without its base line');
    await logout(later.page);
    await later.context.close();
    expectClean('download base', [/^530 POST api\/info\/config/]);
});

let second = null;  // admin2's page, which holds the lock after the first row
await step('the lock holder\'s commit survives the next commit', ['passwords'], async () => {
    const first = await loggedIn('root', rootPassword);
    setStepPage(first.page);
    second = await loggedIn(admin2, admin2Password);
    const banner = second.page.locator('.zv-lock-note');
    await banner.waitFor({ state: 'visible' });
    check(norm(await banner.textContent()).includes('root'), 'first row: admin2\'s banner names root');

    await openView(first.page, 'views/conf/httpproxy.html', httpProxy);
    const saved = await saveListeners(first.page, httpProxy, ['0.0.0.0:8080', '127.0.0.1:8082']);
    check(saved.status() === 200, 'first row: root\'s Save is accepted', String(saved.status()));
    const before = readConfig();
    const rootCommit = await commit(first.page);
    check(rootCommit.answer.status() === 231, 'first row: root\'s commit is active', String(rootCommit.answer.status()));
    check((await configChange(before)).includes('127.0.0.1:8082'), 'first row: root\'s listener is in the file');
    check(await listening(8082, true), 'first row: root\'s listener accepts');
    await logout(first.page);
    await first.context.close();

    // admin2's page takes the lock by itself; after a reload it shows what
    // root committed.
    setStepPage(second.page);
    await bannerGoes(second.page);
    await second.page.reload({ waitUntil: 'load' });
    await waitForMenu(second.page);
    await openView(second.page, 'views/conf/httpproxy.html', httpProxy);
    const shown = await shownListeners(second.page, httpProxy);
    check(shown.includes('127.0.0.1:8082'), 'first row: admin2 sees root\'s listener', shown.join(', '));

    await openView(second.page, 'views/conf/ftpproxy.html', ftpProxy);
    const ftpSaved = await saveListeners(second.page, ftpProxy, ['0.0.0.0:2100', '127.0.0.1:2101']);
    check(ftpSaved.status() === 200, 'first row: admin2\'s Save is accepted', String(ftpSaved.status()));
    const beforeSecond = readConfig();
    const secondCommit = await commit(second.page);
    check(secondCommit.answer.status() === 231, 'first row: admin2\'s commit is active',
          `${secondCommit.answer.status()} ${secondCommit.shown}`);
    const after = await configChange(beforeSecond);
    check(after.includes('127.0.0.1:2101') && after.includes('127.0.0.1:8082'),
          'first row: the file holds both administrators\' changes');
    check(await listening(2101, true), 'first row: admin2\'s listener accepts');
    check(await accepts(8082), 'first row: root\'s listener still accepts');
    await screenshot(second.page, 'both-changes');
    expectClean('first row');
});

await step('a commit based on an older text is refused with what changed', ['the lock holder\'s commit survives the next commit'], async () => {
    // root waits for the lock that admin2 holds and saves a change meanwhile.
    const waiting = await loggedIn('root', rootPassword);
    setStepPage(waiting.page);
    const banner = waiting.page.locator('.zv-lock-note');
    await banner.waitFor({ state: 'visible' });
    check(norm(await banner.textContent()).includes(admin2), 'second row: root\'s banner names admin2');
    await openView(waiting.page, 'views/conf/httpproxy.html', httpProxy);
    const saved = await saveListeners(waiting.page, httpProxy, ['0.0.0.0:8080', '127.0.0.1:8082', '127.0.0.1:8084']);
    check(saved.status() === 200, 'second row: root\'s Save is accepted while it waits', String(saved.status()));

    // admin2 takes its FTP listener away, commits and leaves.
    const beforeSecond = readConfig();
    const saved2 = await saveListeners(second.page, ftpProxy, ['0.0.0.0:2100']);
    check(saved2.status() === 200, 'second row: admin2\'s Save is accepted', String(saved2.status()));
    const secondCommit = await commit(second.page);
    check(secondCommit.answer.status() === 231, 'second row: admin2\'s commit is active',
          String(secondCommit.answer.status()));
    const afterSecond = await configChange(beforeSecond);
    check(!afterSecond.includes('127.0.0.1:2101'), 'second row: admin2\'s change is in the file');
    await logout(second.page);
    await second.context.close();
    second = null;

    // root's commit would send the text from before admin2's commit.
    await bannerGoes(waiting.page);
    const refused = await commit(waiting.page);
    check(refused.answer.status() === 530, 'second row: root\'s commit is refused', String(refused.answer.status()));
    const body = JSON.parse(await refused.answer.text());
    check(body.msg === 'ConfigurationNotApplied' && /changed since this session read it/.test(body.params[0] || '') &&
          /FTP_PROXY/i.test(body.params[0] || ''), 'second row: the refusal names what changed', JSON.stringify(body));
    check(/changed since this session read it/.test(refused.shown) && /FTP_PROXY/i.test(refused.shown) &&
          /alert-danger/.test(refused.classes), 'second row: the page shows the refusal and what changed',
          `${refused.shown} [${refused.classes}]`);
    const now = readConfig();
    check(now === afterSecond, 'second row: the file is admin2\'s, unchanged by the refused commit');
    check(!(await accepts(8084)), 'second row: root\'s refused listener does not run');
    // The page shows the values in force.
    await section(waiting.page, httpProxy).locator('button.zv-save').waitFor({ state: 'visible' });
    await waiting.page.waitForFunction(() => !document.querySelector('#zv-view .zv-loading'), null, { timeout });
    const shown = await shownListeners(waiting.page, httpProxy);
    check(!shown.includes('127.0.0.1:8084') && shown.includes('127.0.0.1:8082'),
          'second row: the view shows the current listeners', shown.join(', '));
    await screenshot(waiting.page, 'older-text-refused');

    // Done again on the current text, it goes in.
    await saveListeners(waiting.page, httpProxy, ['0.0.0.0:8080', '127.0.0.1:8082', '127.0.0.1:8084']);
    const again = await commit(waiting.page);
    check(again.answer.status() === 231, 'second row: redone on the current text, root\'s commit is active',
          `${again.answer.status()} ${again.shown}`);
    const last = await configChange(now);
    check(last.includes('127.0.0.1:8084') && !last.includes('127.0.0.1:2101'),
          'second row: the file holds root\'s change and keeps admin2\'s');
    expectClean('second row', [/^530 POST api\/info\/config\/commit/]);

    // An image whose address is the logout, on a page of the site: the
    // browser sends the cookie with it, and the session goes on.
    const probe = await waiting.page.evaluate((url) => new Promise((resolve) => {
        const img = document.createElement('img');
        img.onload = () => resolve('load');
        img.onerror = () => resolve('error');
        img.src = url;
        document.body.appendChild(img);
    }), new URL('api/logout', baseUrl).href);
    check(probe === 'error', 'image: the logout is no image', probe);
    const still = await waiting.page.evaluate(async () => (await fetch('api/info/login')).status);
    check(still === 200, 'image: root is still logged in', String(still));
    expectClean('image', [/^405 GET api\/logout/]);
    await waiting.context.close();
});

await step('typed values that go with an ended session are named', ['passwords'], async () => {
    const { context, page } = await loggedIn('root', rootPassword);
    setStepPage(page);
    await openView(page, 'views/conf/ftpproxy.html', ftpProxy);
    const sec = section(page, ftpProxy);
    await sec.locator('.zv-container-list button.zv-add').click();
    await sec.locator('.zv-container-list tr input[name=value]').last().fill('127.0.0.1:2102');
    // The session ends elsewhere (its cookie logged out); the page learns it
    // at its next request to the service.
    const cookie = (await context.cookies()).find((c) => c.name === 'value');
    const ended = await apiRequest('POST', 'api/logout', `value=${cookie.value}`, '{}');
    check(ended.status === 200, 'typed: the session is ended', String(ended.status));
    await page.waitForURL(/index\.html/, { timeout: 60000 });
    const note = page.locator('.zv-session-ended-typed');
    await note.waitFor({ state: 'visible' });
    check(norm(await note.textContent()) === 'Values typed into a form but not yet saved were lost.',
          'typed: the login page says that typed values were lost', norm(await note.textContent()));
    check((await page.locator('.zv-session-ended-dropped').count()) === 0,
          'typed: nothing claims that saved changes were dropped');
    await screenshot(page, 'typed-values-lost');
    expectClean('typed', [/^401 GET api\/info\/login/]);
    await context.close();
});

await finish(browser);
