// SPDX-License-Identifier: MIT
// The simulator's page: fetches /api/state whenever /api/events says that
// something changed, and sends the actions with the token from the address
// ("#token=..."). Every text that a device sent is put in as text, never as
// markup.
'use strict';

(function () {
  const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
  const plots = {};  // "client/sensor/metric" -> uPlot
  // A build without the npm folder serves the page without the plotting
  // library: the values then show as tables.
  const plotting = typeof uPlot !== 'undefined';
  let selected = null;
  let lastSeq = 0;
  let state = null;
  let page = { deviceConfig: '', brokerActions: true };

  // Reached by the browser test: the plots and the last state.
  window.dashboard = { plots, get state() { return state; } };

  // The symbols of the agent's units ("SI.Temperature.CELSIUS" -> "°C").
  const UNIT_SYMBOLS = {
    AMPERE: 'A', BIT: 'bit', CANDELA: 'cd', CELSIUS: '°C', FARAD: 'F', KILOGRAM: 'kg', HERTZ: 'Hz', JOULE: 'J',
    METER: 'm', METERS_PER_SECOND: 'm/s', METERS_PER_SQUARE_SECOND: 'm/s²', MOLE: 'mol', NEWTON: 'N', OHM: 'Ω',
    PASCAL: 'Pa', RADIAN: 'rad', SECOND: 's', SQUARE_METRE: 'm²', VOLT: 'V', WATT: 'W', DECIBEL: 'dB', PERCENT: '%',
  };

  function unitSymbol(metric) {
    if (!metric.valueUnit) return '';
    const name = metric.valueUnit.split('.').pop();
    return UNIT_SYMBOLS[name] || name;
  }

  // A value as a person reads it: a double in its shortest form (the wire's
  // "25.100000000000001" is 25.1), anything else as the device sent it
  // (whole numbers keep every digit).
  function shown(text) {
    if (text === '') return '—';
    if (/^-?\d+(\.\d+)?([eE][+-]?\d+)?$/.test(text) && /[.eE]/.test(text)) {
      const value = Number(text);
      if (Number.isFinite(value)) return String(value);
    }
    return text;
  }

  // The time axis in the page's own form, 24-hour UTC: "15:57" (with the
  // seconds when the ticks are closer than a minute), the date under the
  // first tick and under each tick that starts another day.
  function timeTicks(u, splits, axisIndex, space, increment) {
    let day = '';
    return splits.map((seconds) => {
      const iso = new Date(seconds * 1000).toISOString();
      const time = increment < 60 ? iso.slice(11, 19) : iso.slice(11, 16);
      if (iso.slice(0, 10) === day) return time;
      day = iso.slice(0, 10);
      return `${time}\n${day}`;
    });
  }

  // What a message of the stream is, from its topic: a device's request,
  // or the agent's reply to one ("…/inbox", "…/info/inbox",
  // "…/error/inbox"), or a command of the agent.
  function kindOf(entry) {
    if (entry.topic === '/createConnector' || entry.topic.startsWith('/certBack/')) return 'provision';
    const levels = shortTopic(entry).split('/');
    const reply = levels[levels.length - 1] === 'inbox';
    if (reply) {
      levels.pop();
      if (['info', 'error'].includes(levels[levels.length - 1])) levels.pop();
    }
    const [first, second, third, fourth, fifth] = levels;
    const n = levels.length;
    let kind = '';
    if (n === 1) {
      kind = { ping: 'ping', inventory: 'inventory', error: 'error report', delete: 'deprovision',
        checkExpireDate: 'expiry check', renewCertificate: 'renewal', sensor: 'create sensor' }[first] || '';
    } else if (first === 'sensor') {
      if (second === 'create' && n === 2) kind = 'create sensor';
      else if (second === 'job' || third === 'job') kind = `job: ${levels[n - 1]} sensor`;
      else if (n === 2) kind = 'push';
      else if (n === 3 && (third === 'update' || third === 'delete')) kind = `${third} sensor`;
      else if (n === 3 && third === 'error') kind = 'error report';
      else if (n === 3 && third === 'metric') kind = 'create metrics';
      else if (n === 4 && third === 'metric' && (fourth === 'update' || fourth === 'delete')) kind = `${fourth} metrics`;
      else if (n === 5 && third === 'metric' && fifth === 'inventory') kind = 'describe metric';
      else if (n === 5 && third === 'metric' && fifth === 'error') kind = 'error report';
    }
    return kind;
  }

  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key.startsWith('data-')) node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  function when(seconds) {
    if (!seconds) return '—';
    return new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  function expiry(seconds) {
    if (!seconds) return el('span', {}, '—');
    const days = Math.floor((seconds * 1000 - Date.now()) / 86400000);
    return el('span', { class: days < 30 ? 'soon' : '' },
      when(seconds).slice(0, 10), ' ', el('span', { class: 'quiet' }, `(${days} days left)`));
  }

  function notice(text, bad) {
    const box = document.getElementById('notice');
    box.textContent = text;
    box.className = bad ? 'bad' : '';
    box.hidden = false;
  }

  async function act(action, body) {
    try {
      const response = await fetch(`api/actions/${action}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kavro-Token': token },
        body: JSON.stringify(body || {}),
      });
      const answer = await response.json().catch(() => ({}));
      if (response.ok && answer.ok) notice(`${action}: done`, false);
      else notice(`${action}: ${answer.error || 'refused'} (HTTP ${response.status})`, true);
    } catch (error) {
      notice(`${action}: ${error}`, true);
    }
  }

  document.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const action = button.dataset.action;
    const body = { client: selected };
    if (action === 'create-sensor-job') body.name = document.getElementById('job-name').value;
    if (action === 'fail-next') body.code = Number(document.getElementById('error-code').value);
    if (action === 'delete-sensor-job') body.sensorId = button.dataset.sensor;
    act(action, body);
  });

  document.querySelector('#devices tbody').addEventListener('click', (event) => {
    const row = event.target.closest('tr[data-client]');
    if (row) {
      selected = row.dataset.client;
      render();
    }
  });

  function renderDevices() {
    const body = document.querySelector('#devices tbody');
    body.replaceChildren(...state.devices.map((device) => el('tr',
      { 'data-client': device.clientId, class: device.clientId === selected ? 'selected' : '' },
      el('td', {}, device.clientId, device.deprovisioned ? el('span', { class: 'quiet' }, ' (deprovisioned)') : null),
      el('td', {}, when(device.provisionedAt)),
      el('td', {}, expiry(device.certificateNotAfter),
        device.renewals ? el('span', { class: 'quiet' }, ` · renewed ${device.renewals}×`) : null),
      el('td', {}, el('span', { class: device.connected ? 'pill ok' : 'pill' }, device.connected ? 'connected' : 'not connected'),
        !device.connected && device.lastSeen ? el('span', { class: 'quiet seen' }, `last seen ${when(device.lastSeen)}`) : null),
      el('td', {}, String(device.requests)))));
    document.getElementById('no-devices').hidden = state.devices.length > 0;
    const config = page.deviceConfig ? `'${page.deviceConfig.replace(/'/g, "'\\''")}'` : 'CONFIG';
    document.getElementById('provision-command').textContent = `kavro-device -c ${config} provision`;
  }

  function numeric(text) {
    if (text === 'true') return 1;
    if (text === 'false') return 0;
    const value = Number(text);
    return text !== '' && Number.isFinite(value) ? value : null;
  }

  // The last values, newest first, where no plot can be drawn.
  function tableFor(metric, container) {
    const rows = metric.history.slice(-10).reverse().map((sample) => el('tr', {},
      el('td', {}, when(sample[0])), el('td', {}, shown(sample[1]))));
    if (!rows.length) return;
    const unit = unitSymbol(metric);
    container.replaceChildren(el('table', { class: 'samples' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Time'), el('th', {}, unit ? `Value (${unit})` : 'Value'))),
      el('tbody', {}, ...rows)));
  }

  function plotFor(key, metric, container) {
    if (!plotting) {
      tableFor(metric, container);
      return;
    }
    const xs = metric.history.map((sample) => sample[0]);
    const ys = metric.history.map((sample) => numeric(sample[1]));
    if (!ys.some((value) => value !== null)) return;
    let plot = plots[key];
    const width = Math.max(300, container.clientWidth || 600);
    if (!plot) {
      plot = new uPlot({
        width, height: 150,
        scales: { x: { time: true } },
        legend: { show: false },
        axes: [
          { label: 'time (UTC)', values: timeTicks, space: 60 },
          { label: unitSymbol(metric) || metric.valueAnnotation || metric.valueType },
        ],
        series: [{}, { label: metric.name || metric.metricId, stroke: '#2a6fdb', width: 2, points: { show: true, size: 5 } }],
      }, [xs, ys], container);
      plots[key] = plot;
    } else {
      container.append(plot.root);
      plot.setData([xs, ys]);
    }
  }

  function renderDevice() {
    const device = state.devices.find((d) => d.clientId === selected);
    document.getElementById('device').hidden = !device;
    if (!device) return;
    document.getElementById('device-title').textContent = device.clientId;
    document.getElementById('no-plots').hidden = plotting;
    const sensors = document.getElementById('sensors');
    const kept = new Set();
    const boxes = [];
    const later = [];
    for (const sensor of device.sensors) {
      const metrics = sensor.metrics.map((metric) => {
        const key = `${device.clientId}/${sensor.sensorId}/${metric.metricId}`;
        kept.add(key);
        const plot = el('div', { class: 'plot', 'data-key': key });
        later.push([key, metric, plot]);
        const kind = metric.valueUnit || `${metric.valueType}${metric.valueAnnotation ? ' · ' + metric.valueAnnotation : ''}`;
        return el('div', { class: 'metric', 'data-metric': metric.metricId },
          el('div', {},
            el('strong', {}, metric.name || '(no name)'), ' ',
            el('span', { class: 'quiet' }, `${metric.metricId} · ${kind}`), ' — latest ',
            el('span', { class: 'value' }, shown(metric.value)),
            unitSymbol(metric) && metric.value !== '' ? ` ${unitSymbol(metric)}` : '', ' ',
            el('span', { class: 'quiet' }, metric.lastUpdated ? `at ${when(metric.lastUpdated)}` : '')),
          plot);
      });
      boxes.push(el('div', { class: 'sensor', 'data-sensor': sensor.sensorId },
        el('div', { class: 'sensor-head' },
          el('h3', {}, sensor.name), el('span', { class: 'quiet' }, sensor.sensorId),
          el('button', { type: 'button', 'data-action': 'delete-sensor-job', 'data-sensor': sensor.sensorId }, 'Delete sensor job')),
        metrics.length ? null : el('p', { class: 'quiet' }, 'No metric yet.'),
        ...metrics));
    }
    if (!boxes.length) boxes.push(el('p', { class: 'quiet' }, 'No sensor yet.'));
    sensors.replaceChildren(...boxes);
    for (const [key, metric, container] of later) plotFor(key, metric, container);
    for (const key of Object.keys(plots)) {
      if (!kept.has(key)) {
        plots[key].destroy();
        delete plots[key];
      }
    }
  }

  function pretty(payload) {
    try {
      return JSON.stringify(JSON.parse(payload), null, 2);
    } catch (_) {
      return payload;
    }
  }

  // A device's own topics without the common "/v1.0/<client id>/".
  function shortTopic(entry) {
    const prefix = `/v1.0/${entry.clientId}/`;
    return entry.clientId && entry.topic.startsWith(prefix) ? entry.topic.slice(prefix.length) : entry.topic;
  }

  function renderStream() {
    const list = document.getElementById('stream');
    const fresh = state.stream.filter((entry) => entry.seq > lastSeq).reverse();
    for (const entry of fresh) {
      const error = entry.topic.includes('/error/') || entry.topic.endsWith('/error');
      const time = new Date(entry.at).toISOString().slice(11, 23);
      list.prepend(el('li', { class: `${entry.direction}${error ? ' error' : ''}`, 'data-seq': String(entry.seq) },
        el('details', {},
          el('summary', {},
            el('span', { class: 'dir', title: entry.direction }, entry.direction === 'request' ? '→' : '←'),
            el('span', { class: 'quiet' }, time), ' ', el('strong', {}, entry.clientId || '?'), ' ',
            el('span', { class: 'kind' }, kindOf(entry)), ' ',
            el('span', { class: 'topic', title: entry.topic }, shortTopic(entry))),
          el('pre', {}, pretty(entry.payload)))));
      lastSeq = Math.max(lastSeq, entry.seq);
    }
    while (list.children.length > 300) list.lastElementChild.remove();
  }

  function render() {
    if (!state) return;
    const broker = document.getElementById('broker');
    broker.textContent = state.brokerConnected ? 'broker: connected' : 'broker: not reachable';
    broker.className = state.brokerConnected ? 'pill ok' : 'pill bad';
    // Only what can be done now: a running broker is not started again.
    const offered = { 'start-broker': !state.brokerConnected, 'stop-broker': state.brokerConnected, 'restart-broker': true };
    for (const [action, now] of Object.entries(offered)) {
      const button = document.querySelector(`button[data-action="${action}"]`);
      button.disabled = !page.brokerActions || !now;
      button.title = page.brokerActions ? '' : 'this simulator runs outside a development stack';
    }
    if (!selected || !state.devices.some((d) => d.clientId === selected)) {
      const last = state.devices[state.devices.length - 1];
      selected = last ? last.clientId : null;
    }
    renderDevices();
    renderDevice();
    renderStream();
  }

  let fetching = false;
  let again = false;
  async function refresh() {
    if (fetching) {
      again = true;
      return;
    }
    fetching = true;
    try {
      const response = await fetch('api/state', { cache: 'no-store' });
      if (response.ok) {
        state = await response.json();
        render();
      }
    } catch (_) {
      // The simulator is away; the event stream says when it is back.
    } finally {
      fetching = false;
      if (again) {
        again = false;
        refresh();
      }
    }
  }

  const live = document.getElementById('live');
  const events = new EventSource('api/events');
  events.addEventListener('change', refresh);
  events.onopen = () => { live.textContent = 'live'; live.className = 'pill ok'; };
  events.onerror = () => {
    if (events.readyState !== EventSource.CLOSED) {
      live.textContent = 'simulator away';
      live.className = 'pill bad';
      return;
    }
    // Refused (too many pages of the simulator are open): the page still
    // follows the state, more slowly.
    live.textContent = 'no live updates: too many pages open';
    live.className = 'pill bad';
    setInterval(refresh, 5000);
  };
  fetch('api/page', { cache: 'no-store' })
    .then((response) => (response.ok ? response.json() : page))
    .then((answer) => { page = answer; render(); })
    .catch(() => {});
  if (!token) notice('No token in this address: the actions will be refused (kavro-dev-stack env gives the address with it).', true);
  refresh();
})();
