// The web page in headless Chromium, driven by clicks as a user drives it: an update and a
// version check against the emulated device in the page and through the Web MIDI transport,
// a browser without Web MIDI or a refusal of MIDI access, the page closed mid-run, and the
// runs' record as the page reads it.
//
//   node page_test.js [CASE...]      (every case without arguments)
'use strict';

const {
  ids, openPage, waitForUpdaterWindow, answerBox, controlState, click, emulatedFlash, runCases,
  check, updater,
} = require('./support');

const kMainComponent = 3;  // index of the main firmware in the flash report

// A MIDI access object of the test's own, put in place of the browser's before the page's
// scripts run. Its ports carry whole messages to and from the emulated device at the end of
// the page's cable; they are named as the browser names the ports of a two-port USB device
// on Linux ("client:port").
function scriptedMidiAccess() {
  const makePort = (type, index) => ({
    id: `${type}-${index}`,
    name: `KAVO VKT-3:KAVO VKT-3 MIDI ${index}`,
    manufacturer: 'KAVO',
    type,
    state: 'connected',
    connection: 'closed',
    onmidimessage: null,
    open() { this.connection = 'open'; return Promise.resolve(this); },
    send(data) {
      // Only the device's second port carries its messages, as on the device.
      if (index === 2) globalThis.vkt3Page.cable.send(Uint8Array.from(data));
    },
  });
  const inputs = new Map([[`input-1`, makePort('input', 1)], [`input-2`, makePort('input', 2)]]);
  const outputs = new Map([[`output-1`, makePort('output', 1)], [`output-2`, makePort('output', 2)]]);
  const access = { inputs, outputs, sysexEnabled: true, onstatechange: null };
  // The user plugging the device in or out: every port changes state, with an event each.
  const plug = (state) => {
    for (const port of [...inputs.values(), ...outputs.values()]) {
      port.state = state;
      if (access.onstatechange) access.onstatechange({ port });
    }
  };
  globalThis.scriptedMidi = {
    access, received: 0, sysexAsked: null,
    plugIn: () => plug('connected'), unplug: () => plug('disconnected'),
  };
  if (new URLSearchParams(location.search).get('unplugged') === '1') plug('disconnected');
  navigator.requestMIDIAccess = (options) => {
    globalThis.scriptedMidi.sysexAsked = !!(options && options.sysex);
    const connect = () => {
      globalThis.vkt3Page.cable.onmessage = (message) => {
        globalThis.scriptedMidi.received++;
        const port = inputs.get('input-2');
        if (port.onmidimessage) port.onmidimessage({ data: message, target: port });
      };
    };
    // The page's own object is there once its scripts have run.
    setTimeout(connect, 0);
    return Promise.resolve(access);
  };
}

// Starts the page, closes the start-up warning and waits for the updater window.
async function startUpdater(page, timeout = 20000) {
  const warning = await answerBox(page, { timeout });
  check(warning.text === 'Please close Fadrex and all applications.',
        `start-up box: "${warning.text}"`);
  await waitForUpdaterWindow(page, timeout);
}

// Waits until a control of the updater window is enabled; the window's state reaches the page
// once per frame at most.
function waitForEnabled(page, id, timeout = 20000) {
  return page.waitForFunction(
    (updater, id) => !document.querySelector(`${updater} [data-control="${id}"]`).disabled,
    { timeout }, updater, id);
}

// Clicks Execute and waits until the run has ended; a box on the way fails the update.
async function updateByClicks(page, timeout = 60000) {
  await waitForEnabled(page, ids.kExecuteId, timeout).catch(() => {});
  const execute = await controlState(page, ids.kExecuteId);
  check(execute.enabled, 'Execute is not enabled with the device found');
  await click(page, ids.kExecuteId);
  // The run has ended when Rescan Device is enabled again.
  await page.waitForFunction(
    (updater, status, rescan) => {
      const line = document.querySelector(`${updater} [data-control="${status}"]`);
      const button = document.querySelector(`${updater} [data-control="${rescan}"]`);
      return document.querySelector('.box') ||
             (line.value === 'Version update completed.' && !button.disabled);
    },
    { timeout }, updater, ids.kStatusLineId, ids.kRescanId);
  const box = await page.$('.box');
  if (box) throw new Error(`the update ended with a box: ${await box.evaluate((e) => e.innerText)}`);
  const progress = await controlState(page, ids.kProgressId);
  check(progress.position > 0 && progress.position === progress.high,
        `progress bar at ${progress.position} of ${progress.high} after the update`);
  const steps = await controlState(page, ids.kStepCounterId);
  check(steps.text === '2/2', `step counter "${steps.text}" after the update`);
  // The run's end gives Rescan back; Execute and Version Check wait for it.
  check(!(await controlState(page, ids.kExecuteId)).enabled, 'Execute enabled after the update');
  check(!(await controlState(page, ids.kVersionCheckId)).enabled,
        'Version Check enabled after the update');
}

// Clicks Version Check and returns the report's text. After an update the button is enabled
// again once the device has been looked for: Rescan Device first.
async function versionCheckByClicks(page, timeout = 30000) {
  if (!(await controlState(page, ids.kVersionCheckId)).enabled) {
    await click(page, ids.kRescanId);
    await waitForEnabled(page, ids.kVersionCheckId, timeout);
  }
  await click(page, ids.kVersionCheckId);
  const report = await answerBox(page, { timeout });
  check(report.caption === 'Version Information',
        `version report caption "${report.caption}": ${report.text}`);
  // Every row's version starts at one tab stop, as in the Windows and Qt boxes.
  check(report.columns.length === 5 &&
            Math.max(...report.columns) - Math.min(...report.columns) < 1,
        `the report's versions start at ${report.columns.map((x) => x.toFixed(1)).join(', ')}`);
  // The run ends once its box is closed: Rescan Device comes back.
  await waitForEnabled(page, ids.kRescanId, timeout);
  return report.text;
}

async function updateAndCheck(page) {
  await startUpdater(page);
  const before = await emulatedFlash(page);
  check(before && before.components[kMainComponent].tag === '1.10',
        `main firmware before the update: ${JSON.stringify(before && before.components)}`);
  check(!before.components[kMainComponent].holdsImage, 'the main image is in flash already');
  const reportBefore = await versionCheckByClicks(page);
  check(/1\.10/.test(reportBefore), `report before the update: ${reportBefore}`);

  await updateByClicks(page);

  const after = await emulatedFlash(page);
  check(after.components[kMainComponent].holdsImage, 'the main image is not in flash');
  check(after.components[kMainComponent].tag === '1.21', `main tag ${after.components[kMainComponent].tag}`);
  check(after.digest !== before.digest, 'the flash did not change');
  // The other components are as the device started.
  for (let i = 0; i < after.components.length; i++) {
    if (i === kMainComponent) continue;
    check(after.components[i].tag === before.components[i].tag, `component ${i} changed`);
  }
  const reportAfter = await versionCheckByClicks(page);
  check(/1\.21/.test(reportAfter) && !/1\.10/.test(reportAfter),
        `report after the update: ${reportAfter}`);
  return after;
}

const cases = {
  // The browser's own Web MIDI over the system's MIDI, with the permission granted as a user
  // would: a device on the machine's ALSA sequencer (tests/vm), found by its ports, a version
  // check and an update by clicks. Whoever runs it checks the device's flash afterwards.
  async update_by_clicks_system_midi(browser, url) {
    await browser.defaultBrowserContext().overridePermissions(url, ['midi', 'midi-sysex']);
    const page = await openPage(browser, url, '');
    // The machine emulates its processors: the page takes a while to start there, and a
    // whole update a few minutes.
    await startUpdater(page, 300000);
    const inputs = await controlState(page, ids.kInputListId);
    for (const name of ['KAVO VKT-3', 'MIDIIN2 (KAVO VKT-3)']) {
      check(inputs.items.includes(name), `input ports ${JSON.stringify(inputs.items)}`);
    }
    check(/1\.10/.test(await versionCheckByClicks(page, 300000)), 'report before the update');
    await updateByClicks(page, 600000);
    check(/1\.21 -> 1\.21/.test(await versionCheckByClicks(page, 300000)),
          'report after the update');
  },

  async update_by_clicks_emulated(browser, url) {
    const page = await openPage(browser, url, '?device=emulated&instant=1');
    await updateAndCheck(page);
  },

  async update_by_clicks_web_midi(browser, url) {
    const page = await openPage(browser, url, '?device=emulated-cable&instant=1',
                                scriptedMidiAccess);
    await startUpdater(page);
    check(await page.evaluate(() => globalThis.scriptedMidi.sysexAsked),
          'MIDI access was asked for without System Exclusive messages');
    // The ports under the names the updater looks for.
    const inputs = await controlState(page, ids.kInputListId);
    check(inputs.items.includes('KAVO VKT-3') && inputs.items.includes('MIDIIN2 (KAVO VKT-3)'),
          `input ports: ${JSON.stringify(inputs.items)}`);
    const outputs = await controlState(page, ids.kOutputListId);
    check(outputs.items.includes('MIDIOUT2 (KAVO VKT-3)'),
          `output ports: ${JSON.stringify(outputs.items)}`);
    const before = await emulatedFlash(page);
    await updateByClicks(page);
    const after = await emulatedFlash(page);
    check(after.components[kMainComponent].holdsImage, 'the main image is not in flash');
    check(after.digest !== before.digest, 'the flash did not change');
    const report = await versionCheckByClicks(page);
    check(/1\.21/.test(report), `report after the update: ${report}`);
    const received = await page.evaluate(() => globalThis.scriptedMidi.received);
    check(received > 512, `only ${received} messages came back through Web MIDI`);
  },

  // The device plugged in and out while the page is open: Rescan Device finds what is there.
  async midi_port_changes(browser, url) {
    const page = await openPage(browser, url, '?device=emulated-cable&instant=1&unplugged=1',
                                scriptedMidiAccess);
    await startUpdater(page);
    const table = [
      { action: null, found: false },
      { action: 'plugIn', found: true },
      { action: 'unplug', found: false },
    ];
    for (const row of table) {
      const expected = row.found ? 'Device found. \nReady for update.' : 'No device found.';
      if (row.action) {
        await page.evaluate((action) => globalThis.scriptedMidi[action](), row.action);
        await click(page, ids.kRescanId);
        // The window's state comes in the order it changed: the device status is set last.
        await page.waitForFunction(
          (updater, id, text) =>
            document.querySelector(`${updater} [data-control="${id}"]`).value === text,
          { timeout: 20000 }, updater, ids.kDeviceStatusId, expected).catch(() => {});
      }
      const status = await controlState(page, ids.kDeviceStatusId);
      const inputs = await controlState(page, ids.kInputListId);
      const execute = await controlState(page, ids.kExecuteId);
      check(status.text === expected, `${row.action}: device status "${status.text}"`);
      check(execute.enabled === row.found, `${row.action}: Execute enabled ${execute.enabled}`);
      check(inputs.items.includes('MIDIIN2 (KAVO VKT-3)') === row.found,
            `${row.action}: input ports ${JSON.stringify(inputs.items)}`);
    }
  },

  // No MIDI: a clear message in the page, and the window still opens with no device found.
  async no_midi_access(browser, url) {
    const table = [
      { name: 'refused', prepare: () => {
          navigator.requestMIDIAccess = () =>
            Promise.reject(new DOMException('Permission denied', 'SecurityError'));
        }, expected: /Access to MIDI devices was refused \(SecurityError\)/ },
      { name: 'absent', prepare: () => { delete Navigator.prototype.requestMIDIAccess; },
        expected: /This browser has no Web MIDI/ },
    ];
    for (const row of table) {
      const page = await openPage(browser, url, '', row.prepare);
      await page.waitForSelector('#notice:not([hidden])', { timeout: 20000 });
      const notice = await page.$eval('#notice', (element) => element.textContent);
      check(row.expected.test(notice), `${row.name}: notice "${notice}"`);
      await startUpdater(page);
      const execute = await controlState(page, ids.kExecuteId);
      check(!execute.enabled, `${row.name}: Execute enabled without a device`);
      const inputs = await controlState(page, ids.kInputListId);
      check(inputs.items.length === 0, `${row.name}: ports ${JSON.stringify(inputs.items)}`);
      await page.close();
    }
  },

  // The keyboard as in the system's dialogs, and the About box from the window menu.
  async keys_and_about_box(browser, url) {
    const page = await openPage(browser, url, '?device=emulated&instant=1');
    // Enter answers the start-up box with its OK.
    await page.waitForSelector('.box', { timeout: 20000 });
    await page.keyboard.press('Enter');
    await waitForUpdaterWindow(page);
    check(!(await page.$('.box')), 'Enter left the start-up box open');
    // The default button is Execute, which the layout marks.
    const defaultButtons = await page.$$eval(`${updater} button.default`,
                                             (list) => list.map((e) => e.dataset.control));
    check(defaultButtons.includes(String(ids.kExecuteId)), `default buttons ${defaultButtons}`);

    await page.click(`${updater} .titlebar .menu`);
    const entries = await page.$$eval('.sysmenu [role=menuitem]', (list) =>
      list.map((e) => e.textContent));
    check(entries.includes('About KAVO VKT-3 Firmware Updater(A)...'), `menu ${entries}`);
    const about = await page.$$('.sysmenu [role=menuitem]');
    for (const entry of about) {
      if ((await entry.evaluate((e) => e.textContent)).startsWith('About')) await entry.click();
    }
    const aboutWindow = `section.window[data-layout="${ids.kAboutLayoutId}"]`;
    await page.waitForSelector(`${aboutWindow}:not([hidden])`, { timeout: 20000 });
    const aboutTitle = await page.$eval(`${aboutWindow} .title`, (e) => e.textContent);
    check(aboutTitle === 'About KAVO VKT-3 Firmware Updater', `About title "${aboutTitle}"`);
    const version = await page.$eval(`${aboutWindow} [data-control="${ids.kVersionBoxId}"]`,
                                     (e) => e.value);
    const updaterTitle = await page.$eval(`${updater} .title`, (e) => e.textContent);
    check(version !== '' && version === updaterTitle,
          `About version "${version}", window title "${updaterTitle}"`);
    // While the About box is open the updater window takes no clicks.
    await page.$eval(`${updater} [data-control="${ids.kVersionCheckId}"]`, (e) => e.click());
    await new Promise((resolve) => setTimeout(resolve, 500));
    check(!(await page.$('.box')), 'the updater window took a click under the About box');
    // Escape closes the About box; Escape on the updater window ends the program.
    await page.keyboard.press('Escape');
    await page.waitForSelector(aboutWindow, { hidden: true, timeout: 20000 });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#ended:not([hidden])', { timeout: 20000 });
    check(await page.evaluate(() => globalThis.vkt3Page.exitCode) !== null, 'no exit code');
  },

  // How each run ended, as the page reads it from the updater's record: the kind, the outcome,
  // the step it ended in, the versions the check read, the counts of the transfer.
  async run_record(browser, url) {
    const page = await openPage(browser, url, '?device=emulated&instant=1');
    await startUpdater(page);
    const lastRun = () => page.evaluate(() => globalThis.vkt3Page.lastRun());
    check(await lastRun() === null, 'a record before the first run');
    await versionCheckByClicks(page);
    const checked = await lastRun();
    check(checked.number === 1 && checked.kind === 'version-check' &&
          checked.outcome === 'completed' && checked.step === 'version-read',
          `the version check's record: ${JSON.stringify(checked)}`);
    const main = checked.versions[kMainComponent];
    check(main.device === '1.10' && main.carried === '1.21' && main.planned,
          `the main firmware's versions: ${JSON.stringify(main)}`);
    await updateByClicks(page);
    const updated = await lastRun();
    check(updated.number === 2 && updated.kind === 'update' && updated.outcome === 'completed' &&
          updated.failure === 'none' && updated.step === 'end-update',
          `the update's record: ${JSON.stringify(updated)}`);
    check(updated.counts.transfer.resends === 0 && updated.counts.transfer.failedReplies === 0,
          `the transfer's counts: ${JSON.stringify(updated.counts.transfer)}`);
  },

  // Leaving mid-run asks first; a page closed mid-run leaves the browser able to run the next
  // update to its end.
  async close_mid_run(browser, url) {
    const page = await openPage(browser, url, '?device=emulated');
    await startUpdater(page);
    check(!(await page.evaluate(() => globalThis.vkt3Page.runUnderWay())),
          'a run is under way before Execute');
    await click(page, ids.kExecuteId);
    await page.waitForFunction(
      (progress) => Number(document.querySelector(`[data-control="${progress}"]`)
                             .getAttribute('aria-valuenow')) > 0,
      { timeout: 30000 }, ids.kProgressId);
    check(await page.evaluate(() => globalThis.vkt3Page.runUnderWay()), 'no run under way');
    const asked = new Promise((resolve) => page.once('dialog', async (dialog) => {
      resolve(dialog.type());
      await dialog.dismiss();
    }));
    await page.close({ runBeforeUnload: true });
    check(await asked === 'beforeunload', 'leaving mid-run did not ask first');
    check(!page.isClosed(), 'the page closed although leaving was declined');
    await page.close();
    check(page.isClosed(), 'the page did not close');

    const next = await openPage(browser, url, '?device=emulated&instant=1');
    await updateAndCheck(next);
  },
};

runCases(cases);
