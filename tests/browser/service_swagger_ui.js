// The Swagger UI page of a service server renders in headless Chromium and lists the
// operations; one of them is run from the page. Exit 77 (skipped) without chromium or
// playwright-core.
const { spawn, execFileSync } = require('child_process');
const readline = require('readline');

function which(cmd) {
  try {
    return execFileSync('sh', ['-c', `command -v ${cmd}`]).toString().trim();
  } catch (e) {
    return '';
  }
}

let playwright;
try {
  playwright = require('playwright-core');
} catch (e) {
  console.log('SKIP: playwright-core is not installed (run scripts/setup)');
  process.exit(77);
}
const chromiumPath = which('chromium') || which('chromium-browser');
if (!chromiumPath) {
  console.log('SKIP: chromium is not on PATH');
  process.exit(77);
}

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
  const { child, port } = await startServer(process.argv[2]);
  const origin = `http://127.0.0.1:${port}`;
  const browser = await playwright.chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    const foreign = [];
    await page.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(origin)) return route.continue();
      foreign.push(url);
      return route.abort();
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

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

    if (foreign.length) fail(`page reached outside the server: ${foreign.join(', ')}`);
    if (errors.length) fail(`script errors: ${errors.join('; ')}`);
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
