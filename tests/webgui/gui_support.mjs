// What the browser tests of the administration pages share: the settings
// from the environment, the outcome bookkeeping (one line per check, steps
// that skip when a step they need failed), what the browser reports
// (console errors, answers >= 400, the policy headers), requests to the
// web API from node, the configuration file, and the page helpers (menu,
// controls, screenshots, login form).

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

export const timeout = 45000;

export const env = (name, fallback) => {
    const v = process.env[name] ?? fallback;
    if (v === undefined || v === '') {
        console.error(`missing environment variable ${name}`);
        process.exit(2);
    }
    return v;
};
// As the browser writes it (a default port left out).
export const baseUrl = new URL(env('VX_GUI_URL').replace(/\/?$/, '/')).href;
export const shots = env('VX_GUI_SCREENSHOTS');
const browserPath = env('VX_CHROMIUM', '/usr/bin/chromium');

const expectedCsp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; " +
    "form-action 'self'; frame-ancestors 'none'";

export const relative = (u) => (u.startsWith(baseUrl) ? u.slice(baseUrl.length) : u);
export const flatten = (entries, parents = []) =>
    entries.flatMap((e) => [{ ...e, parents }, ...flatten(e.children || [], [...parents, e])]);
export const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();

// ---- outcome bookkeeping ----------------------------------------------------

export const failures = [];
export function check(ok, what, detail = '') {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${!ok && detail ? `: ${detail}` : ''}`);
    if (!ok) failures.push(what);
    return ok;
}
// The page a failed step photographs.
let stepPage = null;
export const setStepPage = (page) => { stepPage = page; };
// Runs one step; an exception fails the step and the remaining steps that
// need it are skipped.
const done = new Set();
export async function step(name, needs, fn) {
    const missing = needs.filter((n) => !done.has(n));
    if (missing.length) {
        check(false, name, `skipped, needs ${missing.join(', ')}`);
        return;
    }
    const before = failures.length;
    const started = Date.now();
    try {
        await fn();
    } catch (e) {
        check(false, name, String(e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : e));
        if (stepPage) {
            await stepPage.screenshot({ path: path.join(shots, `failed-${name.replace(/\W+/g, '-')}.png`) })
                .catch(() => {});
        }
    }
    console.log(`     (${name}: ${((Date.now() - started) / 1000).toFixed(1)} s)`);
    if (failures.length === before) done.add(name);
}
// The final line and the exit status.
export async function finish(browser) {
    await browser.close();
    console.log(failures.length === 0 ? 'all checks passed' : `${failures.length} check(s) failed`);
    process.exit(failures.length === 0 ? 0 : 1);
}

// ---- what the browser reports ------------------------------------------------

// Console errors, page errors and answers >= 400 since the last look; each
// phase says which of them it expects.
let consoleErrors = [];
let badAnswers = [];
export const headerFaults = [];
export const pagesSeen = new Set();

// ignoreConsole: console texts that are meant (not errors of the page).
export function watch(page, ignoreConsole = () => false) {
    page.on('console', (m) => {
        if (ignoreConsole(m.text())) return;
        if (m.type() === 'error') consoleErrors.push(m.text());
    });
    page.on('pageerror', (e) => consoleErrors.push(`page error: ${e.message}`));
    page.on('response', (r) => {
        const url = r.url();
        if (!url.startsWith(baseUrl)) return;
        const rel = relative(url).split(/[?#]/)[0];
        if (r.status() >= 400) badAnswers.push(`${r.status()} ${r.request().method()} ${rel}`);
        if (rel.startsWith('api/')) return;
        const h = r.headers();
        if (r.request().resourceType() === 'document') pagesSeen.add(rel || '/');
        // Every page and template the application loads carries the policy;
        // every static answer says how long it may be cached.
        if (r.request().resourceType() === 'document' || rel === '' || rel.endsWith('.html')) {
            if (h['content-security-policy'] !== expectedCsp)
                headerFaults.push(`${rel || '/'}: Content-Security-Policy ${JSON.stringify(h['content-security-policy'])}`);
            if ((h['x-frame-options'] || '').toUpperCase() !== 'DENY')
                headerFaults.push(`${rel || '/'}: X-Frame-Options ${JSON.stringify(h['x-frame-options'])}`);
        }
        if (r.status() === 200 && !h['cache-control']) headerFaults.push(`${rel}: no Cache-Control`);
    });
}

// Fails the phase on unexpected console errors and answers; allowed holds
// regular expressions for answers the phase provokes on purpose (the
// browser logs those as "Failed to load resource" too).
export function expectClean(phase, allowed = []) {
    const answers = badAnswers.filter((a) => !allowed.some((re) => re.test(a)));
    const errors = consoleErrors.filter(
        (e) => !(allowed.length && /Failed to load resource: the server responded with a status of/.test(e)));
    check(answers.length === 0, `${phase}: no answer >= 400`, answers.join('; '));
    check(errors.length === 0, `${phase}: no console error`, errors.join(' || '));
    badAnswers = [];
    consoleErrors = [];
}

// ---- the service from node --------------------------------------------------

// A request to the web API outside the browser (self-signed certificate).
export function apiRequest(method, rel, cookie, body) {
    return new Promise((resolve, reject) => {
        const req = https.request(new URL(rel, baseUrl), {
            method,
            rejectUnauthorized: false,
            headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}) },
        }, (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, text, headers: res.headers }));
        });
        req.on('error', reject);
        req.setTimeout(timeout, () => req.destroy(new Error(`${method} ${rel} timed out`)));
        req.end(body);
    });
}

export const readConfig = (configFile) => fs.readFileSync(configFile, 'latin1');
export const sectionOf = (text, name) => {
    const m = text.match(new RegExp(`<${name}>([\\s\\S]*?)</${name}>`, 'i'));
    return m ? m[1] : '';
};
// The file changes when the service has written the committed text: waits
// for that (the service writes it after answering the commit).
export async function configChange(configFile, before) {
    const deadline = Date.now() + timeout;
    while (Date.now() < deadline) {
        const now = readConfig(configFile);
        if (now !== before) return now;
        await new Promise((r) => setTimeout(r, 200));
    }
    return before;
}

// ---- the application --------------------------------------------------------

// The input, select or text area bound to a node path (the directive may
// replace its element by its template, which keeps the attribute).
export const control = (page, xpath) =>
    page.locator(`input[zv-xpath="${xpath}"], select[zv-xpath="${xpath}"], textarea[zv-xpath="${xpath}"], ` +
                 `[zv-xpath="${xpath}"] input, [zv-xpath="${xpath}"] select, [zv-xpath="${xpath}"] textarea`).first();
export const section = (page, xpath) =>
    page.locator(`zv-section[zv-xpath="${xpath}"], [zv-xpath="${xpath}"][zv-savecontainer]`).first();

// Opens a menu entry the way a user does: its groups first, then the entry.
export async function openMenuEntry(page, entry, waitForView = true) {
    for (const p of [...entry.parents, entry]) {
        const a = page.locator(`#zv-menu a[data-menu-id="${p.id}"]`);
        if (p !== entry && (await page.locator(`#zv-menu a[data-menu-id="${entry.id}"]`).isVisible())) continue;
        await a.click();
    }
    if (waitForView) await page.waitForURL((u) => u.hash === `#!/${entry.id}`, { timeout });
}

// Saves a service's listeners as given (the view of the section at xpath
// open); answers the Save's HTTP answer.
export async function saveListeners(page, xpath, listeners) {
    const sec = section(page, xpath);
    const rows = sec.locator('.zv-container-list tr input[name=value]');
    while ((await rows.count()) > listeners.length) await sec.locator('.zv-container-list button.zv-delete').last().click();
    while ((await rows.count()) < listeners.length) await sec.locator('.zv-container-list button.zv-add').click();
    for (let i = 0; i < listeners.length; ++i) await rows.nth(i).fill(listeners[i]);
    const [answer] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()).startsWith(`api${xpath}`) && r.request().method() === 'POST',
                             { timeout }),
        sec.locator('button.zv-save').click(),
    ]);
    return answer;
}
// Clicks the commit icon; answers the commit's HTTP answer, the status text
// the page shows for it and that text's classes.
export async function commit(page) {
    const [answer] = await Promise.all([
        page.waitForResponse((r) => relative(r.url()).startsWith('api/info/config/commit'), { timeout }),
        page.locator('#zv-commit').click(),
    ]);
    const message = page.locator('.zv-status-message').first();
    await message.waitFor({ state: 'visible' });
    return { answer, shown: norm(await message.textContent()), classes: (await message.getAttribute('class')) || '' };
}

export async function screenshot(page, name) {
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

export async function submitLogin(page, name, pass) {
    await page.locator('input[name=username]').fill(name);
    await page.locator('input[name=password]').fill(pass);
    // A login reads the session's configuration from the service: slow
    // under the sanitizers.
    const answer = page.waitForResponse((r) => relative(r.url()).startsWith('api/login'), { timeout: 3 * timeout });
    await page.locator('button[type=submit]').click();
    return (await answer).status();
}

// ---- the browser ------------------------------------------------------------

// Debian's chromium, headless, with nothing that reaches out of the machine.
export function launchBrowser() {
    const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--metrics-recording-only', '--no-default-browser-check'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    return chromium.launch({ executablePath: browserPath, headless: true, args, timeout });
}

// A browser context as an English user has it, the certificate accepted.
// withClock: the context's timers run on a clock the script can move
// forward (it runs on with real time otherwise), installed before any page
// loads.
export async function newPage(browser, withClock = false) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US',
                                               viewport: { width: 1280, height: 900 } });
    if (withClock) await context.clock.install();
    const page = await context.newPage();
    page.setDefaultTimeout(timeout);
    return { context, page };
}

// How often an open page asks the service whether its session goes on
// (kKeepAliveMs of the GUI's scripts); the answer brings the write lock's
// holder up to date.
export const keepAliveMs = 20000;

// Waits until the write lock's banner of a page made withClock goes by
// itself: the page's clock is moved past its next keep-alive, so the page
// asks now instead of up to 20 s later, and its answer is waited for; again
// every two seconds until the banner goes or limitMs passed.
export async function lockNoteGoes(page, limitMs) {
    const note = page.locator('.zv-lock-note');
    const deadline = Date.now() + limitMs;
    while (await note.isVisible()) {
        if (Date.now() >= deadline) throw new Error(`the lock banner still shows after ${limitMs / 1000} s`);
        const asked = page.waitForResponse((r) => relative(r.url()) === 'api/info/login', { timeout });
        await page.clock.fastForward(keepAliveMs);
        await asked;
        await note.waitFor({ state: 'hidden', timeout: 2000 }).catch(() => {});
    }
}
