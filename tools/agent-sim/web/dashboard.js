// SPDX-License-Identifier: MIT
// The simulator's page: fetches /api/state whenever /api/events says that
// something changed, and sends the actions with the token from the address
// ("#token=..."). Every text that a device sent is put in as text, never as
// markup.
'use strict';

(function () {
  const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
  const plots = {};  // "client/sensor/metric" -> uPlot
  let selected = null;
  let lastSeq = 0;
  let state = null;

  // Reached by the browser test: the plots and the last state.
  window.dashboard = { plots, get state() { return state; } };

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
      el('td', {}, el('span', { class: device.connected ? 'pill ok' : 'pill' }, device.connected ? 'connected' : 'not connected')),
      el('td', {}, String(device.requests)))));
    document.getElementById('no-devices').hidden = state.devices.length > 0;
  }

  function numeric(text) {
    if (text === 'true') return 1;
    if (text === 'false') return 0;
    const value = Number(text);
    return text !== '' && Number.isFinite(value) ? value : null;
  }

  function plotFor(key, metric, container) {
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
            el('span', { class: 'value' }, metric.value === '' ? '—' : metric.value), ' ',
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
  events.onerror = () => { live.textContent = 'simulator away'; live.className = 'pill bad'; };
  if (!token) notice('No token in this address: the actions will be refused (kavro-dev-stack env gives the address with it).', true);
  refresh();
})();
