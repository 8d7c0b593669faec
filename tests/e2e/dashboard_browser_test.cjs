#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// The simulator's web page in a real browser (Debian's Chromium through
// playwright-core), as a person would use it: a development stack, a device
// (kavro-device) provisioned with a sensor, a metric and pushed values; the
// empty page, the device's row, the plot of those values and how the page
// writes values, times and units, the stream's kinds of request, "Create
// sensor job" reaching the device's listen, the broker's actions, and an
// action without the token refused; then the page without its plotting
// library. Leaves screenshots of both in OUT_DIR. Quiet when it passes.
//
// Usage: dashboard_browser_test.cjs STACK_TOOL SIM DEVICE NODE_FOLDER OUT_DIR
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { createRequire } = require('module');

const [stackTool, sim, device, nodeFolder, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: dashboard_browser_test.cjs STACK_TOOL SIM DEVICE NODE_FOLDER OUT_DIR');
  process.exit(2);
}
const { chromium } = createRequire(path.join(nodeFolder, 'package.json'))('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
// Sanitizer builds are slow; every wait is bounded all the same.
const WAIT_MS = 40000;
const work = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'kavro-browser-'));
const stackDir = path.join(work, 'stack');
const failures = [];

function check(condition, what) {
  if (!condition) failures.push(what);
  return condition;
}

function run(program, args) {
  const done = spawnSync(program, args, { encoding: 'utf8', timeout: WAIT_MS });
  if (done.status !== 0) {
    throw new Error(`${path.basename(program)} ${args.join(' ')} ended with ${done.status}:\n${done.stdout}${done.stderr}`);
  }
  return done.stdout;
}

function stackEnv() {
  const env = {};
  for (const line of run(stackTool, ['-d', stackDir, 'env']).split('\n')) {
    const match = /^export ([A-Z_]+)='(.*)'$/.exec(line);
    if (match) env[match[1]] = match[2].replace(/'\\''/g, "'");
  }
  return env;
}

// A line of a running program's output that `test` accepts, within WAIT_MS.
function waitForLine(lines, test) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + WAIT_MS;
    const poll = () => {
      const found = lines.find(test);
      if (found) return resolve(found);
      if (Date.now() > deadline) return reject(new Error(`no such line in:\n${lines.join('\n')}`));
      setTimeout(poll, 50);
    };
    poll();
  });
}

// The status of GET /api/state with the header Host: `host`.
function hostStatus(port, host) {
  return new Promise((resolve, reject) => {
    const request = require('http').get({ host: '127.0.0.1', port, path: '/api/state', headers: { Host: host } },
      (response) => {
        response.resume();
        resolve(response.statusCode);
      });
    request.on('error', reject);
    request.setTimeout(WAIT_MS, () => request.destroy(new Error('no answer')));
  });
}

async function main() {
  run(stackTool, ['-d', stackDir, 'start', '--sim', sim, '--owner', String(process.pid)]);
  const env = stackEnv();
  check(/^http:\/\/127\.0\.0\.1:\d+\/$/.test(env.KAVRO_WEB_URL || ''), `KAVRO_WEB_URL: ${env.KAVRO_WEB_URL}`);
  check(env.KAVRO_WEB_PAGE === `${env.KAVRO_WEB_URL}#token=${env.KAVRO_WEB_TOKEN}`, 'KAVRO_WEB_PAGE');
  // Sanitizer builds on a busy machine take their time to connect.
  const kavro = (...args) => JSON.parse(run(device, ['-c', env.KAVRO_DEVICE_CONFIG, '-t', '25', '--json', ...args]));
  const launch = () => chromium.launchPersistentContext(path.join(work, `profile-${Math.random()}`), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1400, height: 900 },
  });

  // The empty page gives the command that provisions a device of this stack.
  let context = await launch();
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(env.KAVRO_WEB_PAGE);
  await page.locator('#provision-command', { hasText: env.KAVRO_DEVICE_CONFIG }).waitFor();
  check(await page.locator('#no-devices').isVisible(), 'the empty page says how to provision a device');
  const command = await page.locator('#provision-command').textContent();
  check(command === `kavro-device -c '${env.KAVRO_DEVICE_CONFIG}' provision`, `the empty page gives "${command}"`);

  const clientId = kavro('provision').clientId;
  const sensorId = kavro('create-sensor', 'Boiler').sensorId;
  const metricId = kavro('create-metrics', sensorId, 'temperature:celsius').metrics[0].metricId;
  const times = [1766000000, 1766000060, 1766000120, 1766000180, 1766000240];
  const values = [21.5, 22, 23.25, 22.75, 25.1];
  // The first push asks the agent for the metric's type; with --type, the
  // others ask nothing.
  times.forEach((t, i) => kavro('push', sensorId, `${metricId}=${values[i]}`, '--time', String(t),
    ...(i ? ['--type', 'double'] : [])));

  const listenLines = [];
  const listen = spawn(device, ['-c', env.KAVRO_DEVICE_CONFIG, '--json', 'listen'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let pending = '';
  listen.stdout.on('data', (chunk) => {
    const parts = (pending + chunk).split('\n');
    pending = parts.pop();
    listenLines.push(...parts);
  });
  listen.stderr.on('data', (chunk) => listenLines.push(`stderr: ${chunk}`));

  try {
    await waitForLine(listenLines, (line) => line.includes('"listening"'));

    // The device's row, connected while its listen runs.
    const row = page.locator(`#devices tr[data-client="${clientId}"]`);
    await row.waitFor();
    await row.click();
    await page.waitForFunction(
      (id) => document.querySelector(`#devices tr[data-client="${id}"]`).textContent.includes('connected') &&
        !document.querySelector(`#devices tr[data-client="${id}"]`).textContent.includes('not connected'),
      clientId);
    check((await row.textContent()).includes('days left'), 'the row shows the days the certificate has left');

    // The plot's data are the pushed values at their times.
    const key = `${clientId}/${sensorId}/${metricId}`;
    await page.waitForFunction((k) => window.dashboard.plots[k] !== undefined, key);
    const plotted = await page.evaluate((k) => window.dashboard.plots[k].data.map((series) => Array.from(series)), key);
    check(JSON.stringify(plotted) === JSON.stringify([times, values]),
      `the plot holds ${JSON.stringify(plotted)}, not ${JSON.stringify([times, values])}`);
    // Values, times and units as a person reads them: the double in its
    // shortest form, the unit beside it and on the axis, the time axis in
    // 24-hour UTC with the date, as everywhere else on the page.
    const latest = await page.locator(`[data-metric="${metricId}"] .value`).textContent();
    check(latest === '25.1', `the latest value shows as ${latest}`);
    check((await page.locator(`[data-metric="${metricId}"]`).textContent()).includes('25.1 °C'), 'the unit beside the value');
    const axes = await page.evaluate((k) => window.dashboard.plots[k].axes.map((axis) => ({ label: axis.label,
      values: axis._values })), key);
    check(axes[1].label === '°C', `the value axis is labelled ${axes[1].label}`);
    check(axes[0].label === 'time (UTC)', `the time axis is labelled ${axes[0].label}`);
    const ticks = axes[0].values || [];
    check(ticks.length > 1 && ticks.every((tick) => /^\d\d:\d\d(:\d\d)?(\n\d{4}-\d\d-\d\d)?$/.test(tick)) &&
      ticks[0].endsWith('\n2025-12-17'), `the time axis reads ${JSON.stringify(ticks)}`);

    // The stream, newest first, each entry opening to its JSON.
    const pushTopic = `/v1.0/${clientId}/sensor/${sensorId}`;
    const entry = page.locator(`#stream li.request:has(.topic[title="${pushTopic}"])`).first();
    check(await entry.locator('.kind').textContent() === 'push', 'a push is named so in the stream');
    const lookUps = await page.locator('#stream li.request .kind', { hasText: 'describe metric' }).count();
    check(lookUps === 1, `${lookUps} look-ups of the metric for 5 pushes`);
    await entry.locator('summary').click();
    const shown = JSON.parse(await entry.locator('pre').textContent());
    check(shown.metrics && shown.metrics[0].metricId === metricId && shown.metrics[0].value === 25.1 &&
      shown.timestamp === times[4], `the newest push opens to ${JSON.stringify(shown)}`);

    // "Create sensor job" reaches the device.
    await page.fill('#job-name', 'Test fan');
    await page.click('button[data-action="create-sensor-job"]');
    await page.locator('#notice', { hasText: 'create-sensor-job: done' }).waitFor();
    const job = JSON.parse(await waitForLine(listenLines, (line) => line.includes('"create-sensor-job"')));
    check(job.sensor && job.sensor.name === 'Test fan', `the device got ${JSON.stringify(job)}`);
    await page.locator('.sensor h3', { hasText: 'Test fan' }).waitFor();

    // Without the token, the page's action and a bare request are refused.
    const stranger = await context.newPage();
    stranger.setDefaultTimeout(WAIT_MS);
    await stranger.goto(env.KAVRO_WEB_URL);
    await stranger.locator(`#devices tr[data-client="${clientId}"]`).waitFor();
    await stranger.click('button[data-action="create-sensor-job"]');
    await stranger.locator('#notice', { hasText: 'refused' }).waitFor();
    const status = await stranger.evaluate(async (id) => (await fetch('api/actions/delete-sensor-job', {
      method: 'POST', headers: { 'X-Kavro-Token': 'not-the-token-of-this-stack' },
      body: JSON.stringify({ client: id, sensorId: 'anything' }),
    })).status, clientId);
    check(status === 403, `an action with a wrong token got HTTP ${status}`);
    const jobs = JSON.parse(run(stackTool, ['-d', stackDir, 'control', 'state']));
    check(jobs.clients !== undefined, 'the simulator still answers');
    check(listenLines.filter((line) => line.includes('"create-sensor-job"')).length === 1,
      'only the action with the token reached the device');
    check(pageErrors.length === 0, `errors on the page: ${pageErrors.join('; ')}`);
    // A page for this machine only: another name for 127.0.0.1 (DNS
    // rebinding) gets nothing.
    const rebound = await hostStatus(env.KAVRO_WEB_PORT, `rebinding.example:${env.KAVRO_WEB_PORT}`);
    check(rebound === 403, `a request for another host name got HTTP ${rebound}`);

    // The device's listen ends: the broker's notice reaches the row, with
    // when the device was last seen.
    listen.kill('SIGTERM');
    await page.waitForFunction(
      (id) => document.querySelector(`#devices tr[data-client="${id}"]`).textContent.includes('not connected'), clientId);
    const seen = await row.locator('.seen').textContent();
    check(/^last seen \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/.test(seen), `the row says "${seen}"`);
    await page.screenshot({ path: path.join(outDir, 'dashboard_browser_test.png'), fullPage: true });

    // "Fail the next request" and "Next expiry check: due" change what the
    // agent answers the device next.
    await page.fill('#error-code', '9');
    await page.click('button[data-action="fail-next"]');
    await page.locator('#notice', { hasText: 'fail-next: done' }).waitFor();
    const failed = spawnSync(device, ['-c', env.KAVRO_DEVICE_CONFIG, '-t', '25', '--json', 'ping'], { encoding: 'utf8', timeout: WAIT_MS });
    check(failed.status === 1 && JSON.parse(failed.stdout).apiError === 9, `the ping after fail-next: ${failed.stdout}`);
    await page.click('button[data-action="expiry-due"]');
    await page.locator('#notice', { hasText: 'expiry-due: done' }).waitFor();
    check(kavro('check-cert', 'client').renewed === true, 'the check after expiry-due renews the certificate');
    await row.locator('text=renewed 1×').waitFor();

    // The broker through the stack: away, and back with the simulator. A
    // running broker is not offered a start, a stopped one no stop.
    const offered = async () => ({
      start: await page.locator('button[data-action="start-broker"]').isEnabled(),
      stop: await page.locator('button[data-action="stop-broker"]').isEnabled(),
    });
    let buttons = await offered();
    check(!buttons.start && buttons.stop, `while the broker runs: ${JSON.stringify(buttons)}`);
    await page.click('button[data-action="stop-broker"]');
    await page.locator('#notice', { hasText: 'stop-broker: done' }).waitFor();
    await page.locator('#broker', { hasText: 'not reachable' }).waitFor();
    buttons = await offered();
    check(buttons.start && !buttons.stop, `while the broker is away: ${JSON.stringify(buttons)}`);
    await page.click('button[data-action="start-broker"]');
    await page.locator('#notice', { hasText: 'start-broker: done' }).waitFor();
    await page.locator('#broker', { hasText: 'broker: connected' }).waitFor();
    await page.click('button[data-action="restart-broker"]');
    await page.locator('#notice', { hasText: 'restart-broker: done' }).waitFor();
    await page.locator('#broker', { hasText: 'broker: connected' }).waitFor();
    check(kavro('ping').ok === true, 'a device reaches the agent after the restart');

    for (const log of ['sim.log', 'mosquitto.log']) {
      check(!fs.readFileSync(path.join(stackDir, log), 'utf8').includes(env.KAVRO_WEB_TOKEN), `the token is in ${log}`);
    }
    check(pageErrors.length === 0, `errors on the page: ${pageErrors.join('; ')}`);

    // Without the plotting library (a build without the npm folder): the
    // values as a table, and how to get the plots.
    await context.close();
    context = await launch();
    const bare = context.pages()[0] || await context.newPage();
    bare.setDefaultTimeout(WAIT_MS);
    const bareErrors = [];
    bare.on('pageerror', (error) => bareErrors.push(String(error)));
    await bare.route('**/uPlot.*', (route) => route.abort());
    await bare.goto(env.KAVRO_WEB_PAGE);
    await bare.locator(`#devices tr[data-client="${clientId}"]`).click();
    const table = bare.locator(`[data-metric="${metricId}"] table.samples`);
    await table.waitFor();
    const cells = await table.locator('tbody tr').first().locator('td').allTextContents();
    check(JSON.stringify(cells) === JSON.stringify(['2025-12-17 19:37:20 UTC', '25.1']), `the newest row: ${cells}`);
    check(await table.locator('tbody tr').count() === 5, 'a row for each value');
    check((await table.locator('th').allTextContents()).includes('Value (°C)'), 'the table names the unit');
    check((await bare.locator('#no-plots').textContent()).includes('tools/agent-sim/web/setup.sh'),
      'the page says how to get the plots');
    check(await bare.locator('#no-plots').isVisible(), 'the note on the plots is shown');
    check(bareErrors.length === 0, `errors on the page without plots: ${bareErrors.join('; ')}`);
    await bare.screenshot({ path: path.join(outDir, 'dashboard_browser_test_tables.png'), fullPage: true });
  } finally {
    await context.close();
    listen.kill('SIGTERM');
  }
}

main()
  .catch((error) => failures.push(String(error && error.stack ? error.stack : error)))
  .finally(() => {
    const stopped = spawnSync(stackTool, ['-d', stackDir, 'stop'], { encoding: 'utf8', timeout: WAIT_MS });
    if (stopped.status !== 0) failures.push(`the stack did not stop cleanly:\n${stopped.stdout}${stopped.stderr}`);
    if (failures.length) {
      console.error(`FAILED:\n- ${failures.join('\n- ')}`);
      for (const log of ['sim.log', 'mosquitto.log']) {
        try {
          const lines = fs.readFileSync(path.join(stackDir, log), 'utf8').trimEnd().split('\n');
          console.error(`--- the end of ${log} ---\n${lines.slice(-20).join('\n')}`);
        } catch (_) { /* not started */ }
      }
    }
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(failures.length ? 1 : 0);
  });
