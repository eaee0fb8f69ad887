// Drives the demo site in a real headless browser: home page, a book link,
// search, the theme cookie set by a 303 and kept across a reload, the 404
// pages, the suggest-a-book form and the message it leaves for the next page,
// the stylesheet and script, the layout at phone width, the admin signing in
// through the login form, removing the suggestion and signing out (each with
// its message), a page of another origin (a server of this test on another
// loopback port) that plants a CSRF cookie of its own and posts the demo's
// form, and a screenshot of the home page. The demo keeps its shelf in a
// database file of a temporary folder, or in the database DEMO_DATABASE names.
//
// Settings (environment):
//   DEMO_BIN        the demo executable (default: build/examples/demo/demo)
//   DEMO_ROOT       the demo's folder with templates/ and static/ (default: examples/demo)
//   DEMO_DATABASE   a PostgreSQL URI for the demo's shelf (default: an SQLite file of its own)
//   SCREENSHOT      where the home page screenshot goes (default: docs/demo-home.png,
//                   the README's picture; ctest writes it into the build tree)
//   PHONE_SCREENSHOT where to save the home page at phone width (default: none)
//   CHROMIUM        the browser executable (default: chromium found on PATH)
//   TEST_TIMEOUT_MS the bound for the whole run (default 120000)
// Exit status: 0 passed, 1 failed, 77 skipped (no browser, or npm ci not run).
// Under CI=true a missing browser or package is a failure, not a skip.
import { spawn } from 'node:child_process';
import {
  accessSync, constants, mkdtempSync, rmSync, mkdirSync, readFileSync, readdirSync, readlinkSync,
} from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const EXIT_FAILED = 1;
const EXIT_SKIPPED = 77;
const START_ATTEMPTS = 5;
const START_TIMEOUT_MS = 15000;
const ACTION_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 5000;
const TEST_TIMEOUT_MS = Number(process.env.TEST_TIMEOUT_MS || 120000);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '..', '..');

// Colours of body's background in the two themes (static/style.css).
const LIGHT_BACKGROUND = 'rgb(250, 247, 240)';
const DARK_BACKGROUND = 'rgb(28, 27, 34)';
const TRICKY_TITLE = 'Tags <b> & Entities: Markup for the Wary';
// A suggestion with markup, an ampersand and characters beyond ASCII (two,
// three and four bytes in UTF-8).
const SUGGESTED_TITLE = 'Notes <b>bold</b> & \u00e9t\u00e9 \u2014 caf\u00e9 \u2615 \u{1d11e}';
const SUGGESTED_AUTHOR = 'Zo\u00eb \u00c5ngstr\u00f6m';
// A phone held upright, and the smallest comfortable touch target.
const PHONE_VIEWPORT = { width: 390, height: 844 };
const MIN_TAP_PX = 44;
const SECONDS_IN_300_DAYS = 300 * 24 * 60 * 60;
// The messages the forms leave for the next page (examples/demo/site.cpp, admin.cpp).
const SUGGESTION_SAVED = 'Thank you: your suggestion is on the shelf.';
const SIGNED_IN = 'Signed in: the suggestions can be removed here.';
const SUGGESTION_REMOVED = 'The suggestion was removed from the shelf.';
const SIGNED_OUT = 'Signed out.';

const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let demo = null;
let attacker = null;
let dataDir = null;
let userDataDir = null;
let context = null;
let checks = 0;

function skipOrFail(reason) {
  if (process.env.CI) {
    console.error(`FAILED: ${reason} (CI must run the browser test)`);
    process.exit(EXIT_FAILED);
  }
  console.log(`SKIPPED: ${reason}`);
  process.exit(EXIT_SKIPPED);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir || '.', name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function check(condition, what, detail = '') {
  checks += 1;
  if (!condition) throw new Error(`check failed: ${what}${detail ? ` (${detail})` : ''}`);
  console.log(`ok ${checks} - ${what}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Inodes of the sockets listening on a port (any address, IPv4 or IPv6), from
// the kernel's tables: state 0A is LISTEN, the port is the hex after the local
// address, the inode the tenth column.
function listeningInodes(port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'latin1');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue;
      const local = fields[1];
      if (parseInt(local.slice(local.lastIndexOf(':') + 1), 16) === port) inodes.add(fields[9]);
    }
  }
  return inodes;
}

// Inodes of the sockets among a process's descriptors ("socket:[123456]").
function socketInodes(pid) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes;
  }
  for (const fd of fds) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (match) inodes.add(match[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

// The library's listener sets SO_REUSEPORT, so a demo started on a port that
// another process of this user listens on starts silently and the two share
// the connections: every listening socket on the port must be the demo's.
function listenedOnlyBy(port, pid) {
  const listeners = listeningInodes(port);
  const theirs = socketInodes(pid);
  return listeners.size > 0 && [...listeners].every((inode) => theirs.has(inode));
}

// The demo makes a password when none is given and prints it in this line.
const PASSWORD_LINE = /^demo: admin password for this run: (\S+) /m;

// Starts the demo on a free loopback port with a database of its own; a
// start that loses the port to another process, or has to share it with
// another listener, is retried on a new one.
async function startDemo(bin, root) {
  const env = { ...process.env };
  delete env.PARVEL_SECRET;
  delete env.PARVEL_HTTPS;
  delete env.PARVEL_DEMO_ADMIN_PASSWORD;
  for (let attempt = 1; attempt <= START_ATTEMPTS; attempt += 1) {
    const port = await freePort();
    const database = process.env.DEMO_DATABASE || path.join(dataDir, `shelf-${attempt}.db`);
    const args = ['127.0.0.1', String(port), '--database', database];
    const child = spawn(bin, args, { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const log = { out: '', err: '' };
    child.stdout.on('data', (chunk) => { log.out += chunk; });
    child.stderr.on('data', (chunk) => { log.err += chunk; });
    const started = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), START_TIMEOUT_MS);
      const poll = setInterval(() => {
        if (log.out.includes(`Parvel server listening on 127.0.0.1:${port}`)) {
          clearTimeout(timer);
          clearInterval(poll);
          resolve(true);
        }
      }, 20);
      child.once('exit', () => {
        clearTimeout(timer);
        clearInterval(poll);
        resolve(false);
      });
    });
    if (started && listenedOnlyBy(port, child.pid)) return { child, port, log };
    stopProcess(child);
    if (started) console.log(`port ${port} is shared with another listener (attempt ${attempt})`);
    else console.log(`demo did not start on port ${port} (attempt ${attempt}): ${log.err.trim()}`);
  }
  throw new Error('the demo could not be started');
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const force = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.once('exit', () => {
      clearTimeout(force);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

async function cleanUp() {
  if (context) await context.close().catch(() => {});
  context = null;
  if (attacker) await new Promise((resolve) => attacker.close(resolve));
  attacker = null;
  if (demo) await stopProcess(demo.child);
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  userDataDir = null;
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  dataDir = null;
}

async function backgroundOf(page) {
  return page.evaluate(() => getComputedStyle(document.body).backgroundColor);
}

async function visitHome(page, base, screenshot) {
  await page.goto(`${base}/`);
  check((await page.title()) === 'Home · Bookshelf', 'home page title');
  const titles = await page.locator('.shelf .book a').allTextContents();
  check(titles.length === 6, 'six books on the shelf', titles.join(' | '));
  check(titles.includes(TRICKY_TITLE), 'the title with "<" and "&" reads as plain text');
  check((await page.locator('.shelf b').count()) === 0, 'the escaped title adds no element');
  check((await backgroundOf(page)) === LIGHT_BACKGROUND, 'the stylesheet paints the light theme');
  const display = await page.locator('.shelf .book').first().evaluate((el) => getComputedStyle(el).display);
  check(display === 'grid', 'book rows are laid out by the stylesheet', display);
  await page.waitForFunction(() => document.documentElement.dataset.script === 'ready');
  check(true, 'the script ran');
  const logoWidth = await page.locator('.brand img').evaluate((img) => img.complete && img.naturalWidth);
  check(logoWidth > 0, 'the SVG logo loaded', String(logoWidth));
  const favicon = await page.request.get(`${base}/static/favicon.ico`);
  check(favicon.status() === 200 && favicon.headers()['content-type'] === 'image/x-icon', 'the favicon is served');
  mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
  check(true, `screenshot saved to ${screenshot}`);
}

async function followBookLink(page, base) {
  await page.getByRole('link', { name: 'Frankenstein' }).click();
  await page.waitForURL(`${base}/book/3`);
  check((await page.locator('h1').textContent()) === 'Frankenstein', 'the book link opens /book/3');
  check((await page.locator('.description strong').count()) === 1, 'the trusted description keeps its markup');
  await page.goto(`${base}/book/6`);
  check((await page.locator('h1').textContent()) === TRICKY_TITLE, 'the tricky title is shown escaped on its page');
}

// Both 404 pages come in the site's layout with a real 404 status.
async function notFoundPages(page, base) {
  let response = await page.goto(`${base}/book/99`);
  check(response.status() === 404, 'an unknown book id answers 404', String(response.status()));
  check((await page.locator('.not-found h1').textContent()) === 'No such book', 'an unknown id gets its own page');
  check((await page.locator('.missing-id').textContent()) === '99', 'the page names the missing id');
  check((await page.locator('.site-header nav a').count()) > 0, 'the book 404 page has the site header');
  response = await page.goto(`${base}/no/such/page`);
  check(response.status() === 404, 'an unknown path answers 404', String(response.status()));
  check((await page.locator('.not-found h1').textContent()) === 'Page not found', 'an unknown path gets the site 404 page');
  check((await backgroundOf(page)) === LIGHT_BACKGROUND, 'the site 404 page is styled');
}

async function search(page, base) {
  await page.goto(`${base}/`);
  await page.keyboard.press('/');
  check(await page.locator('.search input').evaluate((el) => el === document.activeElement), '"/" focuses the search box');
  await page.keyboard.type('Mary Shelley');
  await page.keyboard.press('Enter');
  await page.waitForURL(`${base}/search?q=Mary+Shelley`);
  check((await page.locator('.summary').textContent()) === '1 book matches \u201cMary Shelley\u201d.', 'search by author');
  check((await page.locator('.results .book a').allTextContents()).join() === 'Frankenstein', 'the match is listed');

  await page.locator('.search input').fill('<b> &');
  await page.locator('.search button').click();
  await page.waitForURL(`${base}/search?q=%3Cb%3E+%26`);
  check((await page.locator('.results .book a').allTextContents()).join() === TRICKY_TITLE,
    'a query with "<", "&" and a blank is decoded by the library');
  check((await page.locator('.search input').inputValue()) === '<b> &', 'the query stays in the search box');
}

// The responses the page receives while action runs, redirects included.
async function responsesDuring(page, action) {
  const seen = [];
  const record = (response) => seen.push(response);
  page.on('response', record);
  try {
    await action();
  } finally {
    page.off('response', record);
  }
  return seen;
}

async function switchTheme(page, base) {
  await page.goto(`${base}/`);
  const responses = await responsesDuring(page, async () => {
    await page.locator('.theme-switch').click();
    await page.waitForURL(`${base}/`);
    await page.waitForFunction(() => document.body.className === 'theme-dark');
  });
  const redirect = responses.find((r) => new URL(r.url()).pathname === '/theme');
  check(redirect && redirect.status() === 303 && redirect.headers().location === '/',
    'the theme link answers 303 to /', redirect ? `${redirect.status()} ${redirect.headers().location}` : 'none');
  const setCookie = redirect ? await redirect.headerValue('set-cookie') : null;
  check(setCookie === 'theme=dark; Max-Age=31536000; Path=/; HttpOnly; SameSite=Lax',
    'the 303 carries the theme cookie', String(setCookie));
  check((await page.locator('meta[http-equiv="refresh"]').count()) === 0, 'no page refreshes itself to go home');
  check((await backgroundOf(page)) === DARK_BACKGROUND, 'the dark theme is applied after the switch');
  const cookies = await context.cookies(base);
  const theme = cookies.find((c) => c.name === 'theme');
  check(theme && theme.value === 'dark' && theme.path === '/' && theme.httpOnly && theme.sameSite === 'Lax',
    'the theme cookie (Path=/, HttpOnly, SameSite=Lax)', JSON.stringify(cookies));
  check(theme.expires > Date.now() / 1000 + SECONDS_IN_300_DAYS, 'the theme cookie lasts a year', String(theme.expires));
  check((await page.evaluate(() => document.cookie)) === '', 'the cookie is hidden from scripts');
  await page.reload();
  check((await backgroundOf(page)) === DARK_BACKGROUND, 'the dark theme persists across a reload');
  check((await page.locator('#theme-name').textContent()) === 'dark', 'the page reads the cookie back');
  await page.goto(`${base}/about`);
  check((await backgroundOf(page)) === DARK_BACKGROUND, 'every page reads the theme');
  check((await page.locator('#about-pid').textContent()) === String(demo.child.pid), 'the about page shows the pid');
  await page.locator('.theme-switch').click();
  await page.waitForURL(`${base}/`);
  await page.waitForFunction(() => document.body.className === 'theme-light');
  check((await backgroundOf(page)) === LIGHT_BACKGROUND, 'switching back gives the light theme');
}

// The form posts, the answer is a 303 to the shelf, and the shelf then lists
// the book with its markup shown as text and its characters intact.
async function suggestBook(page, base) {
  await page.goto(`${base}/`);
  await page.locator('#suggest-title').fill(SUGGESTED_TITLE);
  await page.locator('#suggest-author').fill(SUGGESTED_AUTHOR);
  const responses = await responsesDuring(page, async () => {
    await page.locator('.suggest button').click();
    await page.waitForURL(`${base}/`);
    await page.waitForFunction(() => document.querySelectorAll('.shelf .book').length === 7);
  });
  const answer = responses.find((r) => r.request().method() === 'POST');
  check(answer && new URL(answer.url()).pathname === '/suggest' && answer.status() === 303 &&
    answer.headers().location === '/', 'the form posts to /suggest and gets a 303 to the shelf',
  answer ? `${answer.url()} ${answer.status()}` : 'no POST');
  const back = responses.find((r) => new URL(r.url()).pathname === '/' && r.request().method() === 'GET');
  check(back && back.status() === 200, 'the browser fetches the shelf again with GET');
  const last = page.locator('.shelf .book').last();
  const shownTitle = await last.locator('a').textContent();
  check(shownTitle === SUGGESTED_TITLE, 'the new title is on the shelf, intact', shownTitle);
  check((await last.locator('.author').textContent()) === SUGGESTED_AUTHOR, 'the new author is intact');
  check((await page.locator('.shelf b').count()) === 0, 'the title markup is shown as text, not applied');
  check((await page.locator('.lead').textContent()) === '7 books on the shelf.', 'the shelf counts the new book');
  const saved = await page.locator('.flash').allTextContents();
  check(saved.join('|') === SUGGESTION_SAVED, 'the shelf shows the message the form left', saved.join('|'));
  await last.locator('a').click();
  await page.waitForURL(`${base}/book/7`);
  check((await page.locator('h1').textContent()) === SUGGESTED_TITLE, 'the new book has its own page');
  check((await page.locator('.flash').count()) === 0, 'the message is shown once only');
  check((await page.locator('h1 b').count()) === 0, 'its page escapes the title too');

  const json = await (await page.request.get(`${base}/api/books`)).json();
  const added = json.books[json.books.length - 1];
  check(json.books.length === 7 && added.title === SUGGESTED_TITLE && added.author === SUGGESTED_AUTHOR,
    '/api/books lists the new book intact', JSON.stringify(added));

  // The browser refuses to send an empty title (the field is required); a
  // client that sends one anyway gets a 400 page in the site's layout.
  await page.goto(`${base}/`);
  await page.locator('#suggest-title').evaluate((input) => input.removeAttribute('required'));
  await page.locator('#suggest-author').fill('Nobody');
  const refused = await responsesDuring(page, async () => {
    await page.locator('.suggest button').click();
    await page.waitForURL(`${base}/suggest`);
  });
  const badRequest = refused.find((r) => r.request().method() === 'POST');
  check(badRequest && badRequest.status() === 400, 'an empty title answers 400',
    badRequest ? String(badRequest.status()) : 'none');
  check((await page.locator('.form-error').textContent()) === 'A book needs a title.', 'the 400 page says what is missing');
  check((await page.locator('#suggest-author').inputValue()) === 'Nobody', 'the 400 page keeps the author typed');
  check((await page.locator('.site-header').count()) === 1, 'the 400 page is in the site layout');
}

// The demo's refusal of a form whose CSRF check failed (examples/demo/error_pages.cpp).
const FORM_TOKEN_REFUSED = 'The form did not carry this site\'s token, or an old one: it may have come from '
  + 'another site, or from a page older than your browser\'s cookie. Go back, reload the page and send the form again.';

// A page of another origin: cookies do not keep ports apart, so a server on
// another loopback port stands for a sibling subdomain. It fetched a
// validly signed CSRF cookie and token of its own from the demo's login
// page; /plant sets that cookie for the demo's host with a longer Path, so
// the browser sends it before the victim's, and both pages post the demo's
// suggest form with the attacker's token as soon as they load. (The visitor
// holds a session by then, from the message of its suggestion, and the
// attacker's token is bound to none: the origin check names the forgery
// first, and the library refuses it before any handler runs.)
async function startAttacker(base) {
  const login = await fetch(`${base}/login`);
  const cookie = /^parvel_csrf=([^;]+)/.exec(login.headers.get('set-cookie') || '')?.[1];
  const token = /name="csrf" value="([^"]+)"/.exec(await login.text())?.[1];
  check(Boolean(cookie && token), 'the attacker fetched a signed CSRF cookie and token of its own');
  const form = `<!doctype html><title>Win a prize</title><body onload="document.forms[0].submit()">
<form method="post" action="${base}/suggest"><input type="hidden" name="csrf" value="${token}">
<input type="hidden" name="title" value="Planted"><input type="hidden" name="author" value="Mallory"></form>`;
  const server = createHttpServer((request, response) => {
    const headers = { 'Content-Type': 'text/html; charset=UTF-8', 'Cache-Control': 'no-store' };
    if (request.url === '/plant') headers['Set-Cookie'] = `parvel_csrf=${cookie}; Path=/suggest; SameSite=Lax`;
    response.writeHead(200, headers);
    response.end(form);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  attacker = server;
  return { origin: `http://127.0.0.1:${server.address().port}`, cookie };
}

// The post that one navigation makes, with the Cookie field it sent.
async function postDuring(page, action) {
  const responses = await responsesDuring(page, action);
  const post = responses.find((r) => r.request().method() === 'POST');
  if (!post) return { status: 0, cookie: '' };
  return { status: post.status(), cookie: (await post.request().allHeaders()).cookie || '' };
}

function csrfCookiesIn(field) {
  return field.split(/;\s*/).filter((piece) => piece.startsWith('parvel_csrf=')).map((piece) => piece.slice(12));
}

async function tossingAttack(page, base) {
  await page.goto(`${base}/`);
  const own = (await context.cookies(base)).find((c) => c.name === 'parvel_csrf');
  check(Boolean(own), 'the visitor holds the demo\'s CSRF cookie');
  const evil = await startAttacker(base);
  const demoHost = new URL(base).host;
  // Refused, the post stays on /suggest; accepted, it is sent on to the shelf.
  const onDemo = (url) => url.origin === base;
  const originLine = `[SECURITY] csrf_valid: Refused a POST from origin '${evil.origin}': the request is for host '${demoHost}'.\n`;

  const protectionLine = '[SECURITY] request_passes_protection: Refused method \'POST\' for path \'/suggest\': its CSRF '
    + 'token is not valid. Sending 403 Forbidden.\n';
  const refusals = () => demo.log.err.split(protectionLine).length - 1;
  const refusedBefore = refusals();
  let seenLines = demo.log.err.split(originLine).length - 1;
  let post = await postDuring(page, async () => {
    await page.goto(`${evil.origin}/post`);
    await page.waitForURL(onDemo);
  });
  check(post.status === 403, 'a post from another origin with its own token is refused', String(post.status));
  check(csrfCookiesIn(post.cookie).join() === own.value, 'without the plant the browser sent its own cookie only', post.cookie);
  check((await page.locator('.reason').textContent()) === FORM_TOKEN_REFUSED, 'the refusal page says why');

  post = await postDuring(page, async () => {
    await page.goto(`${evil.origin}/plant`);
    await page.waitForURL(onDemo);
  });
  check(csrfCookiesIn(post.cookie).join() === `${evil.cookie},${own.value}`,
    'the planted cookie went out first, before the visitor\'s', post.cookie);
  check(post.status === 403, 'the planted cookie with its token is refused', String(post.status));
  check(demo.log.err.split(originLine).length - 1 === seenLines + 2, 'each post is logged with its origin', demo.log.err);
  seenLines += 2;
  check(refusals() === refusedBefore + 2, 'the library refused both posts before the form\'s handler', demo.log.err);

  // While the planted cookie stays, the site's own form goes out with two
  // CSRF cookies, and the one-cookie rule refuses it too.
  await page.goto(`${base}/`);
  await page.locator('#suggest-title').fill('Planted');
  await page.locator('#suggest-author').fill('Mallory');
  post = await postDuring(page, async () => {
    await page.locator('.suggest button').click();
    await page.waitForURL(`${base}/suggest`);
  });
  check(post.status === 403, 'a same-origin form with a planted second cookie is refused', String(post.status));
  check(demo.log.err.includes("[SECURITY] csrf_valid: Refused a POST that carries 2 'parvel_csrf' cookies: the site "
    + 'sets one, the others may be planted.\n'), 'the second cookie is logged', demo.log.err);

  // Without it, a same-origin form passes the check: the login form gets as
  // far as the password.
  await context.clearCookies({ name: 'parvel_csrf', path: '/suggest' });
  await page.goto(`${base}/login`);
  await page.locator('#login-password').fill('not the password');
  post = await postDuring(page, async () => {
    await page.locator('.login button').click();
    await page.waitForLoadState();
  });
  check(post.status === 403 && (await page.locator('.form-error').textContent()) === 'Wrong password.',
    'a same-origin form is accepted by the CSRF check', String(post.status));
  await page.goto(`${base}/`);
  check((await page.locator('.shelf .book').count()) === 7, 'no planted book reached the shelf');
}

// At 390 px every shelf row stacks its title above the author and year, no
// title is squeezed into a column word by word, nothing scrolls sideways, and
// the navigation and search controls are at least 44 px in both directions.
async function phoneWidth(page, base) {
  await page.setViewportSize(PHONE_VIEWPORT);
  await page.goto(`${base}/`);
  const rows = await page.locator('.shelf .book').evaluateAll((items) => items.map((row) => {
    const title = row.querySelector('a');
    const range = document.createRange();
    range.selectNodeContents(title);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    const style = getComputedStyle(row);
    const inner = row.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return {
      text: title.textContent,
      lines,
      titleWidth: title.getBoundingClientRect().width,
      inner,
      titleBottom: title.getBoundingClientRect().bottom,
      authorTop: row.querySelector('.author').getBoundingClientRect().top,
      yearTop: row.querySelector('.year').getBoundingClientRect().top,
    };
  }));
  check(rows.length === 7, 'the phone shelf lists every book');
  const unstacked = rows.filter((r) => r.authorTop < r.titleBottom || r.yearTop < r.titleBottom);
  check(unstacked.length === 0, 'at 390 px the author and year sit below the title', JSON.stringify(unstacked));
  const narrow = rows.filter((r) => r.titleWidth < r.inner - 1 || r.lines > 2);
  check(narrow.length === 0, 'at 390 px every title has the full row (two lines at most)', JSON.stringify(narrow));
  const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  check(scrollWidth <= PHONE_VIEWPORT.width, 'nothing scrolls sideways at 390 px', String(scrollWidth));
  const targets = await page.locator('.site-header nav a, .search input, .search button').evaluateAll((items) =>
    items.map((el) => {
      const box = el.getBoundingClientRect();
      return { what: el.textContent || el.getAttribute('name'), width: box.width, height: box.height };
    }));
  check(targets.length === 6, 'the header holds four links, the search box and its button', JSON.stringify(targets));
  const small = targets.filter((t) => t.width < MIN_TAP_PX || t.height < MIN_TAP_PX);
  check(small.length === 0, `every header tap target is at least ${MIN_TAP_PX} px`, JSON.stringify(small));
  if (process.env.PHONE_SCREENSHOT) {
    await page.screenshot({ path: path.resolve(process.env.PHONE_SCREENSHOT), fullPage: true });
    check(true, `phone screenshot saved to ${process.env.PHONE_SCREENSHOT}`);
  }
}

// The admin page is behind the login form: a wrong password gets the form
// again with a 403, the right one a signed session cookie; the admin then
// removes the suggestion with its button and signs out.
async function signInAndRemove(page, base) {
  const password = PASSWORD_LINE.exec(demo.log.out)?.[1];
  check(Boolean(password), 'the demo printed the admin password', demo.log.out);
  await page.goto(`${base}/admin`);
  check(new URL(page.url()).pathname === '/login', 'the admin page sends a stranger to the login form', page.url());

  await page.locator('#login-password').fill(`${password}x`);
  const wrong = await responsesDuring(page, async () => {
    await page.locator('.login button').click();
    await page.waitForLoadState();
  });
  const refused = wrong.find((r) => r.request().method() === 'POST');
  check(refused && refused.status() === 403, 'a wrong password answers 403', refused ? String(refused.status()) : 'none');
  check((await page.locator('.form-error').textContent()) === 'Wrong password.', 'the login page says the password was wrong');

  await page.locator('#login-password').fill(password);
  const right = await responsesDuring(page, async () => {
    await page.locator('.login button').click();
    await page.waitForURL(`${base}/admin`);
  });
  const login = right.find((r) => r.request().method() === 'POST');
  check(login && login.status() === 303 && login.headers().location === '/admin', 'the right password answers 303 to /admin',
    login ? `${login.status()} ${login.headers().location}` : 'none');
  const session = (await context.cookies(base)).find((c) => c.name === 'parvel_session');
  check(session && session.httpOnly && session.sameSite === 'Lax' && session.path === '/',
    'the session cookie (Path=/, HttpOnly, SameSite=Lax)', JSON.stringify(session));
  check((await page.locator('#admin-link').textContent()) === 'Admin', 'the footer links the admin page');
  check((await page.locator('.flash').allTextContents()).join('|') === SIGNED_IN, 'the admin page says the admin is signed in');

  const rows = page.locator('.suggestions .book');
  check((await rows.count()) === 1, 'the admin page lists the one suggestion');
  check((await rows.first().locator('a').textContent()) === SUGGESTED_TITLE, 'the suggestion is listed intact');
  const removal = await responsesDuring(page, async () => {
    await rows.first().locator('.remove button').click();
    await page.waitForFunction(() => document.querySelector('.empty') !== null);
  });
  const removed = removal.find((r) => r.request().method() === 'POST');
  check(removed && new URL(removed.url()).pathname === '/suggestions/7/delete' && removed.status() === 303,
    'the remove button posts to /suggestions/7/delete and gets a 303', removed ? `${removed.url()} ${removed.status()}` : 'none');
  check((await page.locator('.empty').textContent()) === 'No suggestions yet.', 'the admin page has no suggestion left');
  check((await page.locator('.flash').allTextContents()).join('|') === SUGGESTION_REMOVED, 'the admin page says the suggestion was removed');
  await page.goto(`${base}/`);
  check((await page.locator('.shelf .book').count()) === 6, 'the shelf is back to its six books');
  const gone = await page.goto(`${base}/book/7`);
  check(gone.status() === 404, 'the removed book answers 404', String(gone.status()));

  await page.goto(`${base}/admin`);
  // A copy of the session, sent by a client of its own (no cookie jar).
  const copied = (await context.cookies(base)).find((c) => c.name === 'parvel_session');
  const withCopy = () => fetch(`${base}/admin`, { headers: { Cookie: `parvel_session=${copied.value}` }, redirect: 'manual' });
  check((await withCopy()).status === 200, 'a copy of the session opens the admin page while the admin is signed in');
  await page.locator('.logout button').click();
  await page.waitForURL(`${base}/`);
  check((await page.locator('#admin-link').textContent()) === 'Sign in', 'signed out, the footer offers to sign in');
  check((await page.locator('.flash').allTextContents()).join('|') === SIGNED_OUT, 'the shelf says the admin signed out');
  const stale = await withCopy();
  check(stale.status === 303 && stale.headers.get('location') === '/login',
    'a copy of the session kept from before the logout opens nothing', `${stale.status} ${stale.headers.get('location')}`);
  await page.goto(`${base}/admin`);
  check(new URL(page.url()).pathname === '/login', 'signed out, the admin page is closed again', page.url());
}

async function main() {
  const executablePath = process.env.CHROMIUM || findOnPath(['chromium', 'chromium-browser']);
  if (!executablePath) skipOrFail('chromium is not installed (apt-get install chromium, or set CHROMIUM)');
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    skipOrFail('playwright-core is not installed (run npm ci in tests/browser)');
  }
  const bin = path.resolve(process.env.DEMO_BIN || path.join(REPO, 'build', 'examples', 'demo', 'demo'));
  const root = path.resolve(process.env.DEMO_ROOT || path.join(REPO, 'examples', 'demo'));
  try {
    accessSync(bin, constants.X_OK);
  } catch {
    throw new Error(`the demo executable ${bin} is missing: build it first (make build)`);
  }
  const screenshot = path.resolve(process.env.SCREENSHOT || path.join(REPO, 'docs', 'demo-home.png'));

  dataDir = mkdtempSync(path.join(tmpdir(), 'parvel-browser-data-'));
  demo = await startDemo(bin, root);
  const base = `http://127.0.0.1:${demo.port}`;
  userDataDir = mkdtempSync(path.join(tmpdir(), 'parvel-browser-'));
  // Playwright adds --no-sandbox itself unless the sandbox is asked for;
  // chromium's sandbox cannot run as root, so it is asked for otherwise.
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1000, height: 720 },
    timeout: START_TIMEOUT_MS,
  });
  context.setDefaultTimeout(ACTION_TIMEOUT_MS);
  const page = context.pages()[0] || (await context.newPage());

  await visitHome(page, base, screenshot);
  await followBookLink(page, base);
  await search(page, base);
  await switchTheme(page, base);
  await notFoundPages(page, base);
  await suggestBook(page, base);
  await tossingAttack(page, base);
  await phoneWidth(page, base);
  await signInAndRemove(page, base);
  console.log(`browser test passed: ${checks} checks with ${path.basename(executablePath)}`);
}

const deadline = setTimeout(async () => {
  console.error(`FAILED: the browser test did not finish within ${TEST_TIMEOUT_MS} ms`);
  if (demo) demo.child.kill('SIGKILL');
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  process.exit(EXIT_FAILED);
}, TEST_TIMEOUT_MS);

let status = 0;
try {
  await main();
} catch (error) {
  status = EXIT_FAILED;
  console.error(`FAILED: ${error.message}`);
  if (demo) console.error(`demo stderr:\n${demo.log.err}`);
} finally {
  await cleanUp();
  clearTimeout(deadline);
}
process.exit(status);
