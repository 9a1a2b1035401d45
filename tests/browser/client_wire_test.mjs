// The browser client's pure helpers (static/js/wire.js), run by node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const { importClientModule } = createRequire(import.meta.url)('./harness.js');
const {
  FIELDS, chooserNames, errorText, fromWireDate, messageLines, readLink, rowToSave, rowValues,
  sameValues, searchWithoutCode, serverUrls, tokenClaims,
} = await importClientModule('js/wire.js');

test('server URLs come from the module location, whatever page loaded it', () => {
  for (const [moduleUrl, base] of [
    ['http://localhost:2004/vexal/tarn/app/js/main.js', 'http://localhost:2004/vexal/tarn/'],
    ['https://example.org/app/js/main.js?x=1', 'https://example.org/'],
    ['http://[::1]:8080/a%20b/app/js/wire.js', 'http://[::1]:8080/a%20b/'],
  ]) {
    assert.deepEqual(serverUrls(moduleUrl), { app: `${base}app/`, auth: `${base}auth/`, api: `${base}api/` });
  }
});

test('a login link is read with names in any case, first value winning', () => {
  const cases = [
    ['?userId=DEMO01&taskId=DT100&code=demo-7f3c9a2e51', { userId: 'DEMO01', taskId: 'DT100', code: 'demo-7f3c9a2e51' }],
    ['?USERID=u&TaskId=t&Code=c', { userId: 'u', taskId: 't', code: 'c' }],
    ['?code=a%2Bb%20c&userId=x&code=second', { userId: 'x', taskId: '', code: 'a+b c' }],
    ['', { userId: '', taskId: '', code: '' }],
  ];
  for (const [search, expected] of cases) assert.deepEqual(readLink(search), expected, search);
});

test('the code leaves the address, everything else stays', () => {
  const cases = [
    ['?userId=DEMO01&taskId=DT100&code=secret', '?userId=DEMO01&taskId=DT100'],
    ['?CODE=secret&code=again', ''],
    ['?taskId=T1', '?taskId=T1'],
    ['', ''],
  ];
  for (const [search, expected] of cases) assert.equal(searchWithoutCode(search), expected, search);
});

test('a failed call shows the server message, its plain text or the status', () => {
  const cases = [
    [401, 'Unauthorized', '{"error":{"code":"Unauthorized","message":"Invalid code or expired link"}}', 'Invalid code or expired link'],
    [500, '', '{\r\n    "error": {\r\n        "code": "Exception",\r\n        "message": "Invalid date string: 05/03/2024"\r\n    }\r\n}', 'Invalid date string: 05/03/2024'],
    [401, 'Unauthorized', 'Unauthorized', 'Unauthorized'],
    [500, '', 'Exception Class: std::runtime_error \r\nMessage: boom\r\n', 'Exception Class: std::runtime_error \r\nMessage: boom'],
    [400, '', '{"error":{"code":"X","message":"  "}}', '{"error":{"code":"X","message":"  "}}'],
    [405, 'Method Not Allowed', '', 'The server answered 405 Method Not Allowed.'],
    [502, '', '   ', 'The server answered 502.'],
  ];
  for (const [status, statusText, body, expected] of cases) assert.equal(errorText(status, statusText, body), expected, body);
  assert.equal(errorText(500, '', 'x'.repeat(600)), `${'x'.repeat(500)}…`);
});

test('dates from the wire become date input values', () => {
  const cases = [
    ['2024-03-05', '2024-03-05'],
    ['2024-03-05T14:30', '2024-03-05'],
    ['2024-03-05T14:30:15.250', '2024-03-05'],
    ['1899-12-30', ''],        // the zero date: no date in the database
    ['14:30', ''],             // a time alone lies on the zero day
    ['', ''],
    [null, ''],
    [undefined, ''],
    ['05/03/2024', ''],
    [45356, '2024-03-05'],
    [45356.6041666667, '2024-03-05'],
    [45356.99999999999, '2024-03-06'],
    [0, '1899-12-30'],
    [1, '1899-12-31'],
    [-1.25, '1899-12-29'],     // negative day counts carry the time as a positive fraction
    [Number.NaN, ''],
  ];
  for (const [wire, expected] of cases) assert.equal(fromWireDate(wire), expected, String(wire));
});

const item = {
  $id: 2, taskItemId: 'DI1002', taskId: 'DT100', itemNum: 2, application: 'Web Portal', version: '1.6.1',
  taskDate: '2024-03-07', reportedBy: 'Zoë Quill', assignedTo: 'Ines Varga', status: 'Fixed',
  statusDate: 45363, fixedVersion: '1.6.2', formSection: 'Login', issue: 'The "remember me" box.', notes: '',
};

test('a row saved unchanged sends what it was shown with, dates as ISO text', () => {
  assert.deepEqual(rowToSave(item, rowValues(item)), {
    taskItemId: 'DI1002', taskId: 'DT100', taskNum: 2, application: 'Web Portal', version: '1.6.1',
    taskDate: '2024-03-07', reportedBy: 'Zoë Quill', assignedTo: 'Ines Varga', status: 'Fixed',
    statusDate: '2024-03-12', fixedVersion: '1.6.2', formSection: 'Login', issue: 'The "remember me" box.', notes: '',
  });
  const blank = { taskItemId: 'DT102', taskId: 'DT102', itemNum: 1, taskDate: '1899-12-30', statusDate: null };
  const body = rowToSave(blank, rowValues(blank));
  assert.equal(body.taskDate, '');
  assert.equal(body.statusDate, '');
  assert.equal(body.application, '');
  assert.deepEqual(Object.keys(body).sort(), ['taskItemId', 'taskId', 'taskNum', ...FIELDS.map((f) => f.key)].sort());
});

test('a row has changes when any field differs', () => {
  const shown = rowValues(item);
  assert.ok(sameValues(shown, { ...shown }));
  for (const f of FIELDS) assert.ok(!sameValues(shown, { ...shown, [f.key]: `${shown[f.key]}x` }), f.key);
});

test('choosers offer nobody, the list, and the row own value when the list lacks it', () => {
  const options = [{ $id: 3, name: 'Dana Demo' }, { $id: 4, name: 'Zoë Quill' }, { $id: 5, name: 'Dana Demo' }];
  assert.deepEqual(chooserNames(options, 'Zoë Quill'), ['', 'Dana Demo', 'Zoë Quill']);
  assert.deepEqual(chooserNames(options, 'Old Name'), ['', 'Dana Demo', 'Zoë Quill', 'Old Name']);
  assert.deepEqual(chooserNames([], ''), ['']);
  assert.deepEqual(chooserNames(undefined, 'A'), ['', 'A']);
});

test('the claims of a token are read for display only', () => {
  const encode = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const claims = { user_id: 'DEMO01', user_fullname: 'Zoë Quill', exp: 1 };
  assert.deepEqual(tokenClaims(`${encode({ typ: 'JWT', alg: 'HS256' })}.${encode(claims)}.sig`), claims);
  for (const bad of ['', 'abc', 'a.!!!.c', `a.${Buffer.from('[1]x').toString('base64url')}.c`, null]) {
    assert.equal(tokenClaims(bad), null, String(bad));
  }
});

test('the version message is shown line by line', () => {
  assert.deepEqual(messageLines('Your browser is running an old version of the app.\r\nPlease click below to reload.'),
    ['Your browser is running an old version of the app.', 'Please click below to reload.']);
  assert.deepEqual(messageLines('webClientVersion is not configured.'), ['webClientVersion is not configured.']);
});
