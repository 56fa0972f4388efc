// Drives Debian's chromium (headless, through playwright-core) to the
// report monitor of the running service and checks that a report shows its
// chart and, beside it, the table of its numbers, with no console error:
// in the monitor's frame and opened on its own. Run by the service's
// program test inside the service's network namespace; nothing leaves the
// machine.
//
// Environment:
//   VX_GUI_URL          the web API listener, e.g. https://127.0.0.1:443/
//   VX_GUI_USER         an administrator's user name
//   VX_GUI_PASSWORD     the administrator's password
//   VX_REPORT_NAME      the report to show
//   VX_REPORT_VALUES    "label=number;..." rows the report's table must hold
//   VX_GUI_SCREENSHOTS  directory for the screenshots
//   VX_CHROMIUM         the browser (default /usr/bin/chromium)
// Prints one line per check; exit status 0 when every check passed.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

const env = (name, fallback) => {
    const v = process.env[name] ?? fallback;
    if (v === undefined || v === '') {
        console.error(`missing environment variable ${name}`);
        process.exit(2);
    }
    return v;
};
const baseUrl = new URL(env('VX_GUI_URL').replace(/\/?$/, '/')).href;
const user = env('VX_GUI_USER');
const password = env('VX_GUI_PASSWORD');
const reportName = env('VX_REPORT_NAME');
const wanted = env('VX_REPORT_VALUES').split(';').map((pair) => {
    const at = pair.lastIndexOf('=');
    return [pair.slice(0, at), Number(pair.slice(at + 1))];
});
const shots = env('VX_GUI_SCREENSHOTS');
const browserPath = env('VX_CHROMIUM', '/usr/bin/chromium');
const timeout = 45000;
const reportPath = `api/info/report/${reportName}`;

const failures = [];
function check(ok, what, detail = '') {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `: ${detail}` : ''}`);
    if (!ok) failures.push(what);
    return ok;
}

const relative = (u) => (u.startsWith(baseUrl) ? u.slice(baseUrl.length) : u);
const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
// Console errors and page errors of a page and all its frames.
const consoleErrors = [];
function watch(page) {
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(`${m.location().url}: ${m.text()}`); });
    page.on('pageerror', (e) => consoleErrors.push(`page error: ${e.message}`));
}

// The report's answer carries a policy of its own: its inline script runs,
// sandboxed, framed only by the console's pages.
function checkHeaders(where, headers) {
    const csp = headers['content-security-policy'] || '';
    check(/(^|;\s*)sandbox allow-scripts(\s*;|$)/.test(csp) && /default-src 'none'/.test(csp) &&
          /frame-ancestors 'self'/.test(csp), `${where}: the report answer has its security policy`, csp);
    check((headers['x-frame-options'] || '').toUpperCase() === 'SAMEORIGIN',
          `${where}: the report answer may be framed by the console only`, headers['x-frame-options']);
    check(headers['x-content-type-options'] === 'nosniff', `${where}: the report answer says nosniff`);
}

// The chart drawn (a canvas with coloured pixels) and the numbers beside
// it, in the frame or page that shows the report.
async function checkReport(where, frame) {
    const chart = frame.locator('#chart0[data-rendered="1"]');
    await chart.waitFor({ state: 'attached', timeout });
    const painted = await frame.locator('#chart0 canvas').evaluate((canvas) => {
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
        return n;
    });
    check(painted > 1000, `${where}: the chart is drawn`, `${painted} painted pixels`);
    const table = frame.locator('#values0 table.values');
    await table.waitFor({ state: 'visible', timeout });
    const rows = await table.locator('tbody tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
    const shown = new Map(rows.map((r) => [r[0], Number(r[1].replace(/,/g, ''))]));
    for (const [label, number] of wanted)
        check(shown.get(label) === number, `${where}: the table shows ${label} = ${number}`,
              JSON.stringify(rows));
    const total = wanted.reduce((sum, [, n]) => sum + n, 0);
    check(shown.get('Total') === total, `${where}: the table shows the total ${total}`, JSON.stringify(rows));
    // Beside the chart: the table starts right of it, not below it.
    const chartBox = await frame.locator('#chart0').boundingBox();
    const tableBox = await table.boundingBox();
    check(chartBox && tableBox && tableBox.x >= chartBox.x + chartBox.width - 1 && tableBox.y < chartBox.y + chartBox.height,
          `${where}: the numbers stand beside the chart`, JSON.stringify({ chartBox, tableBox }));
    const title = norm(await frame.locator('.report h2').first().textContent());
    check(title !== '' && !title.includes('"'), `${where}: the title shows without quotes`, title);
}

const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--metrics-recording-only', '--no-default-browser-check'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: browserPath, headless: true, args, timeout });
try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US',
                                               viewport: { width: 1280, height: 1000 } });
    const page = await context.newPage();
    page.setDefaultTimeout(timeout);
    watch(page);
    fs.mkdirSync(shots, { recursive: true });

    // Log in as a user does.
    await page.goto(baseUrl, { waitUntil: 'load', timeout });
    await page.locator('input[name=username]').fill(user);
    await page.locator('input[name=password]').fill(password);
    // A login reads the session's configuration from the service: slow
    // under the sanitizers.
    const login = page.waitForResponse((r) => relative(r.url()).startsWith('api/login'), { timeout: 3 * timeout });
    await page.locator('button[type=submit]').click();
    check((await login).status() === 200, 'the login is accepted');
    await page.waitForURL(/gs\.html/, { timeout });

    // Views open through the menu as a user opens them: groups first.
    const flatten = (entries, parents = []) =>
        entries.flatMap((e) => [{ ...e, parents }, ...flatten(e.children || [], [...parents, e])]);
    const menu = flatten(await (await context.request.get(new URL('langs/menu_structure.json', baseUrl).href)).json());
    await page.locator('#zv-menu a[data-menu-id]').first().waitFor({ state: 'visible' });
    async function open(view) {
        const entry = menu.find((e) => e.view === view);
        if (!check(entry !== undefined, `the menu has ${view}`)) throw new Error(`no ${view}`);
        for (const p of [...entry.parents, entry]) {
            if (p !== entry && (await page.locator(`#zv-menu a[data-menu-id="${entry.id}"]`).isVisible())) continue;
            await page.locator(`#zv-menu a[data-menu-id="${p.id}"]`).click();
        }
        await page.waitForURL((u) => u.hash === `#!/${entry.id}`, { timeout });
    }

    // The reports table lists the factory report's title as it reads, the
    // file's quotes aside.
    await open('views/conf/reports.html');
    const row = page.locator('[zv-xpath="/config/reports/http_reports"] tr').filter({ hasText: reportName }).first();
    await row.waitFor({ state: 'visible' });
    const rowText = norm(await row.textContent());
    check(rowText.includes('HTTP Overview') && !rowText.includes('"'),
          'the reports table shows the title without quotes', rowText);

    await open('views/reportmonitor/reportmonitor.html');
    await page.waitForFunction(() => document.querySelectorAll('.zv-report select option').length > 1, null,
                               { timeout });

    const answered = page.waitForResponse((r) => relative(r.url()) === reportPath, { timeout: 3 * timeout });
    const loaded = page.waitForEvent('framenavigated', { predicate: (f) => relative(f.url()) === reportPath, timeout });
    await page.locator('.zv-report select[name=report]').selectOption({ label: reportName });
    const answer = await answered;
    check(answer.status() === 200, 'the report answers 200', String(answer.status()));
    checkHeaders('monitor', answer.headers());
    const frameElement = page.locator('iframe.zv-report-frame');
    check((await frameElement.getAttribute('sandbox')) === 'allow-scripts',
          'the report frame runs the report\'s script only, in an origin of its own',
          await frameElement.getAttribute('sandbox'));
    const frame = await loaded;
    await checkReport('monitor', frame);
    await frameElement.scrollIntoViewIfNeeded();
    await frameElement.screenshot({ path: path.join(shots, 'report-monitor.png') });

    // The same report opened by itself, as the download link gives it.
    const alone = await context.newPage();
    alone.setDefaultTimeout(timeout);
    watch(alone);
    const own = await alone.goto(new URL(reportPath, baseUrl).href, { waitUntil: 'load', timeout: 3 * timeout });
    check(own && own.status() === 200, 'the report opens on its own', String(own && own.status()));
    if (own) checkHeaders('on its own', own.headers());
    await checkReport('on its own', alone.mainFrame());
    await alone.screenshot({ path: path.join(shots, 'report-standalone.png'), fullPage: true });

    check(consoleErrors.length === 0, 'no console error', consoleErrors.join(' || '));
} catch (e) {
    check(false, 'the run', String(e && e.stack ? e.stack.split('\n').slice(0, 4).join(' | ') : e));
} finally {
    await browser.close();
}
console.log(failures.length === 0 ? 'all checks passed' : `${failures.length} check(s) failed`);
process.exit(failures.length === 0 ? 0 : 1);
