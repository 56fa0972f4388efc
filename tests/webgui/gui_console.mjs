// Drives chromium against a fresh service where the console must say what
// happened: a commit whose new HTTP listener cannot open (the port is the
// console's own) names it with the reason; a configuration upload that does
// not load names the file, the line and what is wrong, and one whose
// listener cannot open warns with the reason; a restart without the
// write lock, an LDAP check that fails and a session that ended show their
// reasons; what local.conf sets is shown as in force and read-only; logs
// that do not exist yet show empty with their name, and a log opens at its
// newest line; the write lock of a closed page is taken over by the same
// account at once and given back to another administrator once the page
// stopped asking; the console works at a phone's width. Run by the
// service's program test inside the service's network namespace; nothing
// leaves the machine.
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
import {
    baseUrl, check, commit, configChange as configChangeOf, control, env, expectClean, finish, flatten, launchBrowser,
    lockNoteGoes, newPage, norm, openMenuEntry, readConfig as readConfigOf, relative, saveListeners as saveListenersOf, screenshot,
    section, setStepPage, step, submitLogin, timeout, watch,
} from './gui_support.mjs';

const rootPassword = env('VX_GUI_ROOT_PASSWORD');
const admin2 = env('VX_GUI_ADMIN2');
const admin2Password = env('VX_GUI_ADMIN2_PASSWORD');
const tool = env('VX_GUI_TOOL');
const configFile = env('VX_GUI_CONFIG');
const readConfig = () => readConfigOf(configFile);
const configChange = (before) => configChangeOf(configFile, before);

// "main" runs every step but the lock's return, "lock" only that (it waits
// two minutes), "all" both.
const part = env('VX_GUI_PART', 'all');
const inPart = (name) => part === 'all' || part === name;

const remoteManagerPort = 15639;
const httpProxy = '/config/services/httpproxy';
const smtpServer = '/config/global/messenger/smtpserver';
// The console's own listener: a second listener there cannot open.
const portInUse = '127.0.0.1:443';

const browser = await launchBrowser();
let strings = null;
let menu = [];
const en = (key) => norm(strings.en[key]);
const filled = (key, params) => en(key).replace(/\{(\d+)\}/g, (m, i) => params[Number(i)]);
const viewEntry = (view) => menu.find((e) => e.view === view);

// A logged-in page of its own browser context (a tab of its own).
async function loggedIn(user, password, viewport, withClock = false) {
    const { context, page } = await newPage(browser, withClock);
    if (viewport) await page.setViewportSize(viewport);
    watch(page);
    await page.goto(baseUrl, { waitUntil: 'load', timeout });
    const status = await submitLogin(page, user, password);
    check(status === 200, `${user}: the login is accepted`, String(status));
    await page.waitForURL(/gs\.html/, { timeout });
    await page.locator('.zv-splash').waitFor({ state: 'detached' });
    await page.waitForFunction((n) => document.querySelectorAll('#zv-menu a[data-menu-id]').length >= n, menu.length,
                               { timeout });
    return { context, page };
}
// The WCAG contrast ratio between an element's text colour and the first
// background colour behind it that is not transparent.
async function textContrast(locator) {
    return locator.evaluate((el) => {
        const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
        const luminance = ([r, g, b]) => {
            const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
            return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        let back = [255, 255, 255];
        for (let node = el; node; node = node.parentElement) {
            const c = rgb(getComputedStyle(node).backgroundColor);
            if (c.length >= 3 && (c.length < 4 || c[3] > 0)) { back = c; break; }
        }
        const [a, b] = [luminance(rgb(getComputedStyle(el).color)), luminance(back)];
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    });
}
// Saves the HTTP proxy's listeners as given (the view open).
const saveListeners = (page, listeners) => saveListenersOf(page, httpProxy, listeners);
// Waits until the remote manager has seen every closed link of a session
// end (it frees the write lock then).
async function remoteManagerSessionsClosed() {
    const deadline = Date.now() + timeout;
    const closing = () => spawnSync('ss', ['-H', '-t', 'state', 'close-wait', 'state', 'last-ack',
        `( sport = :${remoteManagerPort} )`], { encoding: 'utf8', timeout }).stdout.trim();
    while (closing() !== '' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
}
const commandResult = (page, xpath) => page.locator(`.zv-command[data-xpath="${xpath}"] .zv-command-result`);

let root = null;  // root's first page: holds the write lock
await step('passwords', [], async () => {
    const probe = await newPage(browser);
    strings = await (await probe.context.request.get(new URL('langs/strings.json', baseUrl).href)).json();
    menu = flatten(await (await probe.context.request.get(new URL('langs/menu_structure.json', baseUrl).href)).json());
    await probe.context.close();
    for (const [name, pass] of [['root', rootPassword], [admin2, admin2Password]]) {
        const run = spawnSync(tool, ['-passwd', name, pass], { cwd: '/', encoding: 'utf8', timeout });
        check(run.status === 0, `passwords: -passwd ${name} succeeds`, `${run.status} ${run.stdout}${run.stderr}`);
    }
    root = await loggedIn('root', rootPassword);
    setStepPage(root.page);
    expectClean('passwords');
});

if (inPart('main')) await step('fresh basic settings and local.conf', ['passwords'], async () => {
    const { page } = root;
    const entry = viewEntry('views/conf/global.html');
    if (!check(entry !== undefined, 'basic settings: the menu has the view')) return;
    await openMenuEntry(page, entry);
    await section(page, '/config/global/messenger').locator('button.zv-save').waitFor({ state: 'visible' });
    await page.waitForFunction(() => !document.querySelector('#zv-view .zv-loading'), null, { timeout });
    const red = await page.locator('#zv-view .zv-validation-message:visible').allTextContents();
    check(red.length === 0, 'basic settings: a fresh installation opens without red messages', red.join(' | '));

    // local.conf's mail server is the one in force: shown, not offered.
    const held = page.locator(`[zv-xpath="${smtpServer}"] .zv-local-value`);
    await held.waitFor({ state: 'visible' });
    check((await held.inputValue()) === 'local-relay.example.test', 'local.conf: the value in force is shown',
          await held.inputValue());
    check(await held.isDisabled(), 'local.conf: the value cannot be edited');
    const editable = page.locator(`[zv-xpath="${smtpServer}"] input:not([disabled]), ` +
                                  `[zv-xpath="${smtpServer}"] select, [zv-xpath="${smtpServer}"] textarea`);
    check((await editable.count()) === 0, 'local.conf: no editable control is bound to the key');
    const note = norm(await page.locator(`[zv-xpath="${smtpServer}"] .zv-local-conf-note`).textContent());
    check(note === filled('localConf.note', ['local.conf']) && note.includes('local.conf'),
          'local.conf: the note names local.conf', note);
    await screenshot(page, 'local-conf-value');

    // Its list entry stands in the list it adds to, as its own.
    const permissions = viewEntry('views/conf/permissions.html');
    if (!check(permissions !== undefined, 'local.conf: the menu has the permissions view')) return;
    await openMenuEntry(page, permissions);
    const sets = page.locator('zv-childinlist-object[zv-name="permission_sets"]').first();
    const all = sets.locator('tr[data-entry-name="permission_all"]').first();
    await all.waitFor({ state: 'visible' });
    await all.locator('button.zv-edit').click();
    const row = page.locator('.zv-entry-form tr.zv-local-row[data-entry-name="900"]');
    await row.waitFor({ state: 'visible' });
    check(norm(await row.locator('.zv-local-value').textContent()) === 'allow url http://127.0.0.1:8000',
          'local.conf: the list shows the entry it adds', norm(await row.textContent()));
    check(norm(await row.locator('.zv-local-conf-note').textContent()) === filled('localConf.rowBadge', ['local.conf']),
          'local.conf: the entry is marked as local.conf\'s');
    // The mark can be read: its text stands out from its badge.
    const badgeContrast = await textContrast(row.locator('.zv-local-conf-note'));
    check(badgeContrast >= 4.5, 'local.conf: the entry\'s mark is legible', badgeContrast.toFixed(2));
    check((await row.locator('button').count()) === 0, 'local.conf: the entry offers no edit or delete');
    await screenshot(page, 'local-conf-list');
    await page.locator('.zv-entry-form button.zv-entry-cancel').click();
    expectClean('local.conf');
});

if (inPart('main')) await step('commit with a port in use', ['passwords'], async () => {
    const { page } = root;
    const entry = viewEntry('views/conf/httpproxy.html');
    if (!check(entry !== undefined, 'port in use: the menu has the HTTP proxy view')) return;
    await openMenuEntry(page, entry);
    await section(page, httpProxy).locator('button.zv-save').waitFor({ state: 'visible' });
    const saved = await saveListeners(page, [portInUse]);
    check(saved.status() === 200, 'port in use: Save is accepted', `${saved.status()} ${await saved.text()}`);
    const before = readConfig();
    const { answer, shown, classes } = await commit(page);
    check(answer.status() === 232, 'port in use: the commit answers "not active"', String(answer.status()));
    check(shown.includes(`Service HTTP failed to listen on ${portInUse}`) && /address already in use/i.test(shown),
          'port in use: the answer names the listener and why it failed', shown);
    check(shown.startsWith(en('result.ConfigurationNotActiveReason').split('{0}')[0].trim()) &&
          !shown.includes(en('result.ConfigurationActive')), 'port in use: nothing claims that all is active', shown);
    check(/alert-warning/.test(classes), 'port in use: shown as a warning, not as success', classes);
    check(/127\.0\.0\.1:443/.test(await configChange(before)), 'port in use: the configuration is in force (in the file)');
    await screenshot(page, 'commit-port-in-use');

    // Without it all of it runs again, and the commit says so.
    await saveListeners(page, []);
    const again = await commit(page);
    check(again.answer.status() === 231 && again.shown === en('result.ConfigurationActive'),
          'port in use: once it is gone the commit is active again', `${again.answer.status()} ${again.shown}`);
    expectClean('port in use', [/^232 POST api\/info\/config\/commit/]);
});

if (inPart('main')) await step('logs that do not exist yet', ['passwords'], async () => {
    const { page } = root;
    const entry = viewEntry('views/reportmonitor/reportmonitor.html');
    if (!check(entry !== undefined, 'logs: the menu has them')) return;
    await openMenuEntry(page, entry);
    const logs = page.locator('.zv-command[data-method="Logging"]');
    const choice = (n) => logs.locator('.zv-log-choice button').nth(n);
    await choice(0).waitFor({ state: 'visible' });
    // The global log: named, at its newest line (a low window, so that the
    // log is longer than its box).
    await page.setViewportSize({ width: 1280, height: 400 });
    await choice(0).click();
    const text = logs.locator('pre.zv-log-text');
    await text.waitFor({ state: 'visible' });
    check(norm(await logs.locator('.zv-log-name').textContent()) === filled('commands.log.showing', [en('commands.log.global')]),
          'logs: the view names the log it shows', norm(await logs.locator('.zv-log-name').textContent()));
    await page.waitForFunction(() => {
        const pre = document.querySelector('pre.zv-log-text');
        return pre && pre.scrollHeight > pre.clientHeight && pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 2;
    }, null, { timeout }).then(() => check(true, 'logs: a long log opens at its newest line'),
        async () => check(false, 'logs: a long log opens at its newest line', await text.evaluate(
            (pre) => `${pre.scrollTop} + ${pre.clientHeight} of ${pre.scrollHeight}`)));
    // Mail, update and alerts have no file yet: empty, named, nothing of
    // the log before left on screen.
    for (const [n, log] of [[2, 'mail'], [3, 'update'], [4, 'alerts']]) {
        const read = page.waitForResponse((r) => relative(r.url()) === `api/info/log/${log}`, { timeout });
        await choice(n).click();
        check((await read).status() === 200, `logs: the ${log} log that does not exist yet is read`);
        await logs.locator('.zv-log-empty').waitFor({ state: 'visible' });
        check(norm(await logs.locator('.zv-log-name').textContent()) ===
              filled('commands.log.showing', [en(`commands.log.${log}`)]), `logs: the view names the ${log} log`);
        check((await text.count()) === 0, `logs: no text of another log stays with the ${log} log`);
        check((await logs.locator('.zv-command-result').count()) === 0, `logs: no error for the ${log} log`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await screenshot(page, 'logs-empty');
    expectClean('logs', [/^\d+ GET api\/config\/reports\//]);
});

let other = null;  // admin2, while root holds the lock
if (inPart('main')) await step('refusals with reasons', ['passwords'], async () => {
    other = await loggedIn(admin2, admin2Password);
    const { page } = other;
    setStepPage(page);
    const services = viewEntry('views/commands/services.html');
    if (!check(services !== undefined, 'refusals: the menu has the service commands')) return;
    await openMenuEntry(page, services);
    // A restart needs the write lock, which root holds.
    const restart = page.locator('.zv-command[data-method="Restart"]');
    await restart.locator('button.zv-command-run').click();
    const [answer] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()) === 'api/command/server/restart', { timeout }),
        restart.locator('button.zv-ok').click(),
    ]);
    check(answer.status() === 555, 'refusals: the restart is refused', String(answer.status()));
    const body = JSON.parse(await answer.text());
    check(body.msg === 'ServerCommandFailed' && /write lock is held by root at 127\.0\.0\.1/.test(body.params[0] || ''),
          'refusals: the refusal carries its reason', JSON.stringify(body));
    const shown = norm(await commandResult(page, '/command/server/restart').textContent());
    check(shown.includes('The write lock is held by root at 127.0.0.1') && !/HTTP 555/.test(shown),
          'refusals: the restart view shows the reason', shown);

    // An LDAP check against a directory that does not answer.
    const ldap = page.locator('.zv-command[data-method="LDAP"]');
    await ldap.locator('input[name=url]').fill('ldap://127.0.0.1:1/dc=example,dc=com?uid');
    await ldap.locator('input[name=user]').fill('anna');
    await ldap.locator('input[name=ldap-password]').fill('wrong');
    const [checked] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()) === 'api/command/ldap/checkauth', { timeout }),
        ldap.locator('button[type=submit]').click(),
    ]);
    check(checked.status() === 530, 'refusals: the LDAP check fails', String(checked.status()));
    const ldapShown = norm(await commandResult(page, '/command/ldap/checkauth').textContent());
    check(ldapShown.startsWith(en('commands.result.LdapAuthenticationFailed').replace(/\.$/, '') + ': ') &&
          ldapShown.length > en('commands.result.LdapAuthenticationFailed').length + 2 && !/HTTP 530/.test(ldapShown),
          'refusals: the LDAP view shows the failure and its reason', ldapShown);
    await screenshot(page, 'refusals');
    expectClean('refusals', [/^555 POST api\/command\/server\/restart/, /^530 POST api\/command\/ldap\/checkauth/]);
});

if (inPart('main')) await step('session ended', ['refusals with reasons'], async () => {
    const { page } = other;
    setStepPage(page);
    const entry = viewEntry('views/conf/wccp.html');
    if (!check(entry !== undefined, 'session ended: the menu has the WCCP view')) return;
    await openMenuEntry(page, entry);
    const sec = section(page, '/config/wccp');
    await sec.locator('button.zv-save').waitFor({ state: 'visible' });
    const address = control(page, '/config/wccp/ip_address');
    await address.fill('192.0.2.91');
    const [saved] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()).startsWith('api/config/wccp') && r.request().method() === 'POST',
                             { timeout }),
        sec.locator('button.zv-save').click(),
    ]);
    check(saved.status() === 200, 'session ended: a change is saved, not committed', String(saved.status()));
    // The account's password changes and its link is closed: the session
    // cannot log in again.
    const run = spawnSync(tool, ['-passwd', admin2, `${admin2Password}-new`], { cwd: '/', encoding: 'utf8', timeout });
    check(run.status === 0, 'session ended: the password is changed', `${run.stdout}${run.stderr}`);
    const established = spawnSync('ss', ['-H', '-t', '-n', 'state', 'established', `( sport = :${remoteManagerPort} )`],
                                  { encoding: 'utf8', timeout }).stdout;
    const cut = spawnSync('ss', ['-K', '-t', 'state', 'established', `( sport = :${remoteManagerPort} )`],
                          { encoding: 'utf8', timeout });
    if (cut.status !== 0 || established.trim() === '') {
        console.log(`skip session ended: ss -K cut nothing (${cut.status} ${cut.stderr.trim()})`);
        other = null;
        return;
    }
    await remoteManagerSessionsClosed();
    // The next request meets the end; the login form says why and what
    // was lost.
    const services = viewEntry('views/commands/services.html');
    await openMenuEntry(page, services, false);
    // The page goes back to the login form by itself.
    const ended = page.locator('.zv-session-ended');
    await ended.waitFor({ state: 'visible' });
    check(!/gs\.html/.test(page.url()), 'session ended: the login page is shown', page.url());
    const reason = norm(await ended.locator('.zv-session-ended-reason').textContent());
    // Also when another request of the page (its check-in) met the end
    // first: every request with the ended session's cookie is told why.
    check(reason === filled('login.sessionEnded', ['The service no longer accepts this login']),
          'session ended: the login form gives the reason', reason);
    check(norm(await ended.locator('.zv-session-ended-dropped').textContent()) === en('login.changesDropped'),
          'session ended: it says that the uncommitted change was dropped');
    await screenshot(page, 'session-ended');
    // Requests the old page still had under way end in 401 too: the page
    // goes before the step's account is drawn up.
    await other.context.close();
    other = null;
    expectClean('session ended', [/^401 /]);
});

// Root's page closes without logging out; root logs in again at once.
let root2 = null;
if (inPart('main')) await step('own lock taken over', ['passwords', 'commit with a port in use'], async () => {
    await root.context.close();
    root = null;
    root2 = await loggedIn('root', rootPassword);
    const { page } = root2;
    setStepPage(page);
    await page.waitForTimeout(500);
    check((await page.locator('.zv-lock-note').count()) === 0, 'own lock: the new page holds the lock (no banner)',
          norm(await page.locator('.zv-lock-note').textContent().catch(() => '')));
    const entry = viewEntry('views/conf/httpproxy.html');
    await openMenuEntry(page, entry);
    await section(page, httpProxy).locator('button.zv-save').waitFor({ state: 'visible' });
    await saveListeners(page, ['127.0.0.1:8081']);
    const before = readConfig();
    const { answer } = await commit(page);
    check(answer.status() === 231, 'own lock: the commit is taken', String(answer.status()));
    check(/127\.0\.0\.1:8081/.test(await configChange(before)), 'own lock: the file has the change');
    expectClean('own lock');
});

// A refused upload stays in its session's text: this page commits nothing
// after it.
if (inPart('main')) await step('upload that does not load', ['own lock taken over'], async () => {
    const { page } = root2;
    setStepPage(page);
    const files = viewEntry('views/commands/configfile.html');
    if (!check(files !== undefined, 'upload: the menu has the configuration file')) return;
    await openMenuEntry(page, files);
    const before = readConfig();
    const broken = '<ACCESS>\n<PERMISSIONS\n</ACCESS>\n';
    const [answer] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()) === 'api/info/config' && r.request().method() === 'POST',
                             { timeout }),
        page.locator('.zv-command[data-xpath="/info/config"] input.zv-upload')
            .setInputFiles({ name: 'branch-office.conf', mimeType: 'text/plain', buffer: Buffer.from(broken) }),
    ]);
    check(answer.status() === 530, 'upload: the text is refused', String(answer.status()));
    const result = commandResult(page, '/info/config');
    await result.waitFor({ state: 'visible' });
    const shown = norm(await result.textContent());
    check(shown === filled('commands.configfile.refused',
                                  ['branch-office.conf',
                                   "line 2: section line without '>' (section ACCESS opened at line 1 is not closed)"]),
          'upload: the file\'s name, the line and what is wrong are shown', shown);
    check(!/rm-[0-9a-f]{8}/.test(shown) && (shown.match(/not applied|did not accept/gi) || []).length === 1,
          'upload: no internal file name, and the refusal said once', shown);
    check(readConfig() === before, 'upload: the file is unchanged');

    // A file over the web API's 1 MiB limit is not sent: the page names its
    // size and the limit.
    const huge = '# kept for the record\n'.repeat(50000);
    let hugeSent = false;
    const watchHuge = (r) => {
        if (relative(r.url()) === 'api/info/config' && r.method() === 'POST') hugeSent = true;
    };
    page.on('request', watchHuge);
    await page.locator('.zv-command[data-xpath="/info/config"] input.zv-upload')
        .setInputFiles({ name: 'huge.conf', mimeType: 'text/plain', buffer: Buffer.from(huge) });
    const tooLarge = filled('commands.configfile.tooLarge', ['huge.conf', String(huge.length), '1048576']);
    await page.waitForFunction((text) => {
        const el = document.querySelector('.zv-command[data-xpath="/info/config"] .zv-command-result');
        return el && el.textContent.replace(/\s+/g, ' ').trim() === text;
    }, tooLarge, { timeout }).catch(() => {});
    page.off('request', watchHuge);
    const hugeShown = norm(await result.textContent());
    check(hugeShown === tooLarge, 'upload: a file over the limit is named with its size and the limit', hugeShown);
    check(!hugeSent, 'upload: a file over the limit is not sent');
    check(readConfig() === before, 'upload: a file over the limit changes nothing');

    // A text that loads but whose HTTP listener cannot open: the upload is
    // in force, and the page says what does not run and why, as a warning.
    const upload = async (name, text) => {
        const earlier = await result.textContent();
        const [posted] = await Promise.all([
            page.waitForResponse((r) => relative(r.url()) === 'api/info/config' && r.request().method() === 'POST',
                                 { timeout }),
            page.locator('.zv-command[data-xpath="/info/config"] input.zv-upload')
                .setInputFiles({ name, mimeType: 'text/plain', buffer: Buffer.isBuffer(text) ? text : Buffer.from(text) }),
        ]);
        // The page shows the answer in place of the one before.
        await page.waitForFunction((text) => {
            const el = document.querySelector('.zv-command[data-xpath="/info/config"] .zv-command-result');
            return el && el.textContent !== text;
        }, earlier, { timeout });
        return { posted, shown: norm(await result.textContent()), classes: (await result.getAttribute('class')) || '' };
    };
    if (!check(/127\.0\.0\.1:8081/.test(before), 'upload: the file has the listener of the step before')) return;
    // A file with bytes that are not UTF-8 (a comment written in Latin-1)
    // goes in byte for byte (the service writes its own line ends).
    const comment = '# Zweigstelle M\u00fcnchen, Stra\u00dfe 5';
    const eightBit = await upload('branch-latin1.conf', Buffer.from(`${before}${comment}\n`, 'latin1'));
    check(eightBit.posted.status() === 200, 'upload: a file with Latin-1 bytes is taken',
          `${eightBit.posted.status()} ${eightBit.shown}`);
    const stored = readConfig();
    check(stored.replace(/\r\n/g, '\n') === `${before.replace(/\r\n/g, '\n')}${comment}\n`,
          'upload: the file holds the uploaded bytes unchanged', JSON.stringify(stored.slice(-48)));
    const partly = await upload('port-in-use.conf', before.replace('127.0.0.1:8081', portInUse));
    check(partly.posted.status() === 232, 'upload: a text that cannot fully run answers "not active"',
          String(partly.posted.status()));
    check(partly.shown.includes(`Service HTTP failed to listen on ${portInUse}`) && /address already in use/i.test(partly.shown) &&
              !/alert-success/.test(partly.classes) && /alert-warning/.test(partly.classes),
          'upload: the page warns what does not run and why', `${partly.shown} [${partly.classes}]`);
    check((await configChange(before)).includes(portInUse), 'upload: the uploaded text is in force (in the file)');
    // The page's earlier commit said "active": that answer goes with the
    // upload, so nothing on screen claims that all of it runs.
    const stale = page.locator('.zv-status-message');
    check((await stale.count()) === 0 || !norm(await stale.first().textContent()).includes(en('result.ConfigurationActive')),
          'upload: the earlier commit\'s "active" is no longer shown', (await stale.count()) ? norm(await stale.first().textContent()) : '');
    await screenshot(page, 'upload-port-in-use');
    const whole = await upload('restored.conf', before);
    check(whole.posted.status() === 200 && /alert-success/.test(whole.classes),
          'upload: a text that runs fully is done', `${whole.posted.status()} ${whole.shown} [${whole.classes}]`);
    expectClean('upload', [/^530 POST api\/info\/config/, /^232 POST api\/info\/config/]);
});

// Root's second page closes too; admin2's page waits for the lock.
if (inPart('lock')) await step('closed page gives the lock back', ['passwords'], async () => {
    const run = spawnSync(tool, ['-passwd', admin2, admin2Password], { cwd: '/', encoding: 'utf8', timeout });
    check(run.status === 0, 'lock back: admin2 has its password again', `${run.stdout}${run.stderr}`);
    // Root's page holds the lock (a page of its own when the steps before
    // did not leave one).
    if (root2 === null) {
        if (root !== null) await root.context.close();
        root = null;
        root2 = await loggedIn('root', rootPassword);
    }
    const waiting = await loggedIn(admin2, admin2Password, undefined, true);
    const { page } = waiting;
    setStepPage(page);
    const banner = page.locator('.zv-lock-note');
    await banner.waitFor({ state: 'visible' });
    check(norm(await banner.textContent()).includes('root'), 'lock back: the banner names root',
          norm(await banner.textContent()));
    const closed = Date.now();
    await root2.context.close();
    // The service gives a lock whose page stopped asking back after two
    // minutes. The banner goes by itself at the waiting page's next
    // keep-alive, which its clock brings forward.
    await lockNoteGoes(page, 200000);
    const seconds = (Date.now() - closed) / 1000;
    check(seconds < 180, 'lock back: within three minutes of the page closing', `${seconds.toFixed(0)} s`);
    const entry = viewEntry('views/conf/httpproxy.html');
    await openMenuEntry(page, entry);
    await section(page, httpProxy).locator('button.zv-save').waitFor({ state: 'visible' });
    await saveListeners(page, []);
    const { answer } = await commit(page);
    check(answer.status() === 231, 'lock back: the waiting administrator can commit', String(answer.status()));
    expectClean('lock back');
    await waiting.context.close();
});

if (inPart('main')) await step('phone width', ['passwords'], async () => {
    const { context, page } = await loggedIn('root', rootPassword, { width: 390, height: 844 });
    setStepPage(page);
    const inView = async (selector) => {
        const box = await page.locator(selector).first().boundingBox();
        return box !== null && box.x >= 0 && box.x + box.width <= 390 && box.y >= 0 && box.y + box.height <= 844;
    };
    for (const icon of ['#zv-commit', '#zv-discard', '#zv-logout', '.zv-menu-toggle']) {
        check(await inView(icon), `phone: ${icon} is on the screen`);
    }
    check(!(await page.locator('#zv-menu').isVisible()), 'phone: the menu is folded away');
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check((await overflow()) <= 0, 'phone: the main page is no wider than the screen', String(await overflow()));
    await screenshot(page, 'phone-main');
    await page.locator('.zv-menu-toggle').click();
    await page.locator('#zv-menu').waitFor({ state: 'visible' });
    const width = await page.locator('#zv-menu').evaluate((e) => e.getBoundingClientRect().width);
    check(width >= 380, 'phone: the open menu takes the screen\'s width', String(width));
    // No menu text breaks inside a word.
    const broken = await page.$$eval('#zv-menu a.nav-link', (links) => links.filter((a) => {
        const words = a.textContent.trim().split(/\s+/);
        return words.some((w) => w.length > 1 && a.scrollWidth > a.clientWidth + 1);
    }).map((a) => a.textContent.trim()));
    check(broken.length === 0, 'phone: menu entries fit', broken.join(' | '));
    await screenshot(page, 'phone-menu');
    const entry = viewEntry('views/conf/global.html');
    await openMenuEntry(page, entry);
    await page.locator('#zv-menu').waitFor({ state: 'hidden' });
    await section(page, '/config/global/messenger').locator('button.zv-save').waitFor({ state: 'visible' });
    check((await overflow()) <= 0, 'phone: a settings view is no wider than the screen', String(await overflow()));
    const words = await page.$$eval('#zv-view label, #zv-view h3, #zv-view legend', (els) => els.filter((e) => {
        const style = getComputedStyle(e);
        return style.wordBreak === 'break-all' || style.overflowWrap === 'anywhere';
    }).length);
    check(words === 0, 'phone: labels and headings do not break inside words', String(words));
    check(await inView('#zv-commit'), 'phone: the commit icon stays on the screen in a view');
    await screenshot(page, 'phone-view');
    expectClean('phone');
    await context.close();
});

await finish(browser);
