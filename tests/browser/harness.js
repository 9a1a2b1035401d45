// Shared by the browser tests: finds playwright-core and chromium (exit 77, skipped, without
// them), launches headless chromium for a closed network, runs the real KestrelwickHost in a
// temporary folder against the private MariaDB, and talks to that database with the mariadb
// client.
const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const readline = require('readline');

const SKIP = 77;
const sourceDir = path.resolve(__dirname, '..', '..');

function which(cmd) {
  try {
    return execFileSync('sh', ['-c', `command -v ${cmd}`]).toString().trim();
  } catch {
    return '';
  }
}

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

// playwright-core and the chromium to drive: KW_CHROMIUM names one, else the first on PATH.
function browserTools() {
  let playwright;
  try {
    playwright = require('playwright-core');
  } catch {
    skip('playwright-core is not installed (run scripts/setup)');
  }
  const chromiumPath = process.env.KW_CHROMIUM || which('chromium') || which('chromium-browser');
  if (!chromiumPath) skip('chromium is not on PATH (or set KW_CHROMIUM)');
  return { playwright, chromiumPath };
}

// Headless, and nothing that calls out to the network on its own. playwright gives every
// launch a fresh profile folder of its own (it refuses --user-data-dir here) and adds
// --no-sandbox unless the sandbox is asked for: it is, except as root, where chromium
// cannot run one. A container without user namespaces cannot run it either: then the
// browser, which only ever opens the test's own server, runs without and says so.
async function launchBrowser(extraArgs = []) {
  const { playwright, chromiumPath } = browserTools();
  const options = (chromiumSandbox) => ({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
  if (typeof process.getuid === 'function' && process.getuid() === 0) return playwright.chromium.launch(options(false));
  try {
    return await playwright.chromium.launch(options(true));
  } catch (e) {
    console.log(`note: chromium cannot start its sandbox here, running it without (${e.message.split('\n')[0]})`);
    return playwright.chromium.launch(options(false));
  }
}

// Fails a page's test on script errors, on anything the page's content security policy
// blocked, and on any request that leaves the origin.
function guardPage(page, origin, problems) {
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text()))
      problems.push(`blocked by the page's policy: ${message.text()}`);
  });
  return page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin) || url.startsWith('data:')) return route.continue();
    problems.push(`request outside the server: ${url}`);
    return route.abort();
  });
}

// Where screenshots go: KW_ARTIFACTS (the build folder's browser-artifacts), else a
// temporary folder.
function artifactPath(name) {
  const dir = process.env.KW_ARTIFACTS || path.join(os.tmpdir(), 'kw-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// A module of the browser client in static/, loaded from its text: node before 20.19 takes
// plain .js files without a package.json saying "module" for CommonJS.
function importClientModule(relativePath) {
  const source = fs.readFileSync(path.join(sourceDir, 'static', relativePath), 'utf8');
  return import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
}

// Free TCP ports, held by tests/support/hold_ports.py until this process ends: a port only
// probed and closed can be given to a client of a test running side by side before the
// program or nginx binds it.
function holdFreePorts(count) {
  return new Promise((resolve, reject) => {
    const holder = spawn('python3', [path.join(sourceDir, 'tests', 'support', 'hold_ports.py'), String(count)],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    let line = '';
    holder.on('error', reject);
    holder.on('exit', (code) => reject(new Error(`the port holder ended (${code}) before it gave ports`)));
    holder.stdout.on('data', (chunk) => {
      line += chunk;
      if (!line.includes('\n')) return;
      holder.stdout.destroy();
      // Its standard input stays open, unreferenced: it ends, and frees the ports, with us.
      holder.stdin.unref();
      holder.unref();
      resolve(line.trim().split(' ').map(Number));
    });
  });
}

function dbEnv() {
  const env = process.env;
  if (!env.KW_DB_SOCKET || !env.KW_DB_USER) skip('no database: eval "$(scripts/db env)"');
  return { socket: env.KW_DB_SOCKET, name: env.KW_DB_NAME || 'Zolva', user: env.KW_DB_USER, password: env.KW_DB_PASSWORD || '' };
}

// A SQL string literal; the fixtures' values are the tests' own, but quoting stays right for
// any text.
function sqlText(value) {
  return `'${String(value).replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\0/g, '\\0')}'`;
}

class Database {
  constructor(folder) {
    const db = dbEnv();
    // The password goes in a file only this user can read, never on a command line.
    this.optionsFile = path.join(folder, 'client.cnf');
    fs.writeFileSync(this.optionsFile,
      `[client]\nsocket=${db.socket}\nuser=${db.user}\npassword=${db.password}\ndatabase=${db.name}\ndefault-character-set=utf8mb4\n`,
      { mode: 0o600 });
    this.settings = db;
  }

  // Rows of the statements' results as arrays of texts (NULL as null). Batch output writes
  // tabs, line feeds, backslashes and NULs inside values as escapes: they are undone here.
  query(sql) {
    const out = execFileSync('mariadb', [`--defaults-file=${this.optionsFile}`, '--batch', '--skip-column-names'],
      { input: sql, encoding: 'utf8' });
    const unescape = (v) => v.replace(/\\([nt0\\])/g, (_, c) => ({ n: '\n', t: '\t', 0: '\0', '\\': '\\' })[c]);
    return out.split('\n').filter((l) => l !== '').map((l) => l.split('\t').map((v) => (v === 'NULL' ? null : unescape(v))));
  }
}

// The real binary, copied into a fresh folder with its own settings file and server
// configuration, run in console mode until stop().
class Host {
  static async start({ settings = {} } = {}) {
    const binary = process.argv[2];
    if (!binary || !fs.existsSync(binary)) throw new Error(`no KestrelwickHost binary at "${binary}"`);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kw_browser_'));
    const host = new Host(folder);
    host.db = new Database(folder);
    host.exe = path.join(folder, 'KestrelwickHost');
    fs.copyFileSync(binary, host.exe);
    fs.chmodSync(host.exe, 0o700);
    const [port] = await holdFreePorts(1);
    // KW_TLS=1 runs the same test over https with a certificate made here; KW_PROXY=nginx
    // puts nginx with the shipped site file in front, TLS at nginx, under the site's path.
    const proxied = process.env.KW_PROXY === 'nginx';
    if (proxied && !which('nginx') && !fs.existsSync('/usr/sbin/nginx')) skip('nginx is not installed');
    const scheme = process.env.KW_TLS === '1' ? 'https' : 'http';
    const basePath = proxied ? '/vexal/tarn' : '/kwb';
    host.base = `${scheme}://127.0.0.1:${port}${basePath}`;
    host.settings = { memoLogLevel: '4', ...settings };
    host.writeSettings();
    const config = {
      url: `${scheme}://localhost:${port}${basePath}`,
      jwtTokenSecret: crypto.randomBytes(24).toString('hex'),
      webAppFolder: path.join(sourceDir, 'static'),
    };
    host.browserArgs = [];
    if (scheme === 'https') {
      Object.assign(config, { tlsCertificateFile: 'cert.pem', tlsKeyFile: 'key.pem' });
      host.browserArgs.push(`--ignore-certificate-errors-spki-list=${host.makeCertificate(folder)}`);
    }
    fs.writeFileSync(path.join(folder, 'KestrelwickHost.json'), JSON.stringify(config));
    try {
      await host.run();
      if (proxied) await host.runNginx(port, basePath);
    } catch (e) {
      await host.stop();
      throw e;
    }
    return host;
  }

  constructor(folder) {
    this.folder = folder;
    this.lines = [];
  }

  // A self-signed pair for localhost and 127.0.0.1 in folder; returns the base64 SHA-256 of
  // its public key, by which chromium is told to trust exactly this certificate.
  makeCertificate(folder) {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
      '-keyout', path.join(folder, 'key.pem'), '-out', path.join(folder, 'cert.pem')], { stdio: 'ignore' });
    fs.chmodSync(path.join(folder, 'key.pem'), 0o600);
    const certificate = new crypto.X509Certificate(fs.readFileSync(path.join(folder, 'cert.pem')));
    const spki = certificate.publicKey.export({ type: 'spki', format: 'der' });
    return crypto.createHash('sha256').update(spki).digest('base64');
  }

  // The settings file is read at every use, so a test may change it while the host runs.
  writeSettings(changes = {}) {
    Object.assign(this.settings, changes);
    const db = this.db.settings;
    const settings = Object.entries(this.settings).map(([k, v]) => `${k}=${v}`).join('\n');
    fs.writeFileSync(path.join(this.folder, 'KestrelwickHost.ini'),
      `[Settings]\n${settings}\n\n[Database]\nServer=${db.socket}\nDatabase=${db.name}\nUsername=${db.user}\nPassword=${db.password}\n`,
      { mode: 0o600 });
  }

  async run() {
    const env = {};
    for (const name of ['PATH', 'HOME', 'LANG', 'LC_ALL', 'TZ', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    this.child = spawn(this.exe, [], { cwd: this.folder, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(signal ? 128 + os.constants.signals[signal] : code)));
    readline.createInterface({ input: this.child.stderr }).on('line', (l) => this.lines.push(`stderr: ${l}`));
    const lines = readline.createInterface({ input: this.child.stdout });
    // The status line of the api server is the start step's last.
    const ready = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 60000).unref();
      lines.on('line', (line) => {
        this.lines.push(line);
        if (/\] ApiServer |^ApiServer /.test(line)) {
          clearTimeout(timer);
          resolve(true);
        }
      });
      this.exited.then(() => resolve(false));
    });
    const missing = ['ApiServer started at: ', 'App server module listening at'].filter((t) => !this.lines.some((l) => l.includes(t)));
    if (!ready || missing.length) {
      throw new Error(`KestrelwickHost did not start all servers (${missing.join(', ') || 'no status line'}):\n${this.log()}`);
    }
  }

  // nginx as the integration test runs it, in a folder of its own (its workers, run as
  // another user under root, must reach it); the browser is sent to its https port.
  async runNginx(programPort, basePath) {
    this.nginxFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'kw_nginx_'));
    const spki = this.makeCertificate(this.nginxFolder);
    const [httpPort, tlsPort] = await holdFreePorts(2);
    this.nginx = spawn('bash', [path.join(sourceDir, 'tests', 'support', 'nginx_site.sh'), sourceDir, this.nginxFolder,
      String(programPort), String(httpPort), String(tlsPort),
      path.join(this.nginxFolder, 'cert.pem'), path.join(this.nginxFolder, 'key.pem')], { stdio: 'ignore' });
    this.nginxExited = new Promise((resolve) => this.nginx.on('exit', resolve));
    let ended = false;
    this.nginxExited.then(() => { ended = true; });
    const accepts = () => new Promise((resolve) => {
      const socket = net.connect(tlsPort, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    for (let i = 0; !(await accepts()); i++) {
      if (ended || i === 100) throw new Error(`nginx did not start:\n${this.nginxLog()}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    this.base = `https://127.0.0.1:${tlsPort}${basePath}`;
    this.browserArgs.push(`--ignore-certificate-errors-spki-list=${spki}`);
  }

  nginxLog() {
    try {
      return fs.readFileSync(path.join(this.nginxFolder, 'error.log'), 'utf8');
    } catch {
      return '';
    }
  }

  log(last = 60) {
    const lines = this.lines.slice(-last).join('\n');
    return this.nginxFolder ? `${lines}\n--- nginx error log ---\n${this.nginxLog()}` : lines;
  }

  async stopNginx() {
    if (!this.nginx) return;
    this.nginx.kill('SIGQUIT');
    await this.nginxExited;
    this.nginx = null;
    fs.rmSync(this.nginxFolder, { recursive: true, force: true });
  }

  // POST of a JSON body to an operation under the base URL; { status, json, text }.
  async call(pathUnderBase, body, token) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await fetch(`${this.base}/${pathUnderBase}`, { method: 'POST', headers, body: JSON.stringify(body) });
    const text = await response.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // plain-text answers (token check) stay in text
    }
    return { status: response.status, json, text };
  }

  // Stops the host; its exit status (0 after SIGTERM; a sanitizer report makes it other).
  async stop() {
    await this.stopNginx();
    if (!this.child) return 0;
    this.child.kill('SIGTERM');
    // unref: the limit must not keep node running once the host has ended.
    const limit = new Promise((resolve) => setTimeout(() => resolve(null), 30000).unref());
    let status = await Promise.race([this.exited, limit]);
    if (status === null) {
      this.child.kill('SIGKILL');
      status = await this.exited;
    }
    this.child = null;
    fs.rmSync(this.folder, { recursive: true, force: true });
    return status;
  }
}

// Runs a test body, then stops the host it started and fails on any recorded problem (the
// host's last log lines are printed then). The body gets check(condition, message), the
// problem list (for guardPage) and startHost(options).
async function runTest(name, body) {
  const problems = [];
  const check = (ok, message) => {
    if (!ok) problems.push(message);
    return ok;
  };
  const hosts = [];
  const startHost = async (options) => {
    const host = await Host.start(options);
    hosts.push(host);
    return host;
  };
  try {
    await body({ check, problems, startHost });
  } catch (e) {
    problems.push(e.stack || String(e));
  }
  for (const host of hosts) {
    const status = await host.stop();
    check(status === 0, `KestrelwickHost ended with status ${status}`);
    if (problems.length) console.error(`--- host log (last lines) ---\n${host.log()}`);
  }
  if (problems.length) {
    for (const p of problems) console.error(`FAIL: ${p}`);
    process.exit(1);
  }
  console.log(`ok: ${name}`);
}

module.exports = { Host, artifactPath, browserTools, guardPage, importClientModule, launchBrowser, runTest, sqlText };
