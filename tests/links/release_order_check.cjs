#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// A released QoS 2 message overtaken by a later QoS 0 one on a node of the
// development stack's cluster must still reach its subscriber. One node with
// its Redis store in a scratch folder: the subscriber takes "t" at QoS 2; a
// publisher's QoS 2 message is stored, then the store holds writes while the
// publisher releases it; once the release waits to go into the subscriber's
// session, a third client sends a QoS 0 message to "t" (numbered after it,
// it skips the sessions and goes first once the store lets go). Each is waited for with
// a bounded wait.
// Usage: release_order_check.cjs [BROKER]   (needs node, redis-server,
// openssl and the npm folders of tools/kavro-dev-stack/aedes and cluster)
'use strict'
const fs = require('fs')
const os = require('os')
const path = require('path')
const tls = require('tls')
const { execFileSync, spawn } = require('child_process')

const stack = path.join(__dirname, '..', '..', 'tools', 'kavro-dev-stack')
const broker = process.argv[2] || path.join(stack, 'aedes', 'aedes-broker.cjs')
const mqtt = require(require.resolve('mqtt-packet', { paths: [path.join(stack, 'cluster')] }))
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'release-order-'))
const socket = path.join(dir, 'redis.sock')
const children = []
const port = 20000 + (process.pid % 20000)

function finish (failure) {
  for (const child of children) child.kill('SIGKILL')
  fs.rmSync(dir, { recursive: true, force: true })
  if (failure) process.stderr.write(`release_order_check: ${failure}\n`)
  process.exit(failure ? 1 : 0)
}
setTimeout(() => finish('no verdict within 30 s'), 30000).unref()

async function until (what, test, ms = 5000) {
  for (const end = Date.now() + ms; !test(); await new Promise(resolve => setTimeout(resolve, 20))) {
    if (Date.now() > end) finish(`${what}: not within ${ms} ms`)
  }
}

function client (id, seen) {
  const packets = seen || []
  const conn = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false })
  conn.on('error', () => {})
  const parser = mqtt.parser()
  parser.on('packet', p => {
    packets.push(p)
    if (p.cmd === 'publish' && p.qos === 2) conn.write(mqtt.generate({ cmd: 'pubrec', messageId: p.messageId }))
    if (p.cmd === 'pubrel') conn.write(mqtt.generate({ cmd: 'pubcomp', messageId: p.messageId }))
  })
  conn.on('data', data => parser.parse(data))
  conn.write(mqtt.generate({ cmd: 'connect', protocolId: 'MQTT', protocolVersion: 4, clientId: id, clean: false, keepalive: 60 }))
  return { packets, send: packet => conn.write(mqtt.generate(packet)), has: cmd => packets.some(p => p.cmd === cmd) }
}

async function main () {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' })
  fs.writeFileSync(path.join(dir, 'acl'), 'topic readwrite #\n')
  fs.writeFileSync(path.join(dir, 'node.conf'), [`listener ${port} 127.0.0.1`, `cafile ${dir}/cert.pem`,
    `certfile ${dir}/cert.pem`, `keyfile ${dir}/key.pem`, `acl_file ${dir}/acl`, `redis_socket ${socket}`, ''].join('\n'))
  children.push(spawn('redis-server', ['--port', '0', '--unixsocket', socket, '--unixsocketperm', '700', '--dir', dir,
    '--save', ''], { stdio: 'ignore' }))
  await until('redis', () => fs.existsSync(socket))
  const node = spawn('node', [broker, path.join(dir, 'node.conf')], { stdio: ['ignore', 'pipe', 'inherit'] })
  children.push(node)
  let log = ''
  node.stdout.on('data', data => { log += data })
  await until('the node listening', () => log.includes(`port ${port}`), 10000)

  const subscriber = client('subscriber')
  await until('the subscriber connected', () => subscriber.has('connack'))
  subscriber.send({ cmd: 'subscribe', messageId: 1, subscriptions: [{ topic: 't', qos: 2 }] })
  await until('the subscription', () => subscriber.has('suback'))
  const other = client('other')
  const publisher = client('publisher')
  await until('both publishers connected', () => other.has('connack') && publisher.has('connack'))
  publisher.send({ cmd: 'publish', topic: 't', payload: 'released', qos: 2, messageId: 7 })
  await until('the PUBREC', () => publisher.has('pubrec'))

  execFileSync('redis-cli', ['-s', socket, 'CLIENT', 'PAUSE', '1000', 'WRITE'], { stdio: 'ignore' })
  publisher.send({ cmd: 'pubrel', messageId: 7 })
  // The release numbered and waiting for the store, as a device's resent
  // release after a failover while the other devices come back.
  const held = () => /blocked_clients:[1-9]/.test(execFileSync('redis-cli', ['-s', socket, 'INFO', 'clients']).toString())
  await until('the release held by the store', held, 900)
  other.send({ cmd: 'publish', topic: 't', payload: 'plain', qos: 0 })
  await until('the PUBCOMP', () => publisher.has('pubcomp'))
  const got = text => subscriber.packets.some(p => p.cmd === 'publish' && p.payload.toString() === text)
  await until('the QoS 0 message at the subscriber', () => got('plain'))
  // The released message went to the emitter before the PUBCOMP; a second
  // of grace for its way to the subscriber.
  await until('the released message at the subscriber', () => got('released'), 1000)
  finish()
}

main().catch(error => finish(error.stack))
