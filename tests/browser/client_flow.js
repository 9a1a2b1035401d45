// The browser client in static/ against the real KestrelwickHost and the private MariaDB, in
// headless chromium: a login link opens the task's rows, an edited row is saved to the
// database and shown after a reload, refusals and server errors reach the user.
//
//   node client_flow.js <KestrelwickHost binary>     (KW_DB_* from scripts/db env)
const crypto = require('crypto');
const { artifactPath, guardPage, importClientModule, launchBrowser, runTest, sqlText } = require('./harness');

// Ids of this test's own rows, apart from the demo data and the other tests' rows.
const USER = 'BW01';
const LOCKED_USER = 'BW02';
const TASK = 'BW100';
const GONE_TASK = 'BW199'; // a link's task that is not in tasks
const goodCode = `bw-${crypto.randomBytes(8).toString('hex')}`;
const expiredCode = `bw-${crypto.randomBytes(8).toString('hex')}`;
const lockedCode = `bw-${crypto.randomBytes(8).toString('hex')}`;
const goneTaskCode = `bw-${crypto.randomBytes(8).toString('hex')}`;

function fixture() {
  return `
REPLACE INTO users (USER_ID, USER_NAME, NAME, STATUS, EMAIL, ACCESS_LEVEL, TASK_RIGHTS, PERSPECTIVE_ID, LAST_NAME, FIRST_NAME) VALUES
  (${sqlText(USER)}, 'bea', '', 'ACTIVE', 'bea@example.invalid', 5, 3, 'default', 'Browser', 'Bea'),
  (${sqlText(LOCKED_USER)}, 'ola', 'Ola Offline', 'LOCKED', 'ola@example.invalid', 1, 1, 'default', 'Offline', 'Ola');
DELETE FROM web_tasks_url WHERE USER_ID IN (${sqlText(USER)}, ${sqlText(LOCKED_USER)});
INSERT INTO web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) VALUES
  (${sqlText(USER)}, ${sqlText(TASK)}, ${sqlText(goodCode)}, NOW(), 3600),
  (${sqlText(USER)}, ${sqlText(TASK)}, ${sqlText(expiredCode)}, NOW() - INTERVAL 2 HOUR, 60),
  (${sqlText(LOCKED_USER)}, ${sqlText(TASK)}, ${sqlText(lockedCode)}, NOW(), 3600),
  (${sqlText(USER)}, ${sqlText(GONE_TASK)}, ${sqlText(goneTaskCode)}, NOW(), 3600);
DELETE FROM tasks WHERE TASK_ID = ${sqlText(GONE_TASK)};
REPLACE INTO project (PROJECT_ID, NAME) VALUES ('BWP', 'Browser Lab');
REPLACE INTO tasks (TASK_ID, PARENT_ID, TASK_NUM_1, TASK_NUM_2, TASK_NUM_3, TASK_NUM_4, TASK_NUM_5, TASK_NUM_6, PROJECT_ID, SUBJECT)
  VALUES (${sqlText(TASK)}, NULL, 7, 3, NULL, NULL, NULL, NULL, 'BWP', 'Client round trip');
DELETE FROM task_item_user WHERE TASK_ID = ${sqlText(TASK)};
INSERT INTO task_item_user (TASK_ITEM_USER_ID, TASK_ID, USER_TYPE, NAME) VALUES
  ('BW100-R1', ${sqlText(TASK)}, 'Reported', 'Bea Browser'),
  ('BW100-R2', ${sqlText(TASK)}, 'Reported', 'Zoë Quill'),
  ('BW100-A1', ${sqlText(TASK)}, 'Assigned', 'Marek Stone'),
  ('BW100-A2', ${sqlText(TASK)}, 'Assigned', 'Ines Varga');
DELETE FROM task_items WHERE TASK_ID = ${sqlText(TASK)};
INSERT INTO task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID, APPLICATION, APP_VERSION, TASK_DATE, STATUS_DATE,
  REPORTED_BY, ASSIGNED_TO, STATUS, FIXED_VERSION, FORM_SECTION, ISSUE, NOTES) VALUES
  ('BW1001', ${sqlText(TASK)}, 1, 'BWP', 'Web Portal', '1.6.1', '2024-03-05', '2024-03-06',
   'Bea Browser', 'Marek Stone', 'Open', '', 'Login', 'The login button stays grey.', ''),
  ('BW1002', ${sqlText(TASK)}, 2, 'BWP', 'Web Portal', '1.6.1', '2024-03-07', '2024-03-12',
   'Zoë Quill', 'Ines Varga', 'Fixed', '1.6.2', 'Login', 'Remember me is forgotten.', 'Cookie lifetime was 0.'),
  ('BW1003', ${sqlText(TASK)}, 3, 'BWP', 'Web Portal', '1.6.2', NULL, NULL,
   'Bea Browser', 'Former Colleague', 'New', '', 'Header', 'Logo is blurry.', '');
`;
}

const link = (base, userId, code) => `${base}/app/?userId=${userId}&taskId=${TASK}&code=${encodeURIComponent(code)}`;
const TITLE = 'Task - 7.3 | Browser Lab | Client round trip';

// What the rows of the task look like in the database.
function storedRow(db, id) {
  const [row] = db.query(`SELECT APPLICATION, APP_VERSION, DATE_FORMAT(TASK_DATE, '%Y-%m-%d'), REPORTED_BY, ASSIGNED_TO,
    STATUS, DATE_FORMAT(STATUS_DATE, '%Y-%m-%d'), FIXED_VERSION, FORM_SECTION, ISSUE, NOTES
    FROM task_items WHERE TASK_ITEM_ID = ${sqlText(id)}`);
  const keys = ['application', 'version', 'taskDate', 'reportedBy', 'assignedTo', 'status', 'statusDate',
    'fixedVersion', 'formSection', 'issue', 'notes'];
  return row ? Object.fromEntries(keys.map((k, i) => [k, row[i] ?? ''])) : null;
}

async function shownRow(page, index) {
  const row = page.locator('#rows-body tr').nth(index);
  const values = {};
  for (const key of ['application', 'version', 'taskDate', 'reportedBy', 'assignedTo', 'status', 'statusDate',
    'fixedVersion', 'formSection', 'issue', 'notes']) {
    values[key] = await row.locator(`td[data-field="${key}"] :is(input, select, textarea)`).inputValue();
  }
  return values;
}

const diff = (a, b) => JSON.stringify(a) === JSON.stringify(b) ? '' : `\n  got      ${JSON.stringify(a)}\n  expected ${JSON.stringify(b)}`;

runTest('browser client', async ({ check, problems, startHost }) => {
  const { clientVersion } = await importClientModule('js/version.js');
  const host = await startHost({ settings: { webClientVersion: clientVersion } });
  host.db.query(fixture());
  const origin = new URL(host.base).origin;
  const today = host.db.query("SELECT DATE_FORMAT(CURDATE(), '%Y-%m-%d')")[0][0];
  const browser = await launchBrowser(host.browserArgs);
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    await guardPage(page, origin, problems);

    // Login with the link: title, rows and choosers as stored; the code leaves the address.
    await page.goto(link(host.base, USER, goodCode));
    await page.locator('#rows-body tr').nth(2).waitFor();
    check((await page.locator('h1').textContent()) === TITLE, `title is "${await page.locator('h1').textContent()}"`);
    check((await page.locator('#user').textContent()) === 'Signed in as Bea Browser', 'signed-in name missing');
    check(await page.locator('#version-notice').isHidden(), 'version notice shown for the expected version');
    check(!page.url().includes('code='), `login code still in the address: ${page.url()}`);
    check(page.url().includes(`taskId=${TASK}`), `task id gone from the address: ${page.url()}`);
    const first = await shownRow(page, 0);
    check(!diff(first, storedRow(host.db, 'BW1001')), `row 1 differs from the database${diff(first, storedRow(host.db, 'BW1001'))}`);
    const third = await shownRow(page, 2);
    check(third.taskDate === '' && third.statusDate === '', `NULL dates shown as ${third.taskDate}/${third.statusDate}`);
    check(third.assignedTo === 'Former Colleague', 'a name missing from the option list is lost from its row');
    const reporters = await page.locator('#rows-body tr').nth(0).locator('select').first().locator('option').allTextContents();
    check(!diff(reporters, ['(nobody)', 'Bea Browser', 'Zoë Quill']), `reported-by choices${diff(reporters, ['(nobody)', 'Bea Browser', 'Zoë Quill'])}`);
    const storage = await page.evaluate(() => ({ session: sessionStorage.length, local: localStorage.length, cookie: document.cookie }));
    check(storage.session === 1 && storage.local === 0 && storage.cookie === '', `token kept beyond the session: ${JSON.stringify(storage)}`);
    const unlabelled = await page.$$eval('#rows-body :is(input, select, textarea)', (els) => els.filter((e) => e.labels.length !== 1).map((e) => e.id));
    check(unlabelled.length === 0, `controls without a label: ${unlabelled}`);
    await page.screenshot({ path: artifactPath('client-desktop.png') });

    // Edit row 2 and save it from the keyboard. The save is held until the progress shows.
    const row2 = page.locator('#rows-body tr').nth(1);
    const edited = {
      application: 'Web Portal ✓', version: '1.6.1', taskDate: '2024-05-17', reportedBy: 'Bea Browser',
      assignedTo: 'Marek Stone', status: 'Retest', statusDate: '', fixedVersion: '1.7', formSection: 'Login',
      issue: 'Remember me is forgotten.\nOnly on the second visit.', notes: 'Checked in "the" browser',
    };
    await row2.getByLabel('Application').fill(edited.application);
    await row2.getByLabel('Task date').fill(edited.taskDate);
    await row2.getByLabel('Reported by').selectOption(edited.reportedBy);
    await row2.getByLabel('Assigned to').selectOption(edited.assignedTo);
    await row2.getByLabel('Status', { exact: true }).fill(edited.status);
    await row2.getByLabel('Status date').fill(edited.statusDate);
    await row2.getByLabel('Fixed version').fill(edited.fixedVersion);
    await row2.getByLabel('Issue').fill(edited.issue);
    await row2.getByLabel('Notes').fill(edited.notes);
    check(await row2.getByRole('button', { name: 'Save row 2' }).isEnabled(), 'Save stays disabled after an edit');
    check(storedRow(host.db, 'BW1002').application === 'Web Portal', 'the row was written before Save');

    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let saveBody = null;
    await page.route('**/ApiService/SaveTaskRow', async (route) => {
      saveBody = route.request().postDataJSON();
      await held;
      await route.continue();
    });
    const saved = page.waitForResponse('**/ApiService/SaveTaskRow');
    await row2.getByLabel('Fixed version').press('Enter');
    await page.locator('#progress-bar').waitFor({ state: 'visible' });
    check((await page.locator('#progress-text').textContent()) === 'Saving row 2…', 'no progress text while saving');
    check((await page.locator('#rows-section').getAttribute('aria-busy')) === 'true', 'rows not marked busy while saving');
    check(await row2.getByRole('button', { name: 'Save row 2' }).isDisabled(), 'Save can be pressed twice');
    release();
    check((await saved).status() === 200, 'SaveTaskRow did not answer 200');
    await page.getByText('Row 2 saved.').waitFor();
    await page.unroute('**/ApiService/SaveTaskRow');
    check(saveBody && saveBody.taskItemId === 'BW1002' && saveBody.taskDate === '2024-05-17' && saveBody.statusDate === '',
      `SaveTaskRow body: ${JSON.stringify(saveBody)}`);
    check(await page.locator('#progress-bar').isHidden(), 'progress still shown after the save');
    check(await row2.getByLabel('Fixed version').evaluate((e) => e === document.activeElement), 'focus left the edited field');

    // In the database: the edited fields, today's date for the blank status date; row 1 untouched.
    const expectedRow2 = { ...edited, statusDate: today };
    check(!diff(storedRow(host.db, 'BW1002'), expectedRow2), `row 2 in the database${diff(storedRow(host.db, 'BW1002'), expectedRow2)}`);
    check(!diff(storedRow(host.db, 'BW1001'), first), 'saving row 2 changed row 1');
    check(!diff(await shownRow(page, 1), expectedRow2), `row 2 after saving${diff(await shownRow(page, 1), expectedRow2)}`);

    // A reload keeps the session and shows what was stored.
    await page.reload();
    await page.locator('#rows-body tr').nth(2).waitFor();
    check(!diff(await shownRow(page, 1), expectedRow2), `row 2 after a reload${diff(await shownRow(page, 1), expectedRow2)}`);

    // Escape takes back an edit that was not saved.
    const row1App = page.locator('#rows-body tr').nth(0).getByLabel('Application');
    await row1App.fill('not to be kept');
    await row1App.press('Escape');
    check((await row1App.inputValue()) === 'Web Portal', 'Escape did not undo the edit');

    // The server's refusal of a save is shown, the edit stays, nothing is written.
    const row3 = page.locator('#rows-body tr').nth(2);
    await row3.getByLabel('Application').fill('x'.repeat(300));
    const refused = page.waitForResponse('**/ApiService/SaveTaskRow');
    await row3.getByRole('button', { name: 'Save row 3' }).click();
    const answer = await refused;
    const message = (await answer.json().catch(() => ({})))?.error?.message;
    await page.locator('#error').waitFor();
    check(answer.status() >= 400 && typeof message === 'string', `an over-long value answered ${answer.status()}`);
    check((await page.locator('#error-message').textContent()) === message, `error shown: "${await page.locator('#error-message').textContent()}", server said "${message}"`);
    check((await row3.getByLabel('Application').inputValue()).length === 300, 'a refused edit was dropped');
    check(storedRow(host.db, 'BW1003').application === 'Web Portal', 'a refused save changed the row');
    await row3.getByLabel('Application').press('Escape');

    // A token the api refuses asks for a new link and is forgotten.
    await page.evaluate(() => {
      const s = JSON.parse(sessionStorage.getItem('kestrelwick.session'));
      sessionStorage.setItem('kestrelwick.session', JSON.stringify({ ...s, token: `${s.token.slice(0, -4)}AAAA` }));
    });
    await page.reload();
    await page.locator('#error').waitFor();
    check((await page.locator('#error-help').textContent()).includes('new login link'), '401 does not ask for a new login link');
    await page.locator('#error-details summary').click();
    const detail = await page.locator('#error-detail-text').textContent();
    check(detail.startsWith('JWS signature is invalid'), `the token check's reason is not shown: "${detail}"`);
    await page.screenshot({ path: artifactPath('client-token-refused.png') });
    check(await page.evaluate(() => sessionStorage.length === 0), 'the refused token was kept');
    check(await page.locator('#rows-section').isHidden(), 'rows shown without a valid token');

    // Refused and missing links: the server's reason (or the page's) and the way out, in a
    // fresh browser session each.
    for (const [address, texts] of [
      [link(host.base, USER, expiredCode), ['Invalid code or expired link', 'new login link']],
      [link(host.base, USER, 'no-such-code'), ['Invalid code or expired link', 'new login link']],
      [link(host.base, LOCKED_USER, lockedCode), ['User not active!', 'new login link']],
      [`${host.base}/app/`, ['You are not signed in.', 'login link']],
      [`${host.base}/app/?userId=${USER}&code=${goodCode}`, ['not a complete login link', 'new login link']],
    ]) {
      const fresh = await browser.newContext();
      const p = await fresh.newPage();
      await guardPage(p, origin, problems);
      await p.goto(address);
      await p.locator('#error').waitFor();
      const shown = await p.locator('#error').innerText();
      check(texts.every((t) => shown.includes(t)), `${address} shows "${shown}"`);
      check(await p.evaluate(() => sessionStorage.length === 0), `${address} left a token`);
      check(await p.locator('#rows-section').isHidden(), `${address} shows rows`);
      if (address.includes(expiredCode)) await p.screenshot({ path: artifactPath('client-expired-link.png') });
      await fresh.close();
    }

    // A link to a task that is no longer there signs in but says so.
    const gone = await browser.newContext();
    const g = await gone.newPage();
    await guardPage(g, origin, problems);
    await g.goto(`${host.base}/app/?userId=${USER}&taskId=${GONE_TASK}&code=${goneTaskCode}`);
    await g.locator('#error').waitFor();
    check((await g.locator('#error-message').textContent()) === `There is no task "${GONE_TASK}".`, `missing task: ${await g.locator('#error').innerText()}`);
    check((await g.locator('h1').textContent()) === 'Task not found', 'missing task keeps a task title');
    await gone.close();

    // A server that expects another version offers a reload; the rows still load.
    host.writeSettings({ webClientVersion: `${clientVersion}-next` });
    const old = await browser.newContext();
    const p = await old.newPage();
    await guardPage(p, origin, problems);
    await p.goto(link(host.base, USER, goodCode));
    await p.locator('#version-notice').waitFor();
    const notice = await p.locator('#version-text p').allTextContents();
    check(!diff(notice, ['Your browser is running an old version of the app.', 'Please click below to reload.']), `version notice${diff(notice, [])}`);
    await p.locator('#rows-body tr').first().waitFor();
    // The server expects this client again before the reload asks it.
    host.writeSettings({ webClientVersion: clientVersion });
    const reloaded = p.waitForNavigation();
    await p.getByRole('button', { name: 'Reload' }).click();
    await reloaded;
    await p.locator('#rows-body tr').first().waitFor();
    check(await p.locator('#version-notice').isHidden(), 'notice still shown after the reload');
    await old.close();

    // A 1,366 x 768 laptop: every chooser at least as wide as the same chooser sized by its own
    // longest name, and every one-line field's value whole.
    const laptop = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const l = await laptop.newPage();
    await guardPage(l, origin, problems);
    await l.goto(link(host.base, USER, goodCode));
    await l.locator('#rows-body tr').nth(2).waitFor();
    const cut = await l.$$eval('#rows-body :is(select, input[type="text"])', (els) => els.flatMap((e) => {
      if (e.tagName === 'INPUT') return e.scrollWidth > e.clientWidth ? [`${e.id} "${e.value}"`] : [];
      const sized = e.cloneNode(true);
      sized.style.cssText = 'width: auto; min-width: 0; position: absolute; visibility: hidden';
      e.parentElement.append(sized);
      const needed = sized.offsetWidth;
      sized.remove();
      return e.offsetWidth < needed ? [`${e.id} (${e.offsetWidth} of ${needed} px)`] : [];
    }));
    check(cut.length === 0, `cut at 1366 px: ${cut.join(', ')}`);
    await l.screenshot({ path: artifactPath('client-1366.png') });
    // Save pressed with the mouse: the button is disabled while saving, and the focus goes back to
    // the field edited last, not to the row's first field.
    const laptopRow = l.locator('#rows-body tr').nth(0);
    await laptopRow.getByLabel('Notes').fill('Seen on a laptop');
    await laptopRow.getByRole('button', { name: 'Save row 1' }).click();
    await l.getByText('Row 1 saved.').waitFor();
    check(await laptopRow.getByLabel('Notes').evaluate((e) => e === document.activeElement), 'focus left the field saved with the mouse');
    await laptop.close();

    // Phone width: cards with visible labels, nothing wider than the screen.
    const phone = await browser.newContext({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
    const m = await phone.newPage();
    await guardPage(m, origin, problems);
    await m.goto(link(host.base, USER, goodCode));
    await m.locator('#rows-body tr').first().waitFor();
    const width = await m.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    check(width[0] <= width[1], `page wider than the phone: ${width}`);
    check(await m.locator('#rows-body tr').first().getByText('Application', { exact: true }).isVisible(), 'labels hidden at phone width');
    await m.screenshot({ path: artifactPath('client-phone.png'), fullPage: true });
    await phone.close();
  } finally {
    await browser.close();
  }
});
