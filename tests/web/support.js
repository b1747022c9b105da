// What the page tests share: the page's folder served with cross-origin isolation, headless
// Chromium over its DevTools protocol, and the updater window's controls by their ids as
// resources/resource_ids.h declares them.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

const sourceDir = process.env.VKT3_SOURCE_DIR || path.resolve(__dirname, '../..');
const pageDir = process.env.VKT3_PAGE_DIR || path.join(sourceDir, 'build/web/page');
const chromium = process.env.VKT3_CHROMIUM || '/usr/bin/chromium';
// How long the browser may take to start, to answer one call and to load a page, in ms:
// puppeteer's own (30 s, 180 s, 30 s) unless given, as in the virtual machine, whose
// processors are emulated.
const browserTimeout = Number(process.env.VKT3_BROWSER_TIMEOUT_MS) || undefined;

// Every "inline constexpr int kName = N;" of the resource ids, by name.
function resourceIds() {
  const text = fs.readFileSync(path.join(sourceDir, 'resources/resource_ids.h'), 'utf8');
  const ids = {};
  for (const match of text.matchAll(/inline constexpr int (k\w+) = (0x[0-9A-Fa-f]+|\d+);/g)) {
    ids[match[1]] = Number(match[2]);
  }
  return ids;
}
const ids = resourceIds();

function serve() {
  return new Promise((resolve, reject) => {
    const server = spawn(path.join(sourceDir, 'scripts/serve'), ['--port', '0', '--quiet', pageDir],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`scripts/serve ended with ${code}`)));
    server.stdout.once('data', (data) => resolve({ server, url: String(data).trim() }));
  });
}

// Serves the page, starts the browser and runs `body` with them; both end afterwards.
async function withBrowser(body) {
  const { server, url } = await serve();
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    timeout: browserTimeout,
    protocolTimeout: browserTimeout,
    // The test machines run as root, where Chromium's sandbox is not available.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    return await body(browser, url);
  } finally {
    await browser.close();
    server.kill();
  }
}

// Opens the page with `query`; `prepare` runs in the page before any of its scripts.
async function openPage(browser, url, query, prepare) {
  const page = await browser.newPage();
  if (browserTimeout) page.setDefaultTimeout(browserTimeout);
  page.on('pageerror', (error) => console.error('page error:', error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warn') {
      console.error('page console:', message.text());
    }
  });
  if (prepare) await page.evaluateOnNewDocument(prepare);
  await page.goto(url + query);
  return page;
}

const updater = `section.window[data-layout="${ids.kUpdaterLayoutId}"]`;
function control(id, layout = updater) { return `${layout} [data-control="${id}"]`; }

async function waitForUpdaterWindow(page, timeout = 20000) {
  await page.waitForSelector(`${updater}:not([hidden])`, { timeout });
}

// Waits for the innermost message box and closes it with `answer` (OK by default); returns
// its caption and text.
async function answerBox(page, { answer = 'OK', timeout = 20000 } = {}) {
  await page.waitForSelector('.box', { timeout });
  const box = await page.$eval('.box', (element) => ({
    caption: element.querySelector('.title').textContent,
    text: element.querySelector('pre').textContent,
    id: element.dataset.box,
    // Where each line's text after its last tab starts, in pixels.
    columns: (() => {
      const node = element.querySelector('pre').firstChild;
      const lefts = [];
      let start = 0;
      for (const line of node ? node.textContent.split('\n') : []) {
        const tab = line.lastIndexOf('\t');
        if (tab >= 0 && tab + 1 < line.length) {
          const range = document.createRange();
          range.setStart(node, start + tab + 1);
          range.setEnd(node, start + tab + 2);
          lefts.push(range.getBoundingClientRect().left);
        }
        start += line.length + 1;
      }
      return lefts;
    })(),
  }));
  const buttons = await page.$$('.box .buttons button');
  for (const button of buttons) {
    if ((await button.evaluate((element) => element.textContent)) === answer) {
      await button.click();
      await page.waitForFunction((id) => !document.querySelector(`.box[data-box="${id}"]`), {},
                                 box.id);
      return box;
    }
  }
  throw new Error(`no ${answer} button on the box "${box.text}"`);
}

async function controlState(page, id) {
  return page.$eval(control(id), (element) => ({
    text: element.value !== undefined && element.tagName !== 'BUTTON' ? element.value
                                                                        : element.textContent,
    enabled: !element.disabled && !element.classList.contains('disabled'),
    visible: element.style.display !== 'none',
    items: element.tagName === 'SELECT' ? Array.from(element.options, (o) => o.text) : [],
    position: Number(element.getAttribute('aria-valuenow')),
    high: Number(element.getAttribute('aria-valuemax')),
  }));
}

// Clicks a button of the updater window as the user does.
async function click(page, id) {
  await page.click(control(id));
}

async function emulatedFlash(page) {
  return page.evaluate(() => globalThis.vkt3Page.emulatedFlash());
}

// Runs the named cases of `cases` given on the command line (all without any); exit code 0
// when every one passed.
async function runCases(cases) {
  const names = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(cases);
  let failed = 0;
  for (const name of names) {
    if (!cases[name]) {
      console.error(`unknown case ${name}`);
      failed++;
      continue;
    }
    const started = Date.now();
    try {
      await withBrowser((browser, url) => cases[name](browser, url));
      console.log(`PASS ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      failed++;
      console.error(`FAIL ${name}: ${error && error.stack || error}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

module.exports = {
  ids, openPage, waitForUpdaterWindow, answerBox, controlState, click, control, updater,
  emulatedFlash, runCases, check, withBrowser,
};
