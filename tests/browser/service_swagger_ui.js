// The Swagger UI page of a service server renders in headless Chromium and lists the
// operations; one of them is run from the page. Exit 77 (skipped) without chromium or
// playwright-core.
const { spawn } = require('child_process');
const readline = require('readline');
const { browserTools, guardPage, launchBrowser } = require('./harness');

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exitCode = 1;
}

async function startServer(binary) {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`fixture server exited with ${code}`)));
    lines.on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
  });
  return { child, port };
}

(async () => {
  browserTools();
  const { child, port } = await startServer(process.argv[2]);
  const origin = `http://127.0.0.1:${port}`;
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const problems = [];
    await guardPage(page, origin, problems);

    await page.goto(`${origin}/kw/api/swaggerui`);
    if ((await page.title()) !== 'Server API') fail(`title is "${await page.title()}"`);
    await page.waitForSelector('.opblock-summary-path', { timeout: 60000 });
    const paths = await page.$$eval('.opblock-summary-path', (els) => els.map((e) => e.textContent.trim()));
    for (const expected of ['/FixtureService/GetOptions', '/FixtureService/Echo']) {
      if (!paths.some((p) => p.replace(/\u200b/g, '') === expected)) fail(`operation ${expected} not listed: ${paths}`);
    }
    if (!(await page.$('.btn.authorize'))) fail('no Authorize button in token mode');

    // Try-it-out is on: run Echo with the example body the page made from the schema.
    const echo = page.locator('.opblock', { hasText: '/FixtureService/Echo' });
    await echo.locator('.opblock-summary').click();
    await echo.locator('button.execute').click();
    const status = echo.locator('.live-responses-table tr.response .response-col_status').first();
    await status.waitFor({ timeout: 60000 });
    const code = (await status.textContent()).trim();
    if (!code.startsWith('200')) fail(`Echo answered ${code}`);

    for (const p of problems) fail(p);
    if (!process.exitCode) console.log(`ok: ${paths.length} operations listed, Echo answered ${code}`);
  } finally {
    await browser.close();
    child.stdin.end();
    child.kill('SIGTERM');
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
