'use strict';
// The views check finds the faults planted in the small GUI folder
// "faulty/" (and only those), and finds none in the real GUI folder.

const assert = require('assert');
const path = require('path');
const { check, resolve } = require('./check_views.js');

const dump = process.argv[2];
const config = process.argv[3];
const gui = process.argv[4];

const tree = { access: { networks: { rules: { '000': { subnet: '10.0.0.0/8' } } },
                         contenttype_lists: { t: [{ name: '*.pdf' }] } } };
for (const [xpath, found] of [['/config/access/networks/rules/*/subnet', 1], ['/config/access/networks/rules/*/x', 0],
                              ['/config/access/contenttype_lists/*/*/name', 1], ['/config/access/networks', 1],
                              ['/info/server', 0], ['/config/access/networks/rules/000/subnet/x', 0]])
    assert.strictEqual(resolve(tree, xpath).length, found, xpath);

const faulty = check({ gui: path.join(__dirname, 'faulty'), dump, config }).faults;
const expected = [
    /b\.json: key "wccp\.enable" \(de\) defined twice/,
    /wccp\.html:\d+: text "wccp\.title" missing in "de"/,
    /wccp\.html:\d+: text "wccp\.routers" missing in "en"/,
    /wccp\.html:\d+: zv-xpath "\/config\/wccp\/ip_adress" names no node/,
    /wccp\.html:\d+: unknown zv-type "IpAdress"/,
    /wccp\.html:\d+: default "ip" is no keyword of WccpRedirectionType/,
    /wccp\.html:\d+: zv-name "type" is not the last step/,
    /wccp\.html:\d+: unknown enumeration "WccpRedirection"/,
    /wccp\.html: case "ipip" is no keyword of WccpRedirectionType/,
    /wccp\.html: holds script/,
    /"gone": xpath "config\/wccp" is outside the web API/,
    /"gone": view "views\/conf\/gone\.html" does not exist/,
    /no entry opens views\/conf\/orphan\.html/,
    /wccp\.html: \/config\/wccp\/designated is not presented/,
    /wccp\.html: \/config\/wccp\/ip_address is not presented/,
    /orphan\.html: text "m\.nokey" missing in "en"/,
    /orphan\.html:\d+: saving \/config\/cluster\/enable as read gives \{"msg":"MethodNotAllowed"/,
    /orphan\.html:\d+: column "member" is no field of the entries/,
    /orphan\.html:\d+: text "config\.cluster\.members\.member" missing in "de"/,
];
for (const re of expected)
    assert(faulty.some(f => re.test(f)), `not reported: ${re}\n${faulty.join('\n')}`);
assert(!faulty.some(f => /zv-xpath "\/config\/wccp\/(enable|routers|redirection_type)"/.test(f)), faulty.join('\n'));
assert(!faulty.some(f => /case "gre"/.test(f)), faulty.join('\n'));
assert(!faulty.some(f => /\/config\/wccp\/(enable|routers|redirection_type) is not presented/.test(f)), faulty.join('\n'));

const real = check({ gui, dump, config });
assert.deepStrictEqual(real.faults, []);
assert(real.pages > 30 && real.entries > 30, JSON.stringify(real));
console.log('ok');
