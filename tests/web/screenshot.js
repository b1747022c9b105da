// Takes the README's picture of the web page: the updater window mid-transfer against the
// emulated device, at the speed of a USB MIDI link.
//
//   node tests/web/screenshot.js FILE.png     (after cmake --build --preset web)
'use strict';

const { ids, openPage, waitForUpdaterWindow, answerBox, click, runCases } = require('./support');

const output = process.argv[2];
if (!output) {
  console.error('usage: node tests/web/screenshot.js FILE.png');
  process.exit(2);
}
process.argv.splice(2);

runCases({
  async screenshot(browser, url) {
    const page = await openPage(browser, url, '?device=emulated');
    await page.setViewport({ width: 720, height: 400 });
    await answerBox(page);
    await waitForUpdaterWindow(page);
    await click(page, 1);
    // A third of the way through the transfer.
    await page.waitForFunction(
      (progress) => {
        const bar = document.querySelector(`[data-control="${progress}"]`);
        return Number(bar.getAttribute('aria-valuenow')) * 3 >
               Number(bar.getAttribute('aria-valuemax'));
      },
      { timeout: 60000 }, ids.kProgressId);
    await page.screenshot({ path: output });
  },
});
