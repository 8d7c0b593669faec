#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// The development stack's second broker: aedes (a Node.js MQTT broker, pinned
// in package.json beside this file) under the stack's rules, so that the
// library meets another MQTT implementation than mosquitto. It reads the same
// words that kavro-dev-stack writes for mosquitto, a subset of mosquitto.conf
// and of its ACL file, and keeps them as mosquitto does:
//   - a TLS listener per "listener PORT HOST" block, with its cafile,
//     certfile, keyfile and optional crlfile; "require_certificate true"
//     refuses a peer without a certificate that the cafile verifies, and
//     "use_identity_as_username true" makes the certificate's common name the
//     user name, whatever the client sent;
//   - on a listener without client certificates, a client that brings a user
//     name is refused (the stack's password file is empty), one without is
//     anonymous;
//   - the ACL file: "topic" lines before any "user" line for anonymous
//     clients, after "user NAME" for that user, "pattern" lines for every
//     named user with %u (user name) and %c (client id) put in. A publish the
//     ACL refuses is acknowledged and dropped, a subscription it refuses gets
//     128 in the SUBACK, and no message goes to a client that may not read it;
//   - "set_tcp_nodelay true", and sessions kept in memory across
//     reconnection for as long as the broker runs, every message of a client
//     away kept (mosquitto's max_queued_messages has no counterpart here);
//   - each PUBREL of a kept session keeps its own place in the store (aedes
//     0.51 mixes them up, see distinctReleases);
//   - the message ids of a kept session go on across its connections (aedes
//     0.51 starts again from 1 and mixes up the messages of its store);
//   - a client's QoS 2 message is delivered once, and a PUBREL for an id no
//     longer held gets its PUBCOMP, as MQTT wants (completeEveryReleaseOnce:
//     aedes 0.51 gets both wrong);
//   - "redis_socket PATH" (not a mosquitto word): sessions and messages kept
//     in and passed through the Redis server on that Unix socket, with the
//     store and emitter of ../cluster (set up by its setup.sh), so that
//     several such brokers form one cluster (kavro-dev-stack start
//     --cluster 2);
//   - connection notices in mosquitto's words in the log (standard output)
//     and on $SYS/broker/log/N, which the simulator's page follows; a line
//     per denied packet too unless the "log_type" lines leave out "all".
// Usage: aedes-broker.cjs CONFIG_FILE
'use strict'

const fs = require('fs')
const tls = require('tls')

function fail (message) {
  process.stderr.write(`aedes-broker: ${message}\n`)
  process.exit(1)
}

function stamp () {
  return new Date().toISOString().slice(11, 19)
}

let quiet = false
function log (line) {
  process.stdout.write(`${stamp()}: ${line}\n`)
}
function debug (line) {
  if (!quiet) log(line)
}

// ---- configuration -------------------------------------------------------

function readConfig (path) {
  const config = { aclFile: null, noDelay: false, logTypes: [], listeners: [], redisSocket: null }
  let listener = null
  const lines = fs.readFileSync(path, 'utf8').split('\n')
  lines.forEach((raw, index) => {
    const line = raw.trim()
    if (line === '' || line.startsWith('#')) return
    const space = line.search(/\s/)
    const key = space < 0 ? line : line.slice(0, space)
    const value = space < 0 ? '' : line.slice(space).trim()
    const where = `${path} line ${index + 1}`
    const flag = () => {
      if (value !== 'true' && value !== 'false') fail(`${where}: ${key} takes true or false`)
      return value === 'true'
    }
    const inListener = () => {
      if (listener === null) fail(`${where}: ${key} belongs to a listener`)
      return listener
    }
    switch (key) {
      case 'listener': {
        const [port, host] = value.split(/\s+/)
        if (!/^[0-9]+$/.test(port) || Number(port) < 1 || Number(port) > 65535 || !host) {
          fail(`${where}: listener takes PORT HOST`)
        }
        listener = { port: Number(port), host, requireCertificate: false, identity: false }
        config.listeners.push(listener)
        break
      }
      case 'cafile': inListener().cafile = value; break
      case 'certfile': inListener().certfile = value; break
      case 'keyfile': inListener().keyfile = value; break
      case 'crlfile': inListener().crlfile = value; break
      case 'require_certificate': inListener().requireCertificate = flag(); break
      case 'use_identity_as_username': inListener().identity = flag(); break
      case 'acl_file': config.aclFile = value; break
      case 'set_tcp_nodelay': config.noDelay = flag(); break
      case 'log_type': config.logTypes.push(value); break
      case 'redis_socket': config.redisSocket = value; break
      default:
        fail(`${where}: unknown setting ${key}`)
    }
  })
  if (config.listeners.length === 0) fail(`${path}: no listener`)
  for (const l of config.listeners) {
    if (!l.cafile || !l.certfile || !l.keyfile) fail(`${path}: listener ${l.port} needs cafile, certfile and keyfile`)
    if (l.identity && !l.requireCertificate) fail(`${path}: listener ${l.port}: an identity needs a certificate`)
  }
  if (!config.aclFile) fail(`${path}: no acl_file (every client would have every right)`)
  return config
}

// The ACL file in mosquitto's words: rules of { access, filter } for
// anonymous clients, per user, and patterns for every named user.
function readAcl (path) {
  const acl = { anonymous: [], users: new Map(), patterns: [] }
  let rules = acl.anonymous
  fs.readFileSync(path, 'utf8').split('\n').forEach((raw, index) => {
    const line = raw.trim()
    if (line === '' || line.startsWith('#')) return
    const where = `${path} line ${index + 1}`
    const words = line.split(/\s+/)
    const rule = () => {
      let access = 'readwrite'
      let filter = words.slice(1).join(' ')
      if (['read', 'write', 'readwrite', 'deny'].includes(words[1])) {
        access = words[1]
        filter = words.slice(2).join(' ')
      }
      if (filter === '') fail(`${where}: no topic`)
      if (access === 'deny') fail(`${where}: deny rules are not supported`)
      return { access, filter }
    }
    if (words[0] === 'user') {
      if (words.length !== 2) fail(`${where}: user takes one name`)
      rules = acl.users.get(words[1]) || []
      acl.users.set(words[1], rules)
    } else if (words[0] === 'topic') {
      rules.push(rule())
    } else if (words[0] === 'pattern') {
      acl.patterns.push(rule())
    } else {
      fail(`${where}: unknown ACL line`)
    }
  })
  return acl
}

// ---- topic rules -----------------------------------------------------------

// Whether `filter` (an ACL topic, with + and #) matches the topic name.
// Wildcards at the start match no topic beginning with $.
function filterMatches (filter, topic) {
  if (topic.startsWith('$') && (filter.startsWith('+') || filter.startsWith('#'))) return false
  const f = filter.split('/')
  const t = topic.split('/')
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return true
    if (i >= t.length) return false
    if (f[i] !== '+' && f[i] !== t[i]) return false
  }
  return f.length === t.length
}

// Whether every topic that the subscription `sub` matches is matched by the
// ACL topic `filter`.
function filterCovers (filter, sub) {
  if (sub.startsWith('$') !== filter.startsWith('$') && (filter.startsWith('+') || filter.startsWith('#'))) {
    return false
  }
  const f = filter.split('/')
  const s = sub.split('/')
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return true
    if (i >= s.length) return false
    if (s[i] === '#') return false
    if (f[i] === '+') continue
    if (s[i] === '+' || f[i] !== s[i]) return false
  }
  return f.length === s.length
}

// The rules that apply to a client: its user's or the anonymous ones, and
// the patterns for a named user whose name and id can stand in a topic.
function rulesFor (acl, client) {
  const user = client.kavroUser
  if (user === null || user === undefined) return acl.anonymous
  const rules = (acl.users.get(user) || []).slice()
  const plain = s => typeof s === 'string' && s !== '' && !/[/+#]/.test(s)
  if (plain(user) && plain(client.id)) {
    for (const p of acl.patterns) {
      rules.push({ access: p.access, filter: p.filter.replace(/%u/g, user).replace(/%c/g, client.id) })
    }
  }
  return rules
}

function allowed (acl, client, want, test) {
  return rulesFor(acl, client).some(r => r.access.includes(want) && test(r.filter))
}

// ---- the broker --------------------------------------------------------------

function commonName (socket) {
  const certificate = socket.getPeerCertificate()
  const cn = certificate && certificate.subject ? certificate.subject.CN : undefined
  return typeof cn === 'string' && cn !== '' ? cn : null
}

// A QoS 2 message from a client as MQTT 3.1.1 (4.3.3) has it: the PUBREL
// takes the stored message out, it is delivered once, and a PUBREL for an id
// no longer held (sent again after a link lost with the PUBCOMP) gets its
// PUBCOMP with nothing delivered. aedes 0.51 gets both wrong: it takes such a
// release for an error and closes the connection (and the client, which
// resends the release on every reconnection, is never let back), and it drops
// the stored message only after the PUBCOMP went out, so that a release
// resent after a link lost in between delivers the message a second time.
function completeEveryReleaseOnce (persistence) {
  const get = persistence.incomingGetPacket.bind(persistence)
  const del = persistence.incomingDelPacket.bind(persistence)
  persistence.incomingGetPacket = (client, packet, cb) => {
    get(client, packet, (err, stored) => {
      if (err || !stored) return cb(null, { cmd: 'publish', messageId: packet.messageId, kavroGone: true })
      del(client, packet, () => cb(null, stored))
    })
  }
  // Already taken out by the release.
  persistence.incomingDelPacket = (client, packet, cb) => process.nextTick(cb)
  return persistence
}

// In a cluster the same, with the release made safe against the node's
// death: taking the message out of the shared store and handing it to every
// node are one Redis transaction (MULTI: DEL of the stored message, PUBLISH
// of it on the emitter's channel), so a node killed in between has done
// both or neither. Taken out first and handed over after, a message was lost
// when the node died between the two (the client, back on another node,
// resends its PUBREL and finds nothing); handed over first, it would be
// delivered twice. The key is aedes-persistence-redis' own for an incoming
// packet (its version is pinned in ../cluster/package-lock.json).
function releaseWithTheMessage (persistence, mq) {
  const get = persistence.incomingGetPacket.bind(persistence)
  const releases = new WeakMap() // the released message's payload -> its key
  persistence.incomingGetPacket = (client, packet, cb) => {
    get(client, packet, (err, stored) => {
      if (err || !stored) return cb(null, { cmd: 'publish', messageId: packet.messageId, kavroGone: true })
      releases.set(stored.payload, `incoming:${encodeURIComponent(client.id)}:${packet.messageId}`)
      cb(null, stored)
    })
  }
  persistence.incomingDelPacket = (client, packet, cb) => process.nextTick(cb)
  const emit = mq.emit.bind(mq)
  // aedes hands the emitter a copy of the message with the same payload.
  mq.emit = (message, done) => {
    const key = releases.get(message.payload)
    if (key === undefined) return emit(message, done)
    releases.delete(message.payload)
    const connection = mq.pubConn
    mq.pubConn = {
      publish: (channel, payload) => connection.multi().del(key).publish(channel, payload).exec()
        .then(results => {
          const failed = results.find(([error]) => error)
          if (failed) throw failed[0]
        })
    }
    try {
      emit(message, done)
    } finally {
      mq.pubConn = connection
    }
  }
  return persistence
}

// The store of aedes-persistence 9 finds the entry that a message's PUBREL
// replaces by the broker's id and counter, or else by the message id; a
// PUBREL has neither of the first two, so it matches any PUBREL already
// stored (the first one takes the new message id) and the message itself
// stays in the store as unreleased, to be sent again on the next
// reconnection. Each PUBREL gets an id and counter of its own here.
function distinctReleases (persistence) {
  const update = persistence.outgoingUpdate.bind(persistence)
  persistence.outgoingUpdate = (client, packet, cb) => {
    if (packet.cmd === 'pubrel' && packet.brokerId === undefined) {
      packet.brokerId = 'kavro-pubrel'
      packet.brokerCounter = packet.messageId
    }
    update(client, packet, cb)
  }
  return persistence
}

// aedes numbers every message with its node's id and a counter, and drops
// one for a client as a duplicate unless its counter is above the highest
// it has already given that client from that node. But a message reaches
// its subscribers in the order the node finished handling it, not the order
// it was numbered in: a QoS 1 or 2 message first goes into the sessions of
// the store, which a QoS 0 one skips, and a released QoS 2 message waits for
// the store first. A QoS 0 message numbered after a released one and
// delivered before it (a connection notice on $SYS/broker/log/N, when the
// devices come back on the other node of a cluster and resend their
// releases) made aedes drop the released one, lost. Only a message that
// really came twice (by two overlapping subscriptions of the client) is
// dropped here: its node and counter already given to the client.
function dropOnlyRepeats (client) {
  const recent = 1024 // counters kept per node: a repeat follows closely
  const given = new Map() // node id -> the counters lately given, oldest first
  let counter = null // of the message being delivered
  client.duplicates = new Proxy({}, {
    get: (_, node) => {
      const counters = given.get(node)
      return counter !== null && counters && counters.has(counter) ? Infinity : undefined
    },
    set: (_, node, value) => {
      let counters = given.get(node)
      if (!counters) given.set(node, (counters = new Set()))
      counters.add(value)
      if (counters.size > recent) counters.delete(counters.values().next().value)
      return true
    },
    deleteProperty: (_, node) => given.delete(node) || true
  })
  for (const name of ['deliver0', 'deliverQoS']) {
    const deliver = client[name]
    client[name] = function (packet, cb) {
      const outer = counter
      counter = packet.brokerCounter
      try {
        return deliver.call(this, packet, cb)
      } finally {
        counter = outer
      }
    }
  }
}

function main () {
  const args = process.argv.slice(2)
  if (args.length !== 1) fail('usage: aedes-broker.cjs CONFIG_FILE')
  const config = readConfig(args[0])
  quiet = config.logTypes.length > 0 && !config.logTypes.includes('all')
  const acl = readAcl(config.aclFile)

  // One broker alone keeps its sessions in memory; a node of a cluster keeps
  // them in Redis, and its messages go to every node through Redis.
  let store
  let mq
  if (config.redisSocket) {
    const cluster = require('path').join(__dirname, '..', 'cluster')
    const load = name => require(require.resolve(name, { paths: [cluster] }))
    const redis = { path: config.redisSocket }
    mq = load('mqemitter-redis')(redis)
    store = releaseWithTheMessage(load('aedes-persistence-redis')(redis), mq)
  } else {
    store = completeEveryReleaseOnce(require('aedes-persistence')())
  }
  // Client ids of MQTT 3.1 longer than 23 bytes, as mosquitto takes them.
  const broker = require('aedes')({
    persistence: distinctReleases(store),
    mq,
    maxClientsIdLength: 65535
  })

  const notice = line => {
    log(line)
    broker.publish({ topic: '$SYS/broker/log/N', payload: Buffer.from(`${stamp()}: ${line}`), qos: 0, retain: false },
      () => {})
  }

  broker.authenticate = (client, username, password, done) => {
    // Before the kept session's subscriptions take its deliver functions.
    dropOnlyRepeats(client)
    const listener = client.conn.kavroListener
    if (listener && listener.identity) {
      client.kavroUser = client.conn.kavroIdentity
      return done(null, client.kavroUser !== null)
    }
    if (username !== undefined && username !== null) {
      // The stack's password file is empty: no name is known.
      notice(`Client ${client.id} disconnected, not authorised.`)
      const error = new Error('not authorised')
      error.returnCode = 5
      return done(error, false)
    }
    client.kavroUser = null
    done(null, true)
  }
  broker.authorizeSubscribe = (client, sub, done) => {
    const ok = allowed(acl, client, 'read', filter => filterCovers(filter, sub.topic))
    if (!ok) debug(`Denied SUBSCRIBE of ${client.id} to ${sub.topic}`)
    done(null, ok ? sub : null)
  }
  broker.authorizeForward = (client, packet) =>
    allowed(acl, client, 'read', filter => filterMatches(filter, packet.topic)) ? packet : null
  // Refused publishes are acknowledged as usual and go no further, as with
  // mosquitto (MQTT lets a broker either do that or close the connection).
  broker.authorizePublish = (client, packet, done) => done(null)
  const publish = broker.publish.bind(broker)
  broker.publish = (packet, client, done) => {
    if (typeof client === 'function') return publish(packet, client)
    if (packet.kavroGone) return setImmediate(done)
    if (client && !allowed(acl, client, 'write', filter => filterMatches(filter, packet.topic))) {
      debug(`Denied PUBLISH from ${client.id} to ${packet.topic}`)
      return setImmediate(done)
    }
    publish(packet, client, done)
  }

  // aedes numbers the messages of each new connection from 1 again, while
  // the kept session may still hold messages of the last one under such
  // numbers (sent and not yet acknowledged, or released and not completed).
  // A number given twice makes its store replace the wrong entry: a message
  // is then lost, or sent again on a later reconnection. The numbering goes
  // on across the connections of a client id instead, as with mosquitto.
  const nextIds = new Map()
  broker.on('client', client => {
    if (!client.clean && nextIds.has(client.id)) client._nextId = nextIds.get(client.id)
  })
  broker.on('clientDisconnect', client => {
    if (client.clean) nextIds.delete(client.id); else nextIds.set(client.id, client._nextId)
  })

  broker.on('clientReady', client => {
    const conn = client.conn
    const user = client.kavroUser === null ? '' : `, u'${client.kavroUser}'`
    notice(`New client connected from ${conn.remoteAddress}:${conn.remotePort} as ${client.id} ` +
      `(c${client.clean ? 1 : 0}${user}).`)
  })
  broker.on('clientDisconnect', client => notice(`Client ${client.id} disconnected.`))
  broker.on('clientError', (client, err) => debug(`Client ${client.id} error: ${err.message}`))
  broker.on('connectionError', (client, err) => debug(`Connection error: ${err.message}`))

  const servers = config.listeners.map(listener => {
    const options = {
      ca: fs.readFileSync(listener.cafile),
      cert: fs.readFileSync(listener.certfile),
      key: fs.readFileSync(listener.keyfile),
      requestCert: listener.requireCertificate,
      rejectUnauthorized: listener.requireCertificate
    }
    if (listener.crlfile) options.crl = fs.readFileSync(listener.crlfile)
    const server = tls.createServer(options, socket => {
      socket.kavroListener = listener
      socket.kavroIdentity = listener.identity ? commonName(socket) : null
      broker.handle(socket)
    })
    server.on('connection', socket => {
      if (config.noDelay) socket.setNoDelay(true)
    })
    server.on('tlsClientError', (err, socket) => {
      log(`OpenSSL Error on connection from ${socket.remoteAddress}: ${err.message}`)
    })
    server.on('error', err => fail(`listener ${listener.port}: ${err.message}`))
    server.listen(listener.port, listener.host, () => log(`Opening ipv4 listen socket on port ${listener.port}.`))
    return server
  })

  const stop = signal => {
    log(`${signal} received, stopping.`)
    servers.forEach(s => s.close())
    broker.close(() => process.exit(0))
    setTimeout(() => process.exit(0), 2000).unref()
  }
  process.on('SIGTERM', () => stop('SIGTERM'))
  process.on('SIGINT', () => stop('SIGINT'))
  log(`aedes ${require('aedes/package.json').version} on Node.js ${process.version} starting`)
}

main()
