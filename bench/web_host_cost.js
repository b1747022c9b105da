// The web page's host cost per confirmed block: whole updates by clicks against the emulated
// device in the page, answering at once, in headless Chromium. Measured in the page, from the
// click on "Execute" to the moment the page shows the run's end (Rescan Device enabled again),
// less the procedure's two fixed pauses and the quiet wait after the last block, over the 512
// confirmed blocks; the median of RUNS. The quiet wait is counted as a device that answers at
// once calls for it: its floor, 100 ms (as update_bench counts it); a run whose host took
// longer than 50 ms over some block waits longer, and that stays in its figure.
// Prints the figures as bench/run reads them: "figure<TAB>scenario<TAB>name<TAB>value<TAB>unit".
//
//   node bench/web_host_cost.js [RUNS]     (after cmake --build --preset web)
'use strict';

const path = require('path');
const {
  ids, openPage, waitForUpdaterWindow, answerBox, click, control, withBrowser,
} = require(path.join(__dirname, '../tests/web/support'));

const kFixedPausesMs = 1000;
const kQuietWaitMs = 100;
const kBlocks = 512;
const scenario = 'web-host-cost';

async function timedUpdate(browser, url) {
  const page = await openPage(browser, url, '?device=emulated&instant=1');
  await answerBox(page);
  await waitForUpdaterWindow(page);
  await page.evaluate((execute, rescan, status) => {
    const executeButton = document.querySelector(execute);
    const rescanButton = document.querySelector(rescan);
    const statusLine = document.querySelector(status);
    globalThis.benchRun = new Promise((resolve) => {
      let start;
      executeButton.addEventListener('click', () => { start = performance.now(); },
                                     { capture: true, once: true });
      const observer = new MutationObserver(() => {
        if (start === undefined || rescanButton.disabled) return;
        observer.disconnect();
        resolve({ ms: performance.now() - start, status: statusLine.value });
      });
      observer.observe(rescanButton, { attributes: true });
    });
  }, control(ids.kExecuteId), control(ids.kRescanId), control(ids.kStatusLineId));
  await click(page, ids.kExecuteId);
  const run = await page.evaluate(() => globalThis.benchRun);
  await page.close();
  if (run.status !== 'Version update completed.') throw new Error(`run ended: ${run.status}`);
  return run.ms;
}

async function main() {
  const runs = Number(process.argv[2] || 5);
  const times = await withBrowser(async (browser, url) => {
    const measured = [];
    for (let run = 1; run <= runs; run++) {
      measured.push(await timedUpdate(browser, url));
      console.error(`${scenario}: run ${run} of ${runs}: ${(measured[run - 1] / 1000).toFixed(3)} s`);
    }
    return measured;
  });
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const perBlockUs = (ms) => ((ms - kFixedPausesMs - kQuietWaitMs) * 1000 / kBlocks).toFixed(0);
  const figure = (name, value, unit) => console.log(['figure', scenario, name, value, unit].join('\t'));
  figure(`whole update in the page, instant device (median of ${times.length} runs)`,
         (median / 1000).toFixed(3), 's');
  figure('per confirmed block, less fixed pauses and quiet wait (median)', perBlockUs(median),
         'us');
  figure('per confirmed block, fastest run', perBlockUs(times[0]), 'us');
  figure('per confirmed block, slowest run', perBlockUs(times[times.length - 1]), 'us');
}

main().catch((error) => {
  console.log(['warning', scenario, String(error && error.message || error)].join('\t'));
  process.exit(1);
});
