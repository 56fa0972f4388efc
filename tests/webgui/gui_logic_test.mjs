// The GUI's pure logic run under node's own test runner: the value checks
// per control kind, the strings keys derived from node paths and the
// request paths built from them. The scripts are loaded as the browser
// loads them (plain scripts, no module system), without AngularJS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const gui = fileURLToPath(new URL('../../webapi/webgui/', import.meta.url));
const context = vm.createContext({});
for (const script of ['scripts/supports/supports.js', 'scripts/directives/directives_validation.js']) {
  vm.runInContext(readFileSync(gui + script, 'utf8'), context, { filename: script });
}
const { zvSupport: support, zvValidationRules: rules } = context;

test('values are checked by their kind', () => {
  const cases = [
    // [kind, value, options, expected message key or null]
    ['IpAddress', '192.168.0.1', {}, null],
    ['IpAddress', '255.255.255.255', {}, null],
    ['IpAddress', '300.1.2.3', {}, 'validation.IpAddress'],
    ['IpAddress', '1.2.3', {}, 'validation.IpAddress'],
    ['IpAddress', '1.2.3.4.5', {}, 'validation.IpAddress'],
    ['IpAddress', '1.2.3.4 ', {}, 'validation.IpAddress'],
    ['IpAddress', '1.2.3.4/24', {}, 'validation.IpAddress'],
    ['IpAddress', '', {}, null],
    ['IpAddress', '', { mandatory: true }, 'validation.mandatory'],
    ['IpMask', '10.0.0.0/8', {}, null],
    ['IpMask', '10.0.0.0/255.0.0.0', {}, null],
    ['IpMask', '10.0.0.0', {}, null],
    ['IpMask', '10.0.0.0/33', {}, 'validation.IpMask'],
    ['IpMask', '10.0.0.0/255.0.255.0', {}, 'validation.IpMask'],
    ['IpMask', '10.0.0.0/', {}, 'validation.IpMask'],
    ['IpWithPort', '10.0.0.1:8080', {}, null],
    ['IpWithPort', '10.0.0.1:0', {}, 'validation.IpWithPort'],
    ['IpWithPort', '10.0.0.1:65536', {}, 'validation.IpWithPort'],
    ['IpWithPort', '10.0.0.1', {}, 'validation.IpWithPort'],
    ['Port', '1', {}, null],
    ['Port', '65535', {}, null],
    ['Port', 8080, {}, null],
    ['Port', '0', {}, 'validation.Port'],
    ['Port', '65536', {}, 'validation.Port'],
    ['Port', '80a', {}, 'validation.Port'],
    ['Port', '', {}, 'validation.Port'],
    ['Integer', '42', { min: 0, max: 100 }, null],
    ['Integer', '-1', { min: 0 }, 'validation.Integer'],
    ['Integer', '101', { min: 0, max: 100 }, 'validation.Integer'],
    ['Integer', '1.5', {}, 'validation.Integer'],
    ['Integer', 7, {}, null],
    ['Email', 'admin@example.com', {}, null],
    ['Email', 'admin@localhost', {}, 'validation.Email'],
    ['Email', 'a b@example.com', {}, 'validation.Email'],
    ['Email', '@example.com', {}, 'validation.Email'],
    ['Hostname', 'mail.example.com', {}, null],
    ['Hostname', 'gateway', {}, null],
    ['Hostname', '10.0.0.1', {}, null],
    ['Hostname', '-bad.example.com', {}, 'validation.Hostname'],
    ['Hostname', 'a..b', {}, 'validation.Hostname'],
    ['Url', 'http://example.com/a?b=c', {}, null],
    ['Url', 'http://example.com/a b', {}, 'validation.Url'],
    ['Password', '********', {}, null],
    ['Password', 'ab', {}, 'validation.Password'],
    ['Password', 'x'.repeat(33), {}, 'validation.Password'],
    ['Password', 'ü'.repeat(16), {}, null],
    ['Password', 'ü'.repeat(17), {}, 'validation.Password'],
    ['String', 'anything <at> all', {}, null],
    ['String', '', { mandatory: true }, 'validation.mandatory'],
  ];
  for (const [kind, value, options, expected] of cases) {
    assert.equal(rules.check(kind, value, options), expected, `${kind} ${JSON.stringify(value)}`);
  }
});

test('strings keys and relative pieces come from node paths', () => {
  assert.equal(support.xpathToKey('/config/wccp/ip_address'), 'config.wccp.ip_address');
  assert.equal(support.xpathToKey('/config/access/permissions/permission_sets/*/extends'),
               'config.access.permissions.permission_sets.extends');
  assert.deepEqual([...support.relativePieces('/config/wccp', '/config/wccp/routers')], ['routers']);
  assert.deepEqual([...support.relativePieces('/config/a/list/*', '/config/a/list/*/inner/*/x')], ['inner', '*', 'x']);
  assert.deepEqual([...support.relativePieces('/config/wccp', '/config/wccp')], []);
  assert.equal(support.relativePieces('/config/wccp', '/config/global/paths'), null);
  assert.equal(support.relativePieces('/config/wccp', '/config'), null);
});

test('request paths encode every piece, so an entry name cannot leave its list', () => {
  assert.equal(support.apiUrl('/config/wccp'), 'api/config/wccp');
  assert.equal(support.apiUrl('/config/access/url_lists/a b'), 'api/config/access/url_lists/a%20b');
  assert.equal(support.apiUrl('/config/access/url_lists/..%2F?x#y'), 'api/config/access/url_lists/..%252F%3Fx%23y');
});

test('texts take their parameters; the language starts from the stored choice or the browser', () => {
  assert.equal(support.formatText('{0} of {1}, {2}', ['a', 2]), 'a of 2, {2}');
  assert.equal(support.formatText('{0}{0}', ['<b>']), '<b><b>');
  const languages = [[null, 'de-AT', 'de'], [null, 'en-US', 'en'], [null, undefined, 'en'],
                     ['en', 'de-DE', 'en'], ['de', 'fr', 'de'], ['xx', 'DE', 'de']];
  for (const [stored, browser, expected] of languages) {
    assert.equal(support.initialLanguage(stored, browser), expected, `${stored} ${browser}`);
  }
  // A view's zv-default text becomes the JSON value the web API takes.
  const defaults = [['Flag', 'true', true], ['Flag', 'false', false], ['Integer', '8080', 8080],
                    ['Port', 'x', 'x'], ['String', '10', '10'], ['IpAddress', '', ''], ['String', undefined, undefined]];
  for (const [kind, text, expected] of defaults) {
    assert.equal(support.defaultValue(kind, text), expected, `${kind} ${text}`);
  }
  assert.equal(support.nextNumberedName([]), '000');
  assert.equal(support.nextNumberedName(['000', '007', 'x']), '008');
  assert.equal(support.nextNumberedName(['999']), '1000');
});

test('a stored keyword chooses its option whatever its case, and keeps its spelling', () => {
  const options = [{ value: 'allow', key: 'enum.Result.allow' }, { value: 'deny', key: 'enum.Result.deny' }];
  const cases = [
    // [stored value, expected option values]
    ['allow', ['allow', 'deny']],
    ['ALLOW', ['ALLOW', 'deny']],
    ['Deny', ['allow', 'Deny']],
    ['reject', ['allow', 'deny']],
    [undefined, ['allow', 'deny']],
    [3, ['allow', 'deny']],
  ];
  for (const [stored, expected] of cases) {
    const shown = support.optionsFor(options, stored);
    assert.deepEqual(shown.map((o) => o.value), expected, String(stored));
    assert.deepEqual(shown.map((o) => o.key), ['enum.Result.allow', 'enum.Result.deny'], String(stored));
  }
  assert.equal(options[0].value, 'allow', 'the shared options stay as they are');
});

test('a failure is shown with the service\'s reason, whatever form its answer took', () => {
  const strings = {
    'error.ServerCommandFailed': 'The service could not carry out the request.',
    'error.ValidationFailed': 'Invalid value for {0}: {1}',
    'commands.result.LdapAuthenticationFailed': 'The LDAP login failed.',
    'commands.failed': 'Failed (HTTP {0}).',
    'commands.failedReason': 'Failed (HTTP {0}): {1}',
  };
  const template = (key) => strings[key];
  const cases = [
    // [failure, expected text]
    [{ status: 555, msg: 'ServerCommandFailed', params: ['The write lock is held by root at 127.0.0.1'] },
     'The service could not carry out the request: The write lock is held by root at 127.0.0.1'],
    [{ status: 555, msg: 'ServerCommandFailed', params: [] }, 'The service could not carry out the request.'],
    [{ status: 535, msg: 'ValidationFailed', params: ['smtpserver', 'too long'] }, 'Invalid value for smtpserver: too long'],
    [{ status: 535, msg: 'ValidationFailed', params: ['a', 'b', 'c'] }, 'Invalid value for a: b: c'],
    [{ status: 530, msg: 'LdapAuthenticationFailed', params: ['Can\'t contact LDAP server'] },
     'The LDAP login failed: Can\'t contact LDAP server'],
    [{ status: 530, msg: 'SomethingNew', params: ['x', 'y'] }, 'SomethingNew (x, y)'],
    [{ status: 530, statusText: 'LDAP authentication failed' }, 'Failed (HTTP 530): LDAP authentication failed'],
    [{ status: 502, statusText: '' }, 'Failed (HTTP 502).'],
    [null, 'Failed (HTTP ).'],
  ];
  for (const [failure, expected] of cases) {
    assert.equal(support.failureText(failure, template), expected, JSON.stringify(failure));
  }
  // Text reads (logs) take the JSON body of their failure as text.
  const bodies = [
    ['{"msg":"ErrorOpeningLogFile","params":["mail"]}', { msg: 'ErrorOpeningLogFile', params: ['mail'] }],
    [{ msg: 'NotAuthorized', params: ['SessionEnded', 'why'] }, { msg: 'NotAuthorized', params: ['SessionEnded', 'why'] }],
    ['2026-12-16 log line', null],
    ['', null],
    [{ params: [] }, null],
    [undefined, null],
  ];
  for (const [data, expected] of bodies) {
    const body = support.failureBody(data);
    assert.deepEqual(body === null ? null : { msg: body.msg, params: [...body.params] }, expected, JSON.stringify(data));
  }
});
