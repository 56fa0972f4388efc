'use strict';
// Checks the GUI's hand-written configuration views, menu structure and
// texts against the configuration model: every zv-xpath names a node of the
// model's JSON tree ("*" stands for any entry of a list), every text key a
// view or the menu uses exists in German and English, every enumeration a
// view names exists in langs/enumerations.json, every view the menu opens
// exists, every node of a section's container is presented by some view,
// and every section's container takes the JSON it read back. Prints one
// line per fault and exits 1 when there is one.

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function args() {
    const a = {};
    for (let i = 2; i < process.argv.length; i += 2) a[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
    for (const k of ['gui', 'dump', 'config'])
        if (!a[k]) throw new Error('usage: check_views.js --gui DIR --dump PROGRAM --config FILE');
    return a;
}

const VALUE_TYPES = new Set(['Flag', 'Integer', 'String', 'Password', 'IpAddress', 'IpMask', 'IpWithPort', 'Port',
                             'Email', 'Hostname', 'Url', 'Text']);
const INPUT_TYPES = new Set(['Checkbox', 'Text', 'Password', 'Number', 'TextArea']);
const TEXT_ATTRIBUTES = ['zv-label', 'zv-title', 'zv-hover'];
const PATH_ATTRIBUTES = ['zv-xpath', 'zv-savecontainer', 'zv-ref-xpath'];

// Every start tag of the page as {name, attrs, line}.
function tags(html) {
    const out = [];
    const tagRe = /<([a-zA-Z][\w-]*)((?:\s+[\w:-]+(?:\s*=\s*"[^"]*")?)*)\s*\/?>/g;
    let m;
    while ((m = tagRe.exec(html)) !== null) {
        const attrs = {};
        const attrRe = /([\w:-]+)(?:\s*=\s*"([^"]*)")?/g;
        let a;
        while ((a = attrRe.exec(m[2])) !== null) attrs[a[1]] = a[2] === undefined ? '' : a[2];
        out.push({ name: m[1].toLowerCase(), attrs, line: html.slice(0, m.index).split('\n').length });
    }
    return out;
}

// Nodes a view leaves out on purpose: a report's type follows the list it
// is in (the service sets it on every write).
const NOT_SHOWN = [/^\/config\/reports\/(http|smtp)_reports\/\*\/type$/];

// The value nodes below xpath in the model tree that no path of named
// presents: a list (named with "/*" steps below it) counts through its
// entries, a control named for an object or array presents all of it.
function unpresented(tree, xpath, named) {
    const out = [];
    const below = (p) => [...named].some(n => n.startsWith(p + '/'));
    const walk = (node, p) => {
        if (named.has(p) && (node === null || typeof node !== 'object' || !below(p))) return;
        if (node !== null && typeof node === 'object' && (below(p + '/*') || named.has(p + '/*'))) {
            if (named.has(p + '/*') && !below(p + '/*')) return;
            for (const entry of Object.values(node)) walk(entry, p + '/*');
        } else if (node !== null && typeof node === 'object' && !Array.isArray(node)) {
            for (const [k, v] of Object.entries(node)) walk(v, `${p}/${k}`);
        } else if (!named.has(p)) out.push(p);
    };
    for (const node of resolve(tree, xpath)) walk(node, xpath);
    return [...new Set(out)];
}

// The JSON nodes that an xpath such as "/config/access/networks/rules/*/subnet"
// names in the model tree; empty when it names none.
function resolve(tree, xpath) {
    const parts = xpath.split('/').filter(p => p !== '');
    if (parts[0] !== 'config') return [];
    let nodes = [tree];
    for (const p of parts.slice(1)) {
        const next = [];
        for (const n of nodes) {
            if (n === null || typeof n !== 'object') continue;
            if (p === '*') next.push(...Object.values(n));
            else if (Array.isArray(n)) continue;
            else if (Object.prototype.hasOwnProperty.call(n, p)) next.push(n[p]);
        }
        nodes = next;
    }
    return nodes;
}

function readJson(file) { return JSON.parse(fs.readFileSync(file, 'utf8')); }

// The faults of the GUI folder a.gui against the model that a.dump prints
// for the configuration a.config; also the number of pages and menu entries.
function check(a) {
    const faults = [];
    const fault = (where, what) => faults.push(`${where}: ${what}`);

    // The model's JSON, and per path what posting its own JSON back gives.
    const dump = (config, paths) => {
        const lines = execFileSync(a.dump, [config, ...paths], { encoding: 'utf8', maxBuffer: 64 << 20 }).split('\n');
        return { tree: JSON.parse(lines[0]), saved: new Map(lines.slice(1).filter(Boolean).map(l => {
            const at = l.indexOf(' ');
            return [l.slice(0, at), l.slice(at + 1)];
        })) };
    };
    const tree = dump(a.config, []).tree;
    const saves = new Map();
    const enums = readJson(path.join(a.gui, 'langs/enumerations.json'));
    const strings = { de: {}, en: {} };
    const stringsDir = path.join(a.gui, 'langs/strings');
    for (const f of fs.readdirSync(stringsDir).filter(f => f.endsWith('.json'))) {
        const s = readJson(path.join(stringsDir, f));
        for (const lang of ['de', 'en'])
            for (const [k, v] of Object.entries(s[lang] || {})) {
                if (k in strings[lang]) fault(`langs/strings/${f}`, `key "${k}" (${lang}) defined twice`);
                strings[lang][k] = v;
            }
    }
    const needText = (where, key) => {
        for (const lang of ['de', 'en'])
            if (typeof strings[lang][key] !== 'string' || strings[lang][key] === '')
                fault(where, `text "${key}" missing in "${lang}"`);
    };

    for (const [name, words] of Object.entries(enums)) {
        if (typeof words !== 'object' || Object.keys(words).length === 0)
            fault('langs/enumerations.json', `enumeration ${name} has no keywords`);
        for (const key of Object.values(words)) needText(`langs/enumerations.json ${name}`, key);
    }

    const configPath = (where, attr, xpath) => {
        if (xpath === '') return fault(where, `${attr} is empty`);
        if (!/^\/(config|info|command)(\/|$)/.test(xpath)) return fault(where, `${attr} "${xpath}" is outside the web API`);
        if (xpath.startsWith('/config') && resolve(tree, xpath).length === 0)
            fault(where, `${attr} "${xpath}" names no node of the configuration model`);
    };

    const pages = fs.readdirSync(path.join(a.gui, 'views/conf')).filter(f => f.endsWith('.html'))
                     .map(f => 'views/conf/' + f);
    if (fs.existsSync(path.join(a.gui, 'templates/conf/spamControl.html'))) pages.push('templates/conf/spamControl.html');
    const named = new Set();
    for (const page of pages)
        for (const m of fs.readFileSync(path.join(a.gui, page), 'utf8').matchAll(/zv-xpath="([^"]*)"/g)) named.add(m[1]);
    for (const page of pages) {
        const html = fs.readFileSync(path.join(a.gui, page), 'utf8');
        if (/<script\b/i.test(html) || /\son[a-z]+\s*=/i.test(html)) fault(page, 'holds script (the pages run under a CSP)');
        for (const m of html.matchAll(/'([\w.-]+)'\s*\|\s*tr\b/g)) needText(page, m[1]);
        // Every node of a section's container is presented by some view
        // (the SMTP relay's scan settings have their own).
        for (const m of html.matchAll(/<zv-section\b[^>]*zv-xpath="(\/config[^"]*)"/g))
            for (const missing of unpresented(tree, m[1], named))
                if (!NOT_SHOWN.some(re => re.test(missing))) fault(page, `${missing} is not presented`);
        // Each case of an alternative names a keyword of its enumeration.
        for (const m of html.matchAll(/<zv-alternate-types\b[^>]*zv-enum="([^"]*)"[^>]*>([\s\S]*?)<\/zv-alternate-types>/g))
            for (const c of m[2].matchAll(/zv-alternate="([^"]*)"/g))
                if (enums[m[1]] && !(c[1] in enums[m[1]])) fault(page, `case "${c[1]}" is no keyword of ${m[1]}`);
        for (const t of tags(html)) {
            const where = `${page}:${t.line}`;
            for (const attr of PATH_ATTRIBUTES) if (attr in t.attrs) configPath(where, attr, t.attrs[attr]);
            if (/^\/config\/./.test(t.attrs['zv-savecontainer'] || '')) saves.set(t.attrs['zv-savecontainer'].slice(8), where);
            for (const attr of TEXT_ATTRIBUTES) if (attr in t.attrs) needText(where, t.attrs[attr]);
            if ('zv-enum' in t.attrs) {
                const words = enums[t.attrs['zv-enum']];
                if (!words) fault(where, `unknown enumeration "${t.attrs['zv-enum']}"`);
                else if (t.attrs['zv-default'] && !(t.attrs['zv-default'] in words))
                    fault(where, `default "${t.attrs['zv-default']}" is no keyword of ${t.attrs['zv-enum']}`);
            }
            if (!t.name.startsWith('zv-child') && !t.name.startsWith('zv-container')) continue;
            if (!('zv-xpath' in t.attrs)) fault(where, `<${t.name}> without zv-xpath`);
            if (!('zv-label' in t.attrs)) fault(where, `<${t.name}> without zv-label`);
            if (!('zv-name' in t.attrs)) fault(where, `<${t.name}> without zv-name`);
            else if (t.attrs['zv-xpath'] && !t.attrs['zv-xpath'].endsWith('/' + t.attrs['zv-name']) &&
                     !t.attrs['zv-xpath'].endsWith('/*'))
                fault(where, `zv-name "${t.attrs['zv-name']}" is not the last step of "${t.attrs['zv-xpath']}"`);
            if ('zv-type' in t.attrs && !VALUE_TYPES.has(t.attrs['zv-type']))
                fault(where, `unknown zv-type "${t.attrs['zv-type']}"`);
            if ('zv-input-type' in t.attrs && !INPUT_TYPES.has(t.attrs['zv-input-type']))
                fault(where, `unknown zv-input-type "${t.attrs['zv-input-type']}"`);
            if (t.name === 'zv-child-object' && !('zv-type' in t.attrs)) fault(where, 'value without zv-type');
            if (t.name === 'zv-child-enum' && !('zv-enum' in t.attrs)) fault(where, 'choice without zv-enum');
            // A table column is a field of the list's entries, shown under
            // the key the GUI derives from the field's path.
            if (t.name === 'zv-childinlist-object' && t.attrs['zv-xpath'])
                for (const column of (t.attrs['zv-columns'] || 'name').split(',').map(c => c.trim())) {
                    if (column === 'name') continue;
                    const field = `${t.attrs['zv-xpath']}/*/${column}`;
                    if (resolve(tree, field).length === 0) fault(where, `column "${column}" is no field of the entries`);
                    needText(where, field.split('/').filter(p => p !== '' && p !== '*').join('.'));
                }
            if ((t.name === 'zv-child-reference') && !('zv-ref-xpath' in t.attrs))
                fault(where, 'reference without zv-ref-xpath');
        }
    }

    // A section saves what it read: its container takes its own JSON back,
    // on the factory configuration ("-") and on the one with every list.
    for (const config of [a.config, '-'])
        for (const [node, answer] of dump(config, [...saves.keys()]).saved)
            if (answer !== 'ok') fault(saves.get(node), `saving /config/${node} as read gives ${answer} (${config})`);

    // The menu: unique ids, texts, views that exist, paths of the web API;
    // every configuration view is reachable from it.
    const menu = readJson(path.join(a.gui, 'langs/menu_structure.json'));
    const ids = new Set();
    const opened = new Set();
    const walk = (entries, where) => {
        if (!Array.isArray(entries)) return fault(where, 'children is not an array');
        for (const e of entries) {
            const here = `langs/menu_structure.json "${e.id}"`;
            for (const field of ['name', 'id', 'classShow', 'hover', 'children', 'xpath'])
                if (!(field in e)) fault(here, `entry without "${field}"`);
            if (ids.has(e.id)) fault(here, 'id used twice');
            ids.add(e.id);
            needText(here, e.name);
            needText(here, e.hover);
            if (e.xpath) configPath(here, 'xpath', e.xpath);
            if (e.view) {
                opened.add(e.view);
                if (!fs.existsSync(path.join(a.gui, e.view))) fault(here, `view "${e.view}" does not exist`);
            } else if (!e.children || e.children.length === 0) fault(here, 'entry with neither view nor children');
            walk(e.children || [], here);
        }
    };
    walk(menu, 'langs/menu_structure.json');
    for (const page of pages.filter(p => p.startsWith('views/conf/')))
        if (!opened.has(page)) fault('langs/menu_structure.json', `no entry opens ${page}`);

    return { faults, pages: pages.length, entries: ids.size };
}

function main() {
    const r = check(args());
    for (const f of r.faults) console.log(f);
    console.log(`${r.pages} pages, ${r.entries} menu entries: ${r.faults.length ? r.faults.length + ' faults' : 'ok'}`);
    process.exit(r.faults.length ? 1 : 0);
}

module.exports = { check, resolve };
if (require.main === module) main();
