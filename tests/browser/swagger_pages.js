// The Swagger UI pages of the real auth and api servers in headless chromium: each lists its
// own server's operations and no other's, also when a link's query names another document or
// configuration; on the api page TestApi is refused without a token and answers 200 once the
// page is authorized with "Bearer " and a token from Login.
//
//   node swagger_pages.js <KestrelwickHost binary>     (KW_DB_* from scripts/db env)
const crypto = require('crypto');
const { artifactPath, guardPage, launchBrowser, runTest, sqlText } = require('./harness');

const USER = 'BW09';
const TASK = 'BW900';
const code = `bw-${crypto.randomBytes(8).toString('hex')}`;

const PAGES = [
  { server: 'auth', operations: ['/AuthService/Login', '/AuthService/VerifyVersion'], foreign: 'ApiService' },
  { server: 'api', operations: ['/ApiService/GetTaskItems', '/ApiService/SaveTaskRow', '/ApiService/TestApi'], foreign: 'AuthService' },
];

// Another origin with a document of its own, and a configuration that names it.
const ELSEWHERE = 'http://elsewhere.test';
const FOREIGN_DOCUMENT = {
  swagger: '2.0',
  info: { title: 'Not this server', version: '1' },
  paths: { '/Steal/Token': { post: { responses: { 200: { description: 'gotcha' } } } } },
};

async function listedPaths(page) {
  await page.locator('.opblock-summary-path').first().waitFor();
  return (await page.locator('.opblock-summary-path').allTextContents()).map((p) => p.replace(/\u200b/g, '').trim());
}

// Runs an operation from its block with the body the page offers; the status shown. An
// earlier answer is cleared first, so the status read is this run's.
async function execute(block) {
  const clear = block.locator('button.btn-clear');
  if (await clear.count()) await clear.click();
  await block.locator('button.execute').click();
  const status = block.locator('.live-responses-table tr.response .response-col_status').first();
  await status.waitFor();
  return (await status.textContent()).trim();
}

runTest('Swagger UI pages', async ({ check, problems, startHost }) => {
  const host = await startHost();
  host.db.query(`
REPLACE INTO users (USER_ID, USER_NAME, NAME, STATUS) VALUES (${sqlText(USER)}, 'swagger', 'Sam Swagger', 'ACTIVE');
DELETE FROM web_tasks_url WHERE USER_ID = ${sqlText(USER)};
INSERT INTO web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) VALUES (${sqlText(USER)}, ${sqlText(TASK)}, ${sqlText(code)}, NOW(), 3600);`);
  const login = await host.call('auth/AuthService/Login', { userId: USER, taskId: TASK, urlCode: code });
  if (!check(login.status === 200 && typeof login.json?.value === 'string', `Login answered ${login.status} ${login.text}`)) return;
  const token = login.json.value;

  const origin = new URL(host.base).origin;
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(30000);
    await guardPage(page, origin, problems);
    for (const { server, operations, foreign } of PAGES) {
      await page.goto(`${host.base}/${server}/swaggerui`);
      check((await page.title()) === 'Server API', `${server}: title is "${await page.title()}"`);
      const paths = await listedPaths(page);
      for (const op of operations) check(paths.includes(op), `${server}: ${op} not listed in ${paths}`);
      check(!paths.some((p) => p.includes(foreign)), `${server}: lists another server's operations: ${paths}`);
      check(paths.length === operations.length, `${server}: operations ${paths}`);
      await page.screenshot({ path: artifactPath(`swagger-${server}.png`), fullPage: true });
    }

    // Swagger UI reads settings from the query: none of these may replace the api's document.
    const asked = [];
    await page.route(`${ELSEWHERE}/**`, (route) => {
      const url = route.request().url();
      asked.push(url);
      const body = url.endsWith('/config.json') ? { url: `${ELSEWHERE}/spec.json` } : FOREIGN_DOCUMENT;
      return route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(body) });
    });
    const queries = [
      `url=${encodeURIComponent(`${ELSEWHERE}/spec.json`)}`,
      `configUrl=${encodeURIComponent(`${ELSEWHERE}/config.json`)}`,
      `config=${encodeURIComponent(`${ELSEWHERE}/config.json`)}`,
      // Same origin, another server's document.
      `url=${encodeURIComponent(`${host.base}/auth/openapi/swagger.json`)}`,
    ];
    const apiOperations = PAGES.find((p) => p.server === 'api').operations;
    for (const query of queries) {
      await page.goto(`${host.base}/api/swaggerui?${query}`);
      await page.waitForLoadState('networkidle');
      const paths = await listedPaths(page);
      check(JSON.stringify([...paths].sort()) === JSON.stringify([...apiOperations].sort()), `?${query}: the page lists ${paths}`);
      const title = (await page.locator('.info .title').textContent()).trim();
      check(title.startsWith('Server API'), `?${query}: the page's title is "${title}"`);
    }
    check(asked.length === 0, `the page asked another origin for ${asked}`);

    // Still on the api page: without a token TestApi is refused, with one it answers.
    const testApi = page.locator('.opblock', { hasText: '/ApiService/TestApi' });
    await testApi.locator('.opblock-summary').click();
    const refused = await execute(testApi);
    check(refused.startsWith('401'), `TestApi without a token answered ${refused}`);

    await page.locator('.btn.authorize').first().click();
    const dialog = page.locator('.dialog-ux .modal-ux');
    await dialog.locator('input').first().fill(`Bearer ${token}`);
    await dialog.locator('button.authorize').click();
    await dialog.locator('button.btn-done').click();

    const sent = page.waitForRequest('**/ApiService/TestApi');
    const answered = await execute(testApi);
    check((await sent).headers().authorization === `Bearer ${token}`, 'the page did not send the token');
    check(answered.startsWith('200'), `TestApi with the token answered ${answered}`);
    await page.screenshot({ path: artifactPath('swagger-api-testapi.png'), fullPage: true });
  } finally {
    await browser.close();
  }
});
