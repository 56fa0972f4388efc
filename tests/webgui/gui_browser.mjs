// Drives Debian's chromium (headless, through playwright-core) against the
// running service's administration pages and checks what an administrator
// sees and what reaches the configuration file. Run by the service's program
// test inside the service's network namespace; nothing leaves the machine.
//
// Environment:
//   VX_GUI_URL          the web API listener, e.g. https://127.0.0.1:443/
//   VX_GUI_USER         an administrator's user name
//   VX_GUI_PASSWORD     the administrator's password
//   VX_GUI_CONFIG       the service's configuration file (read after commit)
//   VX_GUI_SCREENSHOTS  directory for the screenshots
//   VX_CHROMIUM         the browser (default /usr/bin/chromium)
// Prints one line per check; exit status 0 when every check passed.

import {
    apiRequest, baseUrl, check, configChange as configChangeOf, control, env, expectClean, finish,
    flatten, headerFaults, launchBrowser, newPage, norm, openMenuEntry, pagesSeen, readConfig as readConfigOf,
    relative, screenshot, section, sectionOf, setStepPage, shots, step, submitLogin, timeout, watch,
} from './gui_support.mjs';
import path from 'node:path';

const user = env('VX_GUI_USER');
const password = env('VX_GUI_PASSWORD');
const configFile = env('VX_GUI_CONFIG');
const readConfig = () => readConfigOf(configFile);
const configChange = (before) => configChangeOf(configFile, before);

// ---- the run ----------------------------------------------------------------

const browser = await launchBrowser();
const { context, page } = await newPage(browser);
setStepPage(page);
watch(page);
// When each statistics request of the activity monitor was sent.
const statsRequests = [];
page.on('request', (r) => {
    if (relative(r.url()).startsWith('api/info/stats')) statsRequests.push({ at: Date.now(), view: page.url() });
});

let strings = null;
let menu = [];
let lang = 'en';

await step('login page', [], async () => {
    const answer = await page.goto(baseUrl, { waitUntil: 'load', timeout });
    check(answer && answer.status() === 200, 'login page: / answers 200', String(answer && answer.status()));
    await page.locator('input[name=username]').waitFor({ state: 'visible' });
    await page.locator('input[name=password]').waitFor({ state: 'visible' });
    await page.waitForLoadState('networkidle');
    await screenshot(page, 'login');
    expectClean('login page');
});

await step('bad login', ['login page'], async () => {
    const status = await submitLogin(page, user, `${password}-wrong`);
    check(status === 401, 'bad login: the service refuses it', String(status));
    await page.locator('.zv-login-error').waitFor({ state: 'visible' });
    check(!/gs\.html/.test(page.url()), 'bad login: stays on the login page', page.url());
    check(await page.locator('input[name=username]').isVisible(), 'bad login: the form is still shown');
    expectClean('bad login', [/^401 POST api\/login/]);
});

await step('good login', ['login page'], async () => {
    const status = await submitLogin(page, user, password);
    check(status === 200, 'good login: the service accepts it', String(status));
    await page.waitForURL(/gs\.html/, { timeout });
    await page.locator('#zv-menu a[data-menu-id]').first().waitFor({ state: 'visible' });
    await page.locator('#zv-view').waitFor({ state: 'attached' });
    await page.waitForLoadState('networkidle');
    await screenshot(page, 'main');
    expectClean('main page');
});

await step('menu', ['good login'], async () => {
    // The texts the build merged and the structure the menu is built from,
    // as the service serves them.
    strings = await (await context.request.get(new URL('langs/strings.json', baseUrl).href)).json();
    menu = flatten(await (await context.request.get(new URL('langs/menu_structure.json', baseUrl).href)).json());
    check(menu.length > 0, 'menu: the structure has entries');
    lang = (await page.evaluate(() => localStorage.getItem('zv-lang'))) || 'en';
    check(lang === 'en', 'menu: an English browser starts in English', lang);
    const faults = [];
    for (const e of menu) {
        const a = page.locator(`#zv-menu a[data-menu-id="${e.id}"]`);
        const n = await a.count();
        if (n !== 1) {
            faults.push(`${e.id} shown ${n} times`);
            continue;
        }
        const want = norm(strings[lang] && strings[lang][e.name]);
        const text = norm(await a.textContent());
        if (want === '') faults.push(`${e.id}: no ${lang} text "${e.name}"`);
        else if (!text.includes(want)) faults.push(`${e.id} shows "${text}", want "${want}"`);
    }
    check(faults.length === 0, `menu: each of the ${menu.length} entries shows once with its ${lang} text`,
          faults.join('; '));
});

await step('language switch', ['menu'], async () => {
    const other = lang === 'de' ? 'en' : 'de';
    // Entries whose texts differ between the languages show the switch.
    const differing = menu.filter((e) => norm(strings.de[e.name]) !== norm(strings.en[e.name]));
    check(differing.length > 0, 'language switch: some menu texts differ between de and en');
    for (const target of [other, lang]) {
        await page.locator(`img.zv-flag-${target}`).click();
        const first = differing[0];
        const want = norm(strings[target][first.name]);
        await page.waitForFunction(
            ([id, text]) => (document.querySelector(`#zv-menu a[data-menu-id="${id}"]`)?.textContent || '')
                .replace(/\s+/g, ' ').includes(text),
            [first.id, want], { timeout });
        const faults = [];
        for (const e of differing) {
            const text = norm(await page.locator(`#zv-menu a[data-menu-id="${e.id}"]`).textContent());
            if (!text.includes(norm(strings[target][e.name]))) faults.push(`${e.id} shows "${text}"`);
        }
        check(faults.length === 0, `language switch to ${target}: the menu shows the ${target} texts`,
              faults.join('; '));
        check((await page.evaluate(() => localStorage.getItem('zv-lang'))) === target,
              `language switch to ${target}: kept in localStorage`);
        check(await page.locator(`img.zv-flag-${target}`).evaluate((i) => /_active\.gif$/.test(i.src)),
              `language switch to ${target}: its flag is the active one`);
    }
    expectClean('language switch');
});

// The activity monitor asks for the statistics again and again while it is
// shown; whether it stops once left is checked at the end, after the other
// views have been used for longer than its interval.
let monitorLeft = 0;
await step('activity monitor', ['menu'], async () => {
    const entry = menu.find((e) => e.view === 'views/activitymonitor/activitymonitor.html');
    if (!check(entry !== undefined, 'activity monitor: the menu has an entry for it')) return;
    const before = statsRequests.length;
    await openMenuEntry(page, entry);
    await page.waitForFunction(() => document.querySelectorAll('.zv-monitor td').length > 0, null, { timeout });
    const isStats = (r) => relative(r.url()).startsWith('api/info/stats');
    while (statsRequests.length < before + 2) await page.waitForRequest(isStats, { timeout });
    check(statsRequests.length >= before + 2, 'activity monitor: the statistics are refreshed while shown',
          `${statsRequests.length - before} request(s)`);
    check((await page.locator('.zv-monitor').textContent()).trim() !== '', 'activity monitor: it shows statistics');
    await screenshot(page, 'activitymonitor');
    expectClean('activity monitor');
});

const wccpXpath = '/config/wccp';
await step('wccp edit and commit', ['menu'], async () => {
    const entry = menu.find((e) => e.view === 'views/conf/wccp.html' || e.xpath === wccpXpath);
    if (!check(entry !== undefined, 'wccp: the menu has an entry for it')) return;
    await openMenuEntry(page, entry);
    const sec = section(page, wccpXpath);
    const designated = control(page, `${wccpXpath}/designated`);
    const ip = control(page, `${wccpXpath}/ip_address`);
    await ip.waitFor({ state: 'visible' });
    // The view before (the activity monitor) is gone once this one shows.
    if (monitorLeft === 0) monitorLeft = Date.now();
    await page.waitForLoadState('networkidle');
    const save = sec.locator('button.zv-save');

    // No address (the factory value) does not keep the other settings
    // from being saved.
    await ip.fill('');
    await designated.click();
    check(await save.isEnabled(), 'wccp: Save is enabled with no address');
    await designated.click();

    // An invalid address: the message shows and Save is disabled; a valid
    // one clears both.
    await ip.fill('300.1.2.3');
    await sec.locator('.zv-validation-message').first().waitFor({ state: 'visible' });
    const message = norm(await sec.locator('.zv-validation-message').first().textContent());
    const known = [strings.de['validation.IpAddress'], strings.en['validation.IpAddress']].map(norm);
    check(known.includes(message), 'wccp: the validation message is the IpAddress text', `"${message}"`);
    check(await save.isDisabled(), 'wccp: Save is disabled while the address is invalid');
    await ip.fill('192.0.2.77');
    await sec.locator('.zv-validation-message').first().waitFor({ state: 'hidden' });
    check(await save.isEnabled(), 'wccp: Save is enabled again for a valid address');

    if (!(await designated.isChecked())) await designated.check();
    const saved = page.waitForResponse((r) => relative(r.url()).startsWith('api/config/wccp') &&
                                              ['PUT', 'POST'].includes(r.request().method()), { timeout });
    await save.click();
    const saveAnswer = await saved;
    check(saveAnswer.status() === 200, 'wccp: Save is accepted', `${saveAnswer.status()} ${await saveAnswer.text()}`);
    await screenshot(page, 'wccp');

    const before = readConfig();
    const committed = page.waitForResponse((r) => relative(r.url()).startsWith('api/info/config/commit'), { timeout });
    await page.locator('#zv-commit').click();
    const commitAnswer = await committed;
    check(commitAnswer.status() >= 200 && commitAnswer.status() < 300, 'wccp: the commit is accepted',
          `${commitAnswer.status()} ${await commitAnswer.text()}`);
    await page.locator('.zv-status-message').first().waitFor({ state: 'visible' });
    const after = await configChange(before);
    const wccp = sectionOf(after, 'WCCP');
    check(/^\s*designated\s+yes\s*$/im.test(wccp), 'wccp: the file has designated yes', wccp);
    check(/^\s*ip_address\s+192\.0\.2\.77\s*$/im.test(wccp), 'wccp: the file has the new address', wccp);
    check(!after.includes('300.1.2.3'), 'wccp: the invalid address never reached the file');
    expectClean('wccp');
});

await step('service commands', ['menu'], async () => {
    const entry = menu.find((e) => e.view === 'views/commands/services.html');
    if (!check(entry !== undefined, 'service commands: the menu has an entry for them')) return;
    await openMenuEntry(page, entry);
    // The server's information as escaped text.
    const info = page.locator('.zv-command[data-method="ServerInfo"] pre.zv-command-text');
    await info.waitFor({ state: 'visible' });
    check(/global/.test(await info.textContent()), 'service commands: the server information is shown');
    // A restart asks first; "no" sends nothing.
    let restarts = 0;
    const count = (r) => { if (relative(r.url()).startsWith('api/command/server/restart')) restarts++; };
    page.on('request', count);
    const restart = page.locator('.zv-command[data-method="Restart"]');
    await restart.locator('button.zv-command-run').click();
    await restart.locator('.zv-confirm').waitFor({ state: 'visible' });
    await restart.locator('button.zv-cancel').click();
    await restart.locator('.zv-confirm').waitFor({ state: 'hidden' });
    // The keep-alive command answers; its result shows.
    const noop = page.locator('.zv-command[data-xpath="/command/server/noop"]');
    const answered = page.waitForResponse((r) => relative(r.url()).startsWith('api/command/server/noop'), { timeout });
    await noop.locator('button.zv-command-run').click();
    check((await answered).status() === 200, 'service commands: noop answers 200');
    await noop.locator('.zv-command-result').waitFor({ state: 'visible' });
    page.off('request', count);
    check(restarts === 0, 'service commands: a cancelled restart sends nothing', String(restarts));
    // A mistyped repetition of a new password is caught before anything
    // is sent.
    let passwords = 0;
    const countPasswords = (r) => { if (relative(r.url()).startsWith('api/info/password') && r.method() === 'POST') passwords++; };
    page.on('request', countPasswords);
    const users = page.locator('.zv-command[data-xpath="/info/password"]');
    await users.locator('input[name=user]').fill('root');
    await users.locator('input[name=new-password]').fill('one-Pass1');
    await users.locator('input[name=repeat-password]').fill('other-Pass1');
    await users.locator('form.zv-password button[type=submit]').click();
    await users.locator('.zv-command-result.zv-error-message').waitFor({ state: 'visible' });
    page.off('request', countPasswords);
    check(passwords === 0, 'service commands: a mistyped password repetition sends nothing', String(passwords));
    await screenshot(page, 'services');
    expectClean('service commands');
});

await step('configuration file and reports', ['menu'], async () => {
    const files = menu.find((e) => e.view === 'views/commands/configfile.html');
    if (check(files !== undefined, 'configuration file: the menu has an entry for it')) {
        await openMenuEntry(page, files);
        const link = page.locator('a.zv-download[href="api/info/config"]');
        await link.waitFor({ state: 'visible' });
        const text = await context.request.get(new URL(await link.getAttribute('href'), baseUrl).href);
        const downloaded = await text.text();
        check(text.status() === 200 && /<WCCP>/i.test(downloaded),
              'configuration file: the download link gives the configuration text', String(text.status()));
        // The text comes back as an upload with one value changed: the
        // service takes it and writes it to its file.
        const edited = downloaded.replace(/(<WCCP>[\s\S]*?ip_address[ \t]+)[0-9.]+/i, '$1192.0.2.78');
        if (check(edited !== downloaded, 'configuration file: the download holds the committed address')) {
            const before = readConfig();
            const uploaded = page.waitForResponse((r) => relative(r.url()) === 'api/info/config' &&
                                                         r.request().method() === 'POST', { timeout });
            await page.locator('.zv-command[data-xpath="/info/config"] input.zv-upload')
                .setInputFiles({ name: 'vigilox.conf', mimeType: 'text/plain', buffer: Buffer.from(edited, 'latin1') });
            const answer = await uploaded;
            check(answer.status() === 200, 'configuration file: the upload is accepted',
                  `${answer.status()} ${await answer.text()}`);
            await page.locator('.zv-command[data-xpath="/info/config"] .zv-command-result').waitFor({ state: 'visible' });
            const after = await configChange(before);
            check(/^\s*ip_address\s+192\.0\.2\.78\s*$/im.test(sectionOf(after, 'WCCP')),
                  'configuration file: the uploaded text reached the file', sectionOf(after, 'WCCP'));
            check(/^\s*designated\s+yes\s*$/im.test(sectionOf(after, 'WCCP')),
                  'configuration file: the rest of the text is kept');
        }
    }
    const reports = menu.find((e) => e.view === 'views/reportmonitor/reportmonitor.html');
    if (check(reports !== undefined, 'report monitor: the menu has an entry for it')) {
        await openMenuEntry(page, reports);
        const select = page.locator('.zv-report select[name=report]');
        await page.waitForFunction(() => document.querySelectorAll('.zv-report select option').length > 1, null,
                                   { timeout });
        const loaded = page.waitForEvent('framenavigated',
                                         { predicate: (f) => /\/api\/info\/report\//.test(f.url()), timeout });
        await select.selectOption({ label: 'HTTP_Overview' });
        const frame = page.locator('iframe.zv-report-frame');
        await frame.waitFor({ state: 'attached' });
        check((await frame.getAttribute('sandbox')) === 'allow-scripts', 'report monitor: the report frame may run only its own script');
        check((await frame.getAttribute('src')) === 'api/info/report/HTTP_Overview',
              'report monitor: the frame shows the report node', await frame.getAttribute('src'));
        const inner = await loaded;
        await inner.waitForLoadState();
        const shown = norm(await inner.locator('body').textContent());
        check(shown !== '', 'report monitor: the frame shows the service\'s report', inner.url());
        await screenshot(page, 'reportmonitor');
    }
    // The report may not exist while reports are off: the frame shows the
    // service's answer, whatever it is.
    expectClean('configuration file and reports', [/^\d+ GET api\/info\/report\//]);
});

const setsXpath = '/config/access/permissions/permission_sets';
await step('referenced permission set', ['menu'], async () => {
    // The factory rules (the NETWORKS list) name permission_all.
    const entry = menu.find((e) => e.view === 'views/conf/permissions.html') ||
                  menu.find((e) => (e.xpath || '').startsWith('/config/access/permissions'));
    if (!check(entry !== undefined, 'permissions: the menu has an entry for them')) return;
    await openMenuEntry(page, entry);
    const row = page.locator(`[zv-xpath="${setsXpath}"] tr`).filter({ hasText: 'permission_all' }).first();
    await row.waitFor({ state: 'visible' });
    // The visible row is what this step needs; a whole-page network-idle
    // wait here timed out once on a loaded 2-core run.
    await screenshot(page, 'permissions');
    const deleteControl = row.locator('.zv-delete, [ng-click*="elete"], [ng-click*="emove"], ' +
                                      'img[src*="table-delete"], .fa-trash, .fa-trash-o').first();
    let answered = false;
    const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE', { timeout })
        .then((r) => { answered = true; return r; });
    await deleteControl.click();
    // A confirmation first, when the application asks for one.
    const first = await Promise.race([deleted.then(() => 'answer'),
        page.locator('.zv-dialog').first().waitFor({ state: 'visible' }).then(() => 'dialog')]);
    if (first === 'dialog' && !answered) {
        const dialog = page.locator('.zv-dialog').first();
        let confirm = dialog.locator('button.zv-ok');
        if ((await confirm.count()) === 0) confirm = dialog.locator('button.btn-primary');
        if ((await confirm.count()) === 0) confirm = dialog.locator('button');
        await confirm.first().click();
    }
    const answer = await deleted;
    check(answer.status() === 533, 'permissions: the service refuses the delete as referenced',
          `${answer.status()} ${relative(answer.url())}`);
    const dialog = page.locator('.zv-dialog .zv-dialog-message').first();
    await dialog.waitFor({ state: 'visible' });
    const text = norm(await dialog.textContent());
    check(text !== '', 'permissions: the refusal dialog says why', `"${text}"`);
    await page.screenshot({ path: path.join(shots, 'permissions-refused.png') });
    // The user acknowledges the refusal.
    const dialogBox = page.locator('.zv-dialog').first();
    let ok = dialogBox.locator('button.zv-dialog-ok');
    if ((await ok.count()) === 0) ok = dialogBox.locator('button');
    await ok.first().click();
    await dialogBox.waitFor({ state: 'hidden' });
    check(await row.isVisible(), 'permissions: the set is still listed');
    const sets = await context.request.get(new URL(`api${setsXpath}`, baseUrl).href);
    check(sets.status() === 200 && 'permission_all' in (await sets.json()), 'permissions: the service still has the set');
    expectClean('permissions', [/^533 DELETE api\/config\/access\/permissions\/permission_sets\//]);
});

await step('activity monitor stops', ['activity monitor'], async () => {
    if (!check(monitorLeft > 0, 'activity monitor: another view was opened after it')) return;
    // One request may have been on its way when the view was left.
    // No event marks a timer that stopped: the check looks back over more
    // than the monitor's interval (10 s) since it was left.
    const since = Date.now() - monitorLeft;
    if (since < 15000) await page.waitForTimeout(15000 - since);
    const late = statsRequests.filter((r) => r.at > monitorLeft + 2000);
    check(late.length === 0, 'activity monitor: no statistics are asked for once it is left',
          late.map((r) => `${r.at - monitorLeft} ms after leaving, on ${relative(r.view)}`).join('; '));
});

await step('session expiry', ['good login'], async () => {
    const cookie = (await context.cookies(baseUrl)).filter((c) => c.name === 'value').map((c) => `value=${c.value}`)[0];
    if (!check(cookie !== undefined, 'session expiry: the page holds a session cookie')) return;
    const out = await apiRequest('POST', 'api/logout', cookie, '');
    check(out.status === 200, 'session expiry: the server ends the session', `${out.status} ${out.text}`);
    // The next action needs the server (the service view asks for the
    // server's information each time it opens): the application returns to
    // the login page.
    const entry = menu.find((e) => e.view === 'views/commands/services.html');
    const refused = page.waitForResponse((r) => relative(r.url()).startsWith('api/') && r.status() === 401,
                                         { timeout });
    refused.catch(() => {});
    await openMenuEntry(page, entry, false);
    const answer = await refused;
    check(answer.status() === 401, 'session expiry: the service refuses the ended session');
    await page.locator('input[name=username]').waitFor({ state: 'visible' });
    check(!/gs\.html/.test(page.url()), 'session expiry: the login page is shown', page.url());
    check((await page.locator('#zv-menu').count()) === 0, 'session expiry: the menu is gone');
    expectClean('session expiry', [/^401 /]);
});

check(pagesSeen.has('/') && pagesSeen.has('gs.html'), 'the login and the main page were loaded',
      [...pagesSeen].join(', '));
check(headerFaults.length === 0, 'every page and template has the policy headers, every file its cache header',
      headerFaults.join('; '));

await finish(browser);
