// The web console end to end, in Debian's chromium (headless, driven by
// puppeteer-core; no browser is downloaded): the simulator sends calls,
// `pbxhost run` collects them, a second simulator and a command-mode host
// carry out requests, `pbxhost directory` names the extensions, and
// `pbxhost serve` shows it all.
//
//   node console.test.js BUILD_DIR [ARTEFACT_DIR]
//
// BUILD_DIR holds host/pbxhost, sim/pbxsim and driver/libpbxdriver.so.
// Screenshots of every page go to ARTEFACT_DIR (default
// BUILD_DIR/web-artefacts). Exit status 0 when every check passed.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

// axe-core from node_modules (package.json pins it), put into each page
// by the test: the pages themselves load no script.
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const buildDir = path.resolve(process.argv[2] || 'build/debug');
const artefacts = path.resolve(process.argv[3] || path.join(buildDir, 'web-artefacts'));
const pbxhost = path.join(buildDir, 'host/pbxhost');
const pbxsim = path.join(buildDir, 'sim/pbxsim');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const user = 'operator';
const password = 'correct horse battery';
// [web] maskDigits: the last digits of dialled numbers operators and
// managers do not see.
const maskDigits = 3;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pbxhost-web-'));
const children = [];

function step(text) {
  console.log(`web console test: ${text}`);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A child whose output goes to a file in the work directory.
function start(name, argv, env = {}) {
  const out = fs.openSync(path.join(work, `${name}.out`), 'a');
  const child = childProcess.spawn(argv[0], argv.slice(1), {
    stdio: ['ignore', out, out],
    env: { ...process.env, ...env },
  });
  child.name = name;
  children.push(child);
  return child;
}

function output(name) {
  const file = path.join(work, `${name}.out`);
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

function readLine(file) {
  if (!fs.existsSync(file)) return null;
  const text = fs.readFileSync(file, 'utf8');
  return text.endsWith('\n') ? text.split('\n')[0] : null;
}

// The simulator's record line (60 characters) as the host stores the call:
// the start is the end (columns 0-7) less the duration, in local time.
function expectedCall(line) {
  const num = (a, b) => parseInt(line.slice(a, b).trim() || '0', 10);
  const seconds =
    line[13] === ' ' ? 6 * num(12, 13) : num(12, 14);
  const duration = num(9, 10) * 3600 + num(10, 12) * 60 + seconds;
  const now = new Date();
  const month = num(0, 2);
  const year = now.getFullYear() - (month > now.getMonth() + 1 ? 1 : 0);
  // Calendar arithmetic on a UTC scale: the store's values are local
  // wall-clock fields, subtracted without time zone rules.
  const start = new Date(Date.UTC(year, month - 1, num(2, 4), num(4, 6), num(6, 8), 0) -
                         duration * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return {
    start_date: `${start.getUTCFullYear()}-${pad(start.getUTCMonth() + 1)}-${pad(start.getUTCDate())}`,
    start_time: `${pad(start.getUTCHours())}:${pad(start.getUTCMinutes())}:${pad(start.getUTCSeconds())}`,
    duration_seconds: String(duration),
    extension: line.slice(55, 60).trim(),
    dialled_number: line.slice(38, 54).trim(),
    pulses: String(num(15, 19)),
  };
}

function outgoingCalls(sentFile) {
  return fs
    .readFileSync(sentFile, 'utf8')
    .split('\n')
    .filter((l) => l.length === 60 && (l[20] === 'M' || l[20] === ' '))
    .map(expectedCall);
}

// RFC 4180 as the console writes it: CRLF lines, quoted fields doubled.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        ++i;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
      ++i;
    } else {
      field += c;
    }
  }
  assert.equal(field, '', 'the CSV ends with CRLF');
  return rows;
}

function sortCalls(calls) {
  const key = (c) => `${c.start_date} ${c.start_time} ${c.extension} ${c.dialled_number}`;
  return [...calls].sort((a, b) => key(a).localeCompare(key(b)));
}

// The widths every page is read at: a phone's and a desktop's.
const widths = [{ name: 'phone', width: 390, height: 844 }, { name: 'desktop', width: 1280, height: 800 }];

// No serious or critical accessibility fault on the page as it is.
async function checkAccessible(page, name) {
  await page.evaluate(axeSource);
  const faults = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
  });
  assert.deepEqual(faults, [], `${name}: accessibility`);
}

// The page checked by axe-core and saved at both widths; at a phone's
// width the page itself does not scroll sideways (its tables do, each in
// its own box).
async function shot(page, name) {
  fs.mkdirSync(artefacts, { recursive: true });
  await checkAccessible(page, name);
  const viewport = page.viewport();
  for (const w of widths) {
    await page.setViewport({ width: w.width, height: w.height });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= w.width, `${name} at ${w.width} px is ${wide} px wide`);
    await page.screenshot({ path: path.join(artefacts, `${name}-${w.name}.png`), fullPage: true });
  }
  await page.setViewport(viewport);
}

// The files of the run, in the work directory.
const files = {
  users: path.join(work, 'users'),
  database: path.join(work, 'pbxhost.db'),
  sent: path.join(work, 'sent.txt'),
  categories: path.join(work, 'categories.txt'),
  config: path.join(work, 'pbxhost.toml'),
};

// Two simulators, a collect-mode and a command-mode host, and `serve`
// (no account yet: it starts all the same and says how to make one). The
// console's address.
async function startAll() {
  step('simulators and hosts');
  start('sim-collect', [pbxsim, '--pty', '--ready-file', path.join(work, 'collect.ready'),
    '--generate', '--seed', '11', '--count', '16', '--rate', '0', '--sent-file', files.sent]);
  start('sim-command', [pbxsim, '--pty', '--ready-file', path.join(work, 'command.ready'),
    '--categories-file', files.categories]);
  const collectPty = await until('the record simulator', () => readLine(path.join(work, 'collect.ready')));
  const commandPty = await until('the command simulator', () => readLine(path.join(work, 'command.ready')));
  fs.writeFileSync(files.config, [
    `database = "${files.database}"`,
    `logFile = "${path.join(work, 'pbxhost.log')}"`,
    '[tariff]',
    'pricePerPulse = "0.05"',
    'currency = "EUR"',
    '[web]',
    `usersFile = "${files.users}"`,
    `maskDigits = ${maskDigits}`,
    '',
  ].join('\n'));
  start('collect', [pbxhost, 'run', '--config', files.config, '--mode', 'collect',
    '--channel', `pty:${collectPty}`, '--log', path.join(work, 'collect.log')]);
  await until('the collector to create the database', () => fs.existsSync(files.database));
  start('command', [pbxhost, 'run', '--config', files.config, '--mode', 'command',
    '--channel', `pty:${commandPty}`, '--log', path.join(work, 'command.log')]);
  start('serve', [pbxhost, 'serve', '--config', files.config, '--listen', '127.0.0.1:0']);
  const banner = await until('serve to listen', () => /http:\/\/127\.0\.0\.1:(\d+)\//.exec(output('serve')));
  assert.match(output('serve'), /pbxhost user add NAME/);
  return `http://127.0.0.1:${banner[1]}`;
}

async function checkNoAccount(page, base) {
  step('no account: every page and API call answers 401, the login page says what to do');
  for (const address of ['/calls', '/reports', '/requests', '/status', '/api/calls', '/api/status']) {
    const response = await page.goto(base + address);
    assert.equal(response.status(), 401, address);
  }
  const loginPage = await page.goto(base + '/login');
  assert.equal(loginPage.status(), 200);
  assert.match(await page.$eval('#no-account', (e) => e.textContent), /pbxhost user add NAME/);
  await shot(page, 'login-no-account');
}

// The session cookie.
async function addUserAndLogIn(page, base) {
  step('user add (password on standard input), then log in');
  const added = childProcess.spawnSync(pbxhost, ['user', 'add', user, '--config', files.config],
    { input: `${password}\n`, encoding: 'utf8' });
  assert.equal(added.status, 0, added.stderr);
  assert.equal(fs.statSync(files.users).mode & 0o777, 0o600);
  assert.ok(!fs.readFileSync(files.users, 'utf8').includes(password));

  const before = await page.goto(base + '/calls');
  assert.equal(before.status(), 401);  // the login form, in place of the page
  await page.type('input[name=user]', user);
  await page.type('input[name=password]', 'wrong password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.match(await page.content(), /wrong user name or password/);
  await page.type('input[name=user]', user);
  await page.type('input[name=password]', password);
  const [loggedIn] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(loggedIn.status(), 200);
  assert.equal(new URL(page.url()).pathname, '/calls');
  const cookie = (await page.cookies()).find((c) => c.name === 'pbx_session');
  assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', 'session cookie HttpOnly, SameSite=Strict');
  return cookie;
}

// The cells' texts of table rows, row by row (run in the page).
const cellTexts = (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent));

// The calls the simulator sent and the query of their period.
async function checkCalls(page, base) {
  step('calls: every outgoing call the simulator sent, filtered by extension');
  await until('16 records sent', () => fs.readFileSync(files.sent, 'utf8').split('\n').length > 16);
  const expected = outgoingCalls(files.sent);
  assert.ok(expected.length >= 3, 'the seed gives a few outgoing calls');
  const dates = expected.map((c) => c.start_date).sort();
  const query = `from=${dates[0]}&to=${dates[dates.length - 1]}`;
  await until('every call in the store', async () => {
    const r = await page.goto(`${base}/api/calls?${query}`);
    return (await r.json()).total === expected.length;
  });
  const extension = expected[0].extension;
  await page.goto(`${base}/calls?${query}`);
  await page.$eval('input[name=extension]', (e) => { e.value = ''; });
  await page.type('input[name=extension]', extension);
  await Promise.all([page.waitForNavigation(), page.click('#filters button')]);
  const rows = await page.$$eval('#calls tbody tr', cellTexts);
  const mine = sortCalls(expected.filter((c) => c.extension === extension));
  assert.equal(rows.length, mine.length, `rows of extension ${extension}`);
  rows.forEach((cells, i) => {
    assert.deepEqual([cells[0], cells[1], cells[3], cells[4], cells[6], cells[7]],
      [mine[i].start_date, mine[i].start_time, mine[i].extension, mine[i].extension,
        mine[i].dialled_number, mine[i].pulses], 'no directory yet: the name is the extension');
  });
  await shot(page, 'calls-filtered');
  // A search by a part of a number: the calls whose number or extension
  // holds it (no directory yet, so no names), the count with them.
  const q = expected[0].dialled_number.slice(1, 4);
  await page.goto(`${base}/calls?${query}`);
  await page.type('input[name=q]', q);
  await Promise.all([page.waitForNavigation(), page.click('#filters button')]);
  const found = await page.$$eval('#calls tbody tr', cellTexts);
  const holding = sortCalls(expected.filter((c) => c.dialled_number.includes(q) || c.extension.includes(q)));
  assert.ok(holding.length >= 1);
  assert.deepEqual(found.map((cells) => [cells[0], cells[1], cells[6]]),
    holding.map((c) => [c.start_date, c.start_time, c.dialled_number]), `calls holding ${q}`);
  assert.match(await page.$eval('#pager', (e) => e.textContent), new RegExp(`of ${holding.length} calls`));
  assert.equal(new URL(page.url()).searchParams.get('q'), q);
  await shot(page, 'calls-searched');
  await page.goto(base + '/calls');  // the first page an operator sees: today's calls
  await shot(page, 'calls-today');
  return { expected, query };
}

async function checkCsv(page, base, { expected, query }) {
  step('the CSV download of the filter equals the sent file');
  const downloads = path.join(work, 'downloads');
  fs.mkdirSync(downloads);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(`${base}/calls?${query}`);
  await page.click('#csv');
  const csvName = await until('the download', () =>
    fs.readdirSync(downloads).find((f) => f.endsWith('.csv')));
  const csv = parseCsv(fs.readFileSync(path.join(downloads, csvName), 'utf8'));
  assert.deepEqual(csv[0], ['start_date', 'start_time', 'duration_seconds', 'extension',
    'dialled_number', 'pulses', 'exchange', 'cost', 'currency', 'name', 'department',
    'cost_centre', 'destination']);
  const fromCsv = csv.slice(1).map((r) => ({
    start_date: r[0], start_time: r[1], duration_seconds: r[2], extension: r[3],
    dialled_number: r[4], pulses: r[5],
  }));
  assert.deepEqual(sortCalls(fromCsv), sortCalls(expected));
  csv.slice(1).forEach((r) => {
    assert.equal(r[7], (Number(r[5]) * 0.05).toFixed(2), 'cost = pulses x 0.05');
    assert.equal(r[8], 'EUR');
    assert.equal(r[12], 'other', 'one rate for every call: [tariff] pricePerPulse');
  });
}

async function checkReports(page, base, { expected, query }) {
  step('reports per extension and per day, with their charts and their JSON twins');
  const reports = await page.goto(`${base}/reports?${query}`);
  assert.equal(reports.status(), 200);
  const byExtension = await page.$$eval('#report-extension tbody tr', cellTexts);
  const counts = {};
  expected.forEach((c) => { counts[c.extension] = (counts[c.extension] || 0) + 1; });
  assert.deepEqual(Object.fromEntries(byExtension.map((r) => [r[0], Number(r[1])])), counts);
  assert.equal(await page.$$eval('#chart-extension svg rect', (r) => r.length), byExtension.length);
  assert.ok(await page.$('#chart-day svg'));
  // The calls per weekday and hour: a cell per hour of each day, each
  // titled by its count as the API twin gives it, all the period's calls.
  const cells = await page.$$eval('#chart-week-hours svg rect', (rs) => rs.map((r) => r.textContent));
  assert.equal(cells.length, 7 * 24);
  const week = await (await fetch(`${base}/api/reports/week-hours?${query}`,
    { headers: { Cookie: (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ') } })).json();
  assert.equal(week.calls.flat().reduce((a, b) => a + b, 0), expected.length);
  const weekday = (date) => (new Date(`${date}T00:00:00Z`).getUTCDay() + 6) % 7;
  const first = expected[0];
  const hour = Number(first.start_time.slice(0, 2));
  const same = expected.filter((c) => weekday(c.start_date) === weekday(first.start_date) &&
    Number(c.start_time.slice(0, 2)) === hour).length;
  assert.equal(week.calls[weekday(first.start_date)][hour], same);
  assert.match(cells[weekday(first.start_date) * 24 + hour], new RegExp(`: ${same} calls$`));
  assert.equal((await page.$$eval('#report-week-hours tbody tr', cellTexts)).length, 7);
  await shot(page, 'reports');
  const twin = await page.$eval('.scroll:has(> #report-extension) + p a:last-child', (a) => a.href);
  const rows = await (await page.goto(twin)).json();
  assert.deepEqual(rows.map((r) => [r.extension, String(r.calls), String(r.pulses)]),
    byExtension.map((r) => [r[0], r[1], r[4]]));
}

// The notice after a form's redirect.
async function notice(page) {
  return page.$eval('#message', (e) => e.textContent);
}

async function checkDirectory(page, base, { expected, query }) {
  step('directory: an import from the command line, an entry set and removed in the form, the names on the calls and reports pages');
  const extensions = [...new Set(expected.map((c) => c.extension))].sort();
  const [first, second] = extensions;
  const staff = path.join(work, 'staff.csv');
  fs.writeFileSync(staff, 'extension,name,department,cost_centre,email\r\n' +
    `${first},"Horvat, Ana",Sales,4100,ana.horvat@example.com\r\n` +
    '999,"Night ""desk""",Reception,,\r\n');
  const imported = childProcess.spawnSync(pbxhost, ['directory', 'import', staff, '--config', files.config],
    { encoding: 'utf8' });
  assert.equal(imported.status, 0, imported.stderr);
  assert.match(imported.stdout, /^2 entries imported into the shared directory: 2 added, 0 replaced/);

  await page.goto(base + '/directory');
  assert.deepEqual(await page.$$eval('#directory tbody tr', cellTexts), [
    [first, 'Horvat, Ana', 'Sales', '4100', 'ana.horvat@example.com', '(every exchange)'],
    ['999', 'Night "desk"', 'Reception', '', '', '(every exchange)'],
  ]);
  if (second !== undefined) {
    await page.type('#entry input[name=extension]', second);
    await page.type('#entry input[name=name]', 'Ben Babić');
    await page.type('#entry input[name=department]', 'Support');
    await Promise.all([page.waitForNavigation(), page.click('#entry button[value=set]')]);
    assert.equal(await notice(page), `extension ${second} added to the shared directory`);
  }
  // An entry's link fills the form; Remove takes it out.
  await Promise.all([page.waitForNavigation(), page.click('#directory a[href*="extension=999"]')]);
  assert.equal(await page.$eval('#entry input[name=name]', (e) => e.value), 'Night "desk"');
  await Promise.all([page.waitForNavigation(), page.click('#entry button[value=remove]')]);
  assert.equal(await notice(page), 'extension 999 removed from the shared directory');
  const listed = await (await page.goto(base + '/api/directory')).json();
  assert.deepEqual(listed.map((e) => e.extension), second === undefined ? [first] : [first, second]);
  await page.goto(base + '/directory');
  await shot(page, 'directory');

  await page.goto(`${base}/calls?${query}&extension=${first}`);
  const rows = await page.$$eval('#calls tbody tr', cellTexts);
  assert.ok(rows.length > 0);
  rows.forEach((cells) => assert.deepEqual([cells[3], cells[4], cells[5]], [first, 'Horvat, Ana', 'Sales']));
  await page.goto(`${base}/calls?${query}`);
  await shot(page, 'calls-named');

  await page.goto(`${base}/reports?${query}`);
  await Promise.all([page.waitForNavigation(), page.click('#groups a[href*="by=department"]')]);
  const departments = await page.$$eval('#report-department tbody tr', cellTexts);
  const count = (ext) => expected.filter((c) => c.extension === ext).length;
  const want = { Sales: count(first) };
  if (second !== undefined) want.Support = count(second);
  const rest = expected.length - Object.values(want).reduce((a, b) => a + b, 0);
  if (rest > 0) want['(none)'] = rest;
  assert.deepEqual(Object.fromEntries(departments.map((r) => [r[0], Number(r[1])])), want);
  await shot(page, 'reports-department');
}

async function checkQueue(page, base) {
  step('a permit from the form is carried out by the command host');
  const beforeCategory = (fs.readFileSync(files.categories, 'utf8').match(/^201 (\S+)$/m) || [])[1];
  assert.equal(beforeCategory, '1');
  await page.goto(base + '/requests');
  await page.select('#queue select[name=action]', 'permit');
  await page.type('#queue input[name=number]', '20a');
  await page.type('#queue input[name=category]', '5');
  const [refused] = await Promise.all([page.waitForNavigation(), page.click('#queue button')]);
  assert.equal(refused.status(), 400);
  // The words of `pbxhost request` for the same mistake.
  const cli = childProcess.spawnSync(pbxhost, ['request', 'permit', '20a', '--category', '5',
    '--config', files.config], { encoding: 'utf8' });
  assert.notEqual(cli.status, 0);
  const shown = await page.$eval('#message', (e) => e.textContent);
  assert.ok(cli.stderr.includes(shown), `"${shown}" is what the command line says: ${cli.stderr}`);
  await page.$eval('#queue input[name=number]', (e) => { e.value = ''; });
  await page.type('#queue input[name=number]', '201');
  const [queued] = await Promise.all([page.waitForNavigation(), page.click('#queue button')]);
  assert.equal(queued.status(), 200);
  assert.match(await page.$eval('#message', (e) => e.textContent),
    /^request #\d+ queued for exchange \S+: permit 201, category 5$/);
  await until('the outcome "executed"', async () => {
    await page.reload();
    const outcome = await page.$eval('#requests tbody tr .outcome', (e) => e.textContent);
    return outcome === 'executed';
  }, 30000);
  assert.match(fs.readFileSync(files.categories, 'utf8'), /^201 5$/m);
  await shot(page, 'requests');
}

async function checkStatus(page, base) {
  step('status');
  await page.goto(base + '/status');
  assert.equal(await page.$eval('#collector', (e) => e.textContent), 'alive');
  await shot(page, 'status');

  step('home: the day, the month, the costliest, and both hosts alive');
  const home = await (await page.goto(base + '/api/home')).json();
  assert.deepEqual(home.hosts.map((h) => `${h.mode} ${h.alive}`).sort(), ['collect true', 'command true']);
  await page.goto(base + '/');
  assert.deepEqual(await page.$$eval('#hosts li span', (es) => es.map((e) => e.textContent)), ['alive', 'alive']);
  const topCalls = await page.$$eval('#top-extensions tbody tr td:nth-child(2)', (es) => es.map((e) => Number(e.textContent)));
  assert.deepEqual(topCalls, home.top_extensions.map((r) => r.calls));
  // On a phone the day's and the month's figures are in view, not off to the side.
  const viewport = page.viewport();
  await page.setViewport({ width: 390, height: 844 });
  const spill = await page.$eval('#totals', (t) => t.scrollWidth - t.closest('.scroll').clientWidth);
  assert.ok(spill <= 0, `the home page's totals stick out ${spill} px on a phone`);
  await page.setViewport(viewport);
  await shot(page, 'home');
  await page.goto(base + '/alerts');
  await shot(page, 'alerts');
}

// A number as an operator or a manager sees it: its last maskDigits
// digits as '*'.
function masked(number) {
  const chars = [...number];
  let left = maskDigits;
  for (let i = chars.length - 1; i >= 0 && left > 0; --i) {
    if (chars[i] >= '0' && chars[i] <= '9') {
      chars[i] = '*';
      --left;
    }
  }
  return chars.join('');
}

// A browser of its own for `name`, logged in through the form: its page,
// its session cookie and the CSRF token of its logout form.
async function logInAs(browser, base, name) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1200, height: 800 });
  assert.equal((await page.goto(base + '/login')).status(), 200);
  await page.type('input[name=user]', name);
  await page.type('input[name=password]', password);
  const [landed] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(landed.status(), 200, `${name} logs in`);
  const cookie = (await page.cookies()).find((c) => c.name === 'pbx_session');
  const csrf = await page.$eval('header form input[name=csrf]', (e) => e.value);
  return { context, page, cookie: `pbx_session=${cookie.value}`, csrf };
}

async function checkRoles(browser, base, { expected, query }) {
  step('roles: an operator, a clerk and a manager of Sales sign in; each sees and may do its own');
  const extensions = [...new Set(expected.map((c) => c.extension))].sort();
  const sales = extensions[0];  // Sales in checkDirectory's import
  for (const [name, role, departments] of [['olga', 'operator', []], ['cleo', 'clerk', []],
    ['mia', 'manager', ['Sales']]]) {
    const args = ['user', 'add', name, '--role', role, '--config', files.config];
    departments.forEach((d) => args.push('--department', d));
    const added = childProcess.spawnSync(pbxhost, args, { input: `${password}\n`, encoding: 'utf8' });
    assert.equal(added.status, 0, added.stderr);
  }
  const listed = childProcess.spawnSync(pbxhost, ['user', 'list', '--format', 'json', '--config', files.config],
    { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(listed.stdout).map((a) => `${a.name} ${a.role} ${a.departments.join('+')}`),
    [`${user} admin `, 'olga operator ', 'cleo clerk ', 'mia manager Sales']);

  const cases = [
    { name: user, role: 'admin', mask: false, calls: expected, menu: ['', 'calls', 'reports', 'statements', 'directory', 'requests', 'audit', 'alerts', 'status'], requests: true },
    { name: 'olga', role: 'operator', mask: true, calls: expected, menu: ['', 'calls', 'reports', 'directory', 'requests', 'alerts', 'status'], requests: true },
    { name: 'cleo', role: 'clerk', mask: false, calls: expected, menu: ['', 'calls', 'reports', 'statements', 'directory', 'alerts', 'status'], requests: false },
    { name: 'mia', role: 'manager', mask: true, calls: expected.filter((c) => c.extension === sales), menu: ['', 'calls', 'reports', 'statements', 'status'], requests: false },
  ];
  for (const k of cases) {
    step(`roles: ${k.name}, ${k.role}`);
    const { context, page, cookie, csrf } = await logInAs(browser, base, k.name);
    const shown = (n) => (k.mask ? masked(n) : n);
    const want = sortCalls(k.calls.map((c) => ({ ...c, dialled_number: shown(c.dialled_number) })));
    const menu = await page.$$eval('header nav a', (as) => as.map((a) => new URL(a.href).pathname.slice(1)));
    assert.deepEqual(menu, k.menu, `${k.name}'s menu`);
    assert.match(await page.$eval('header .who', (e) => e.textContent), new RegExp(`${k.name} \\(${k.role}\\)`));

    // The page, its JSON and its CSV: the same calls, numbers as the role sees them.
    await page.goto(`${base}/calls?${query}&limit=1000`);
    const rows = await page.$$eval('#calls tbody tr', cellTexts);
    assert.deepEqual(sortCalls(rows.map((r) => ({ start_date: r[0], start_time: r[1],
      duration_seconds: want.find((c) => c.start_date === r[0] && c.start_time === r[1] && c.extension === r[3])?.duration_seconds,
      extension: r[3], dialled_number: r[6], pulses: r[7] }))), want, `${k.name}'s page`);
    await shot(page, `calls-as-${k.role}`);
    const json = await (await fetch(`${base}/api/calls?${query}&limit=1000`, { headers: { Cookie: cookie } })).json();
    assert.equal(json.total, want.length, `${k.name}'s JSON total`);
    assert.deepEqual(sortCalls(json.calls.map((c) => ({ start_date: c.start_date, start_time: c.start_time,
      duration_seconds: String(c.duration_seconds), extension: c.extension, dialled_number: c.dialled_number,
      pulses: String(c.pulses) }))), want, `${k.name}'s JSON`);
    const csvAnswer = await fetch(`${base}/api/calls.csv?${query}`, { headers: { Cookie: cookie } });
    assert.equal(csvAnswer.status, 200);
    const csv = parseCsv(await csvAnswer.text());
    assert.deepEqual(sortCalls(csv.slice(1).map((r) => ({ start_date: r[0], start_time: r[1],
      duration_seconds: r[2], extension: r[3], dialled_number: r[4], pulses: r[5] }))), want, `${k.name}'s CSV`);
    const report = await (await fetch(`${base}/api/reports?${query}`, { headers: { Cookie: cookie } })).json();
    assert.deepEqual(report.map((r) => r.extension).sort(), [...new Set(want.map((c) => c.extension))].sort());
    await page.goto(`${base}/reports?${query}`);
    await shot(page, `reports-as-${k.role}`);

    // The request form: a page of its own for those who may ask, 403 for
    // the others, and so is a request sent with a valid session and token.
    const requestsPage = await page.goto(base + '/requests');
    assert.equal(requestsPage.status(), k.requests ? 200 : 403, `${k.name}'s /requests`);
    if (!k.requests) {
      await shot(page, `requests-refused-${k.role}`);
      const sent = await fetch(base + '/requests', {
        method: 'POST', redirect: 'manual',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie },
        body: `action=bar&number=${sales}&category=9&csrf=${csrf}`,
      });
      assert.equal(sent.status, 403, `${k.name}'s request form`);
      assert.match(await sent.text(), new RegExp(`the role ${k.role} may not use POST /requests`));
    }
    const audit = await fetch(base + '/api/audit', { headers: { Cookie: cookie } });
    assert.equal(audit.status, k.role === 'admin' ? 200 : 403, `${k.name}'s audit`);
    await context.close();
  }

  step('the audit page holds the logins and the account changes');
  const { context, page } = await logInAs(browser, base, user);
  await page.goto(base + '/audit');
  const trail = await page.$$eval('#accounts tbody tr', cellTexts);
  const events = trail.map((r) => `${r[1]} ${r[2]}`);
  for (const e of ['olga account added', 'cleo account added', 'mia account added', 'olga login',
    'cleo login', 'mia login', `${user} login failed`]) {
    assert.ok(events.includes(e), `${e} in the trail: ${events.join('; ')}`);
  }
  await shot(page, 'audit');
  await context.close();
}

// The pages every signed-in role may reach besides the menu's, and a
// statement (Sales, this month), in both languages.
async function checkLanguages(browser, base, { expected, query }) {
  step('languages: the login page follows the browser, an account without a choice too');
  const added = childProcess.spawnSync(pbxhost, ['user', 'add', 'ivana', '--config', files.config],
    { input: `${password}\n`, encoding: 'utf8' });
  assert.equal(added.status, 0, added.stderr);
  const dates = expected.map((c) => c.start_date).sort();
  const pages = [
    ['home', '/'], ['calls', `/calls?${query}`], ['reports', `/reports?${query}`],
    ['statements', `/statements?department=Sales&month=${dates[dates.length - 1].slice(0, 7)}`],
    ['directory', '/directory'], ['requests', '/requests'], ['audit', '/audit'], ['alerts', '/alerts'],
    ['status', '/status'], ['account', '/account'],
  ];
  // Croatian from the browser's Accept-Language.
  const hr = await browser.createBrowserContext();
  const page = await hr.newPage();
  await page.setExtraHTTPHeaders({ 'Accept-Language': 'hr-HR,hr;q=0.9,en;q=0.5' });
  await page.setViewport({ width: 1200, height: 800 });
  await page.goto(base + '/login');
  assert.equal(await page.$eval('html', (e) => e.lang), 'hr');
  assert.equal(await page.$eval('form button', (e) => e.textContent), 'Prijava');
  assert.equal(await page.$eval('label', (e) => e.textContent), 'Korisnik');
  await shot(page, 'login-hr');
  await page.type('input[name=user]', 'ivana');
  await page.type('input[name=password]', 'wrong password');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.match(await page.content(), /pogrešno korisničko ime ili lozinka/);
  await page.type('input[name=user]', 'ivana');
  await page.type('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  for (const [name, address] of pages) {
    step(`languages: ${name} in Croatian`);
    assert.equal((await page.goto(base + address)).status(), 200, address);
    assert.equal(await page.$eval('html', (e) => e.lang), 'hr', address);
    await shot(page, `${name}-hr`);
  }
  step('languages: Croatian texts, dates and money');
  await page.goto(`${base}/calls?${query}`);
  assert.deepEqual(await page.$$eval('header nav a', (as) => as.map((a) => a.textContent)),
    ['Početna', 'Pozivi', 'Izvješća', 'Obračuni', 'Imenik', 'Zahtjevi', 'Revizija', 'Upozorenja', 'Stanje']);
  assert.equal(await page.$eval('h1', (e) => e.textContent), 'Pozivi');
  assert.equal(await page.$eval('#filters label', (e) => e.textContent), 'Traži');
  assert.equal(await page.$eval('#filters input[name=q]', (e) => e.placeholder), 'broj, lokal ili ime');
  const heads = await page.$$eval('#calls thead th', (es) => es.map((e) => e.textContent.replace(/ [▲▼]$/, '')));
  assert.deepEqual(heads.slice(0, 3), ['Datum', 'Vrijeme', 'Trajanje']);
  assert.equal(heads[9], 'Trošak EUR');
  const rows = await page.$$eval('#calls tbody tr', cellTexts);
  const croatianDate = (iso) => {
    const [y, m, d] = iso.split('-').map(Number);
    return `${d}.\u00a0${m}.\u00a0${y}.`;  // no-break spaces: a date is never cut
  };
  const cents = (n) => Math.round(Number(n) * 5);
  const croatianMoney = (c) => `${Math.floor(c / 100)},${String(c % 100).padStart(2, '0')}`;
  assert.equal(rows.length, expected.length);
  for (const cells of rows) {
    assert.match(cells[0], /^\d{1,2}\.\u00a0\d{1,2}\.\u00a0\d{4}\.$/, 'd. m. yyyy.');
    assert.ok(expected.some((c) => croatianDate(c.start_date) === cells[0] && c.start_time === cells[1]), cells[0]);
    assert.equal(cells[9], croatianMoney(cents(cells[7])), 'pulses x 0,05 with a decimal comma');
  }
  // The JSON twin does not change with the language.
  const twin = await (await page.goto(`${base}/api/calls?${query}`)).json();
  assert.ok(twin.calls.every((c) => /^\d{4}-\d{2}-\d{2}$/.test(c.start_date)));
  await page.goto(`${base}/reports?${query}`);
  assert.equal(await page.$eval('#week-hours title', (e) => e.textContent), 'Pozivi po danu u tjednu i satu');
  assert.deepEqual(await page.$$eval('#report-week-hours tbody tr td:first-child', (es) => es.map((e) => e.textContent)),
    ['pon', 'uto', 'sri', 'čet', 'pet', 'sub', 'ned']);
  await page.goto(base + '/');
  assert.equal(await page.$eval('#h-totals', (e) => e.textContent), 'Pozivi i trošak');
  // Croatian dates do not break; the day's and the month's figures stay in view on a phone all the same.
  const hrViewport = page.viewport();
  await page.setViewport({ width: 390, height: 844 });
  const hrSpill = await page.$eval('#totals', (t) => t.scrollWidth - t.closest('.scroll').clientWidth);
  assert.ok(hrSpill <= 0, `the Croatian home page's totals stick out ${hrSpill} px on a phone`);
  await page.setViewport(hrViewport);
  await page.goto(base + '/status');
  assert.equal(await page.$eval('#collector', (e) => e.textContent), 'aktivan');
  await page.goto(base + '/requests');
  assert.deepEqual(await page.$eval('#requests tbody tr', (tr) => [...tr.querySelectorAll('td')].slice(1, 7)
    .map((td) => td.textContent)), ['dopusti', '201', '', '5', 'završen', 'izvršen']);
  await hr.close();

  step('languages: an English browser, and the account\'s own choice on its page');
  const en = await browser.createBrowserContext();
  const english = await en.newPage();
  await english.setExtraHTTPHeaders({ 'Accept-Language': 'en-US,en;q=0.9' });
  await english.setViewport({ width: 1200, height: 800 });
  await english.goto(base + '/login');
  await english.type('input[name=user]', 'ivana');
  await english.type('input[name=password]', password);
  await Promise.all([english.waitForNavigation(), english.click('button[type=submit]')]);
  for (const [name, address] of [pages[3], pages[9]]) {  // the English pages not shot before
    await english.goto(base + address);
    assert.equal(await english.$eval('html', (e) => e.lang), 'en');
    await shot(english, name);
  }
  await english.goto(`${base}/calls?${query}`);
  assert.equal(await english.$eval('h1', (e) => e.textContent), 'Calls');
  const englishRows = await english.$$eval('#calls tbody tr', cellTexts);
  englishRows.forEach((cells) => {
    assert.match(cells[0], /^\d{4}-\d{2}-\d{2}$/);
    assert.equal(cells[9], (cents(cells[7]) / 100).toFixed(2));
  });
  await Promise.all([english.waitForNavigation(), english.click('header .who a')]);
  assert.equal(new URL(english.url()).pathname, '/account');
  await english.select('#language select[name=language]', 'hr');
  await Promise.all([english.waitForNavigation(), english.click('#language button')]);
  assert.equal(await english.$eval('html', (e) => e.lang), 'hr');
  assert.equal(await notice(english), 'Jezik je spremljen.');
  await shot(english, 'account-saved-hr');
  await english.goto(`${base}/calls?${query}`);
  assert.equal(await english.$eval('h1', (e) => e.textContent), 'Pozivi', 'the account\'s choice over the browser\'s');
  const listed = childProcess.spawnSync(pbxhost, ['user', 'list', '--format', 'json', '--config', files.config],
    { encoding: 'utf8' });
  assert.equal(JSON.parse(listed.stdout).find((a) => a.name === 'ivana').language, 'hr');
  await english.goto(base + '/account');
  await english.select('#language select[name=language]', 'browser');
  await Promise.all([english.waitForNavigation(), english.click('#language button')]);
  assert.equal(await english.$eval('html', (e) => e.lang), 'en');
  assert.equal(await notice(english), 'The language is saved.');
  await en.close();
}

async function checkRefusals(browser, page, base, cookie) {
  step('writes without the CSRF token or without a login are refused');
  // Sent from outside the page (its policy allows no script to send
  // anything): the browser's own session cookie, without the token.
  const session = `pbx_session=${cookie.value}`;
  const post = (address, headers, body) =>
    fetch(base + address, { method: 'POST', redirect: 'manual', headers, body });
  const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
  const bar = 'action=bar&number=202&category=9';
  assert.equal((await post('/requests', { ...form, Cookie: session }, bar)).status, 403);
  assert.equal((await post('/requests', { ...form, Cookie: session }, `${bar}&csrf=${'0'.repeat(64)}`)).status, 403);
  assert.equal((await post('/api/requests', {
    'Content-Type': 'application/json', Cookie: session, 'X-CSRF-Token': 'guess' },
    JSON.stringify({ action: 'bar', directory_number: '202', category: '9' }))).status, 403);
  assert.equal((await post('/requests', form, `${bar}&csrf=x`)).status, 401);
  const stranger = await browser.createBrowserContext();
  const anonymous = await stranger.newPage();
  assert.equal((await anonymous.goto(base + '/api/requests')).status(), 401);
  assert.equal((await anonymous.goto(base + '/requests')).status(), 401);
  await stranger.close();
  const requests = await (await page.goto(base + '/api/requests')).json();
  assert.equal(requests.length, 1, 'nothing but the one permit was queued');
  assert.equal(requests[0].outcome, 'executed');
}

async function checkLogOut(page, base) {
  step('log out');
  await page.goto(base + '/calls');
  await Promise.all([page.waitForNavigation(), page.click('header form button')]);
  assert.equal((await page.goto(base + '/calls')).status(), 401);
}

async function main() {
  for (const file of [pbxhost, pbxsim]) assert.ok(fs.existsSync(file), `${file} is built`);
  const base = await startAll();
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 800 });
    await checkNoAccount(page, base);
    const cookie = await addUserAndLogIn(page, base);
    const calls = await checkCalls(page, base);
    await checkCsv(page, base, calls);
    await checkReports(page, base, calls);
    await checkDirectory(page, base, calls);
    await checkQueue(page, base);
    await checkStatus(page, base);
    await checkRoles(browser, base, calls);
    await checkLanguages(browser, base, calls);
    await checkRefusals(browser, page, base, cookie);
    await checkLogOut(page, base);
  } finally {
    await browser.close();
  }
}

main()
  .then(() => {
    step(`passed; screenshots in ${artefacts}`);
    process.exitCode = 0;
  })
  .catch((error) => {
    console.error(error);
    for (const child of children) console.error(`--- ${child.name}\n${output(child.name)}`);
    process.exitCode = 1;
  })
  .finally(async () => {
    // Every child ended (each removes its own files as it goes) before the
    // folder goes.
    await Promise.all(children.map((child) => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 5000).unref();
    })));
    if (process.exitCode === 0) {
      fs.rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    } else {
      console.error(`files kept in ${work}`);
    }
  });
