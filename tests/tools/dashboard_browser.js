// Drives headless chromium through the DevTools protocol (puppeteer-core) over the resource server's
// dashboard, as a maker would: opens the index, follows the link to the product, reads the release's
// row and the chart, presses Halt without the token, then types the token and presses Halt again.
// Prints what it saw as one JSON object on standard output; the calling test judges it.
//
//   node dashboard_browser.js CHROMIUM ORIGIN TOKEN PROFILE_FOLDER
'use strict';
const puppeteer = require('puppeteer-core');

const [chromium, origin, token, profile] = process.argv.slice(2);

async function releaseRow(page, version) {
  return page.$eval(`tr.release[data-version="${version}"]`, (row) => {
    const cell = (name) => {
      const found = row.querySelector('.' + name);
      return found ? found.textContent.trim() : null;
    };
    return {
      installed: cell('outcome-installed'),
      installFailed: cell('outcome-install_failed'),
      total: cell('total'),
      reasons: cell('reasons'),
      rollout: cell('rollout'),
      haltRecommended: cell('halt-recommended'),
      haltCommand: cell('halt-command'),
      haltButton: row.querySelector('button.halt') !== null,
    };
  });
}

// Presses the release's Halt button and waits for the answer page.
async function pressHalt(page, version) {
  const [response] = await Promise.all([
    page.waitForNavigation({waitUntil: 'load'}),
    page.click(`tr.release[data-version="${version}"] button.halt`),
  ]);
  return response.status();
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const seen = {requests: []};
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    page.on('request', (request) => seen.requests.push(request.url()));

    const index = await page.goto(origin + '/dashboard', {waitUntil: 'load'});
    seen.indexStatus = index.status();
    seen.productLinks = await page.$$eval('#products a', (links) => links.map((a) => a.textContent.trim()));
    await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('#products a')]);
    seen.productUrl = page.url();
    seen.before = await releaseRow(page, '2.0');
    seen.chartSeries = await page.$$eval('#adoption polyline.series', (lines) => lines.map((l) => l.dataset.version));
    seen.chartBox = await page.$eval('#adoption', (svg) => {
      const box = svg.getBoundingClientRect();
      return {width: box.width, height: box.height};
    });

    seen.withoutTokenStatus = await pressHalt(page, '2.0');
    seen.withoutTokenMessage = await page.$eval('#message', (p) => p.textContent.trim());
    await page.goto(seen.productUrl, {waitUntil: 'load'});
    seen.afterRefusal = await releaseRow(page, '2.0');

    await page.type('#token', token);
    seen.withTokenStatus = await pressHalt(page, '2.0');
    seen.notice = await page.$eval('#notice', (div) => div.textContent.trim());
    seen.after = await releaseRow(page, '2.0');
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
