// A Yjs collaboration service for tests: one Y.Doc per (room, kind), the
// y-sync and awareness protocol over WebSocket on /api/v1/loomwell/{room}/ws,
// a bearer sub-protocol check, and an HTTP control endpoint on the same port
// through which a test scripts refusals, closes, hangs and stalls, reads each
// document and edits it as another peer. Everything lives in memory unless a
// state file is given, in which case every applied update is appended to it
// synchronously so that a SIGKILLed service restarts with its documents.

import http from 'node:http'
import fs from 'node:fs'
import { timingSafeEqual, createHash } from 'node:crypto'
import { WebSocketServer } from 'ws'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'

const MESSAGE_SYNC = 0
const MESSAGE_AWARENESS = 1
const DEFAULT_KIND = 'markdown'
const MAX_REQUESTS_KEPT = 50
const MAX_CLOSES_KEPT = 200
const CONTROL_BODY_LIMIT = 512 * 1024 * 1024

// The route the daemon builds: any prefix, then /api/v1/loomwell (or the
// older /api/v1/pagewick), the percent-encoded room, then /ws.
const ROUTE = /^(.*)\/api\/v1\/(loomwell|pagewick)\/([^/]+)\/ws$/

export const docKey = (room, kind) => `${room}\u0000${kind}`

const b64 = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64')
const fromB64 = (text) => new Uint8Array(Buffer.from(String(text), 'base64'))

class ControlError extends Error {
  constructor (status, message) {
    super(message)
    this.status = status
  }
}
const bad = (message) => new ControlError(400, message)

const normaliseKind = (kind) => (kind === undefined || kind === null || kind === '' ? DEFAULT_KIND : String(kind))

// The text root a text kind keeps its content in: html and its page variants
// use "html"; markdown, its page variants and readme use "markdown".
export const defaultTextRoot = (kind) => {
  if (kind === 'html' || /^html-[0-9a-z]{8}$/.test(kind)) return 'html'
  if (kind === 'markdown' || kind === 'readme' || /^markdown-[0-9a-z]{8}$/.test(kind)) return 'markdown'
  return null
}

const freshStats = () => ({
  handshakes: 0, // every upgrade request that reached this document's route
  accepted: 0, // upgrades completed with 101
  refused: 0, // scripted refusals answered
  unauthorized: 0, // 401 for a missing or wrong bearer
  hung: 0, // upgrade requests left unanswered
  open: 0, // connections open right now
  pings: 0,
  received: { syncStep1: 0, syncStep2: 0, update: 0, awareness: 0, other: 0, invalid: 0 },
  sent: { syncStep1: 0, syncStep2: 0, update: 0, awareness: 0, raw: 0 },
  closes: [], // {id, code, reason, by: 'client'|'service'|'drop'|'lost'}
  requests: [] // {protocol, userAgent, url} of the latest handshakes
})

// Values for map and array edits arrive as JSON; a few tagged objects stand
// for what JSON cannot say: {"$bytes": base64}, {"$map": {...}},
// {"$array": [...]}, {"$text": "..."}.
const toYValue = (value) => {
  if (value === null || typeof value !== 'object') return value
  if (Array.isArray(value)) return value.map(toYValue)
  const keys = Object.keys(value)
  if (keys.length === 1) {
    const [tag] = keys
    const inner = value[tag]
    if (tag === '$bytes') return fromB64(inner)
    if (tag === '$map') {
      const map = new Y.Map()
      for (const [k, v] of Object.entries(inner ?? {})) map.set(k, toYValue(v))
      return map
    }
    if (tag === '$array') {
      const arr = new Y.Array()
      arr.push((inner ?? []).map(toYValue))
      return arr
    }
    if (tag === '$text') {
      const text = new Y.Text()
      text.insert(0, String(inner ?? ''))
      return text
    }
  }
  const out = {}
  for (const [k, v] of Object.entries(value)) out[k] = toYValue(v)
  return out
}

// The reverse for reads: binary and BigInt values get tags so a test can tell
// them from plain numbers and arrays.
export const jsonSafe = (value) => {
  if (value instanceof Uint8Array) return { $bytes: b64(value) }
  if (typeof value === 'bigint') return { $bigint: value.toString() }
  if (value === undefined) return null
  if (Array.isArray(value)) return value.map(jsonSafe)
  if (value !== null && typeof value === 'object') {
    const out = {}
    for (const [k, v] of Object.entries(value)) out[k] = jsonSafe(v)
    return out
  }
  return value
}

// A root that no local code has asked for yet has no type; tell what it is
// from its content (map entries, or the first live item of its sequence).
const guessRootType = (type) => {
  if (type._map.size > 0) return 'map'
  for (let item = type._start; item !== null; item = item.right) {
    if (item.deleted) continue
    const content = item.content
    if (content instanceof Y.ContentString || content instanceof Y.ContentFormat || content instanceof Y.ContentEmbed) return 'text'
    if (content instanceof Y.ContentType && (content.type instanceof Y.XmlElement || content.type instanceof Y.XmlText)) return 'xml'
    return 'array'
  }
  return null
}

const typedRoot = (doc, name, type) => {
  switch (type) {
    case 'text': return doc.getText(name)
    case 'map': return doc.getMap(name)
    case 'array': return doc.getArray(name)
    case 'xml': return doc.getXmlFragment(name)
    default: throw bad(`unknown root type ${JSON.stringify(type)}`)
  }
}

// A copy of the document, so reads can give roots a type without fixing the
// types of the service's own document.
const copyOf = (doc) => {
  const copy = new Y.Doc({ gc: false })
  Y.applyUpdate(copy, Y.encodeStateAsUpdate(doc))
  return copy
}

const rootsJSON = (doc, only, forcedType) => {
  const copy = copyOf(doc)
  const out = {}
  const names = only ? [only] : [...copy.share.keys()]
  for (const name of names) {
    if (!copy.share.has(name) && !forcedType) { out[name] = null; continue }
    const existing = copy.share.get(name)
    let type = forcedType
    if (!type) {
      if (existing instanceof Y.Text) type = 'text'
      else if (existing instanceof Y.Map) type = 'map'
      else if (existing instanceof Y.Array) type = 'array'
      else if (existing instanceof Y.XmlFragment) type = 'xml'
      else type = guessRootType(existing)
    }
    out[name] = type === null ? null : jsonSafe(typedRoot(copy, name, type).toJSON())
  }
  copy.destroy()
  return out
}

// Walks from a root map or array along a path of keys and indices to a
// nested shared type.
const resolveTarget = (doc, op, want) => {
  const path = op.path ?? []
  if (!Array.isArray(path)) throw bad('path must be an array')
  if (typeof op.root !== 'string' || op.root === '') throw bad('root is required')
  let target
  if (path.length === 0) {
    target = typedRoot(doc, op.root, want)
  } else {
    const first = path[0]
    target = typeof first === 'number' ? doc.getArray(op.root) : doc.getMap(op.root)
    for (const step of path) {
      const next = target instanceof Y.Array ? target.get(step) : target.get(String(step))
      if (!(next instanceof Y.AbstractType)) throw bad(`path ${JSON.stringify(path)} does not lead to a shared type`)
      target = next
    }
    const ok = (want === 'text' && target instanceof Y.Text) || (want === 'map' && target instanceof Y.Map) || (want === 'array' && target instanceof Y.Array)
    if (!ok) throw bad(`path ${JSON.stringify(path)} does not lead to a ${want}`)
  }
  return target
}

const applyOp = (doc, op) => {
  if (op === null || typeof op !== 'object') throw bad('each op must be an object')
  const index = (v, name) => {
    if (!Number.isInteger(v) || v < 0) throw bad(`${name} must be a non-negative integer`)
    return v
  }
  switch (op.op) {
    case 'insert': {
      const text = resolveTarget(doc, op, 'text')
      if (typeof op.text !== 'string') throw bad('insert needs text')
      const at = index(op.index ?? text.length, 'index')
      if (at > text.length) throw bad(`index ${at} is past the end (${text.length})`)
      text.insert(at, op.text, op.attributes ?? undefined)
      return
    }
    case 'delete': {
      const text = resolveTarget(doc, op, 'text')
      const at = index(op.index, 'index')
      const len = index(op.length, 'length')
      if (at + len > text.length) throw bad(`range ${at}+${len} is past the end (${text.length})`)
      text.delete(at, len)
      return
    }
    case 'set': {
      if (typeof op.key !== 'string') throw bad('set needs a key')
      resolveTarget(doc, op, 'map').set(op.key, toYValue(op.value))
      return
    }
    case 'unset': {
      if (typeof op.key !== 'string') throw bad('unset needs a key')
      resolveTarget(doc, op, 'map').delete(op.key)
      return
    }
    case 'push': {
      if (!Array.isArray(op.values)) throw bad('push needs values')
      resolveTarget(doc, op, 'array').push(op.values.map(toYValue))
      return
    }
    case 'arrayInsert': {
      if (!Array.isArray(op.values)) throw bad('arrayInsert needs values')
      const arr = resolveTarget(doc, op, 'array')
      const at = index(op.index, 'index')
      if (at > arr.length) throw bad(`index ${at} is past the end (${arr.length})`)
      arr.insert(at, op.values.map(toYValue))
      return
    }
    case 'arrayDelete': {
      const arr = resolveTarget(doc, op, 'array')
      const at = index(op.index, 'index')
      const len = index(op.length, 'length')
      if (at + len > arr.length) throw bad(`range ${at}+${len} is past the end (${arr.length})`)
      arr.delete(at, len)
      return
    }
    default:
      throw bad(`unknown op ${JSON.stringify(op.op)}`)
  }
}

const readBody = (req) => new Promise((resolve, reject) => {
  const chunks = []
  let size = 0
  req.on('data', (chunk) => {
    size += chunk.length
    if (size > CONTROL_BODY_LIMIT) {
      reject(new ControlError(413, 'body too large'))
      req.destroy()
      return
    }
    chunks.push(chunk)
  })
  req.on('end', () => resolve(Buffer.concat(chunks)))
  req.on('error', reject)
})

const sameSecret = (a, b) => {
  // Compare digests so the comparison takes the same time whatever the lengths.
  const da = createHash('sha256').update(String(a)).digest()
  const db = createHash('sha256').update(String(b)).digest()
  return timingSafeEqual(da, db) && a.length === b.length
}

// Parses "bearer, TOKEN" (the order the daemon sends); gives the token or null.
export const bearerFrom = (header) => {
  if (typeof header !== 'string') return null
  const parts = header.split(',').map((p) => p.trim())
  if (parts.length !== 2 || parts[0].toLowerCase() !== 'bearer' || parts[1] === '') return null
  return parts[1]
}

// Room and kind from the request target, or null when it is not a
// document route. Room and kind are percent-decoded; a bad escape is an error.
export const parseRoute = (target) => {
  const q = target.indexOf('?')
  const path = q < 0 ? target : target.slice(0, q)
  const query = q < 0 ? '' : target.slice(q + 1)
  const m = ROUTE.exec(path)
  if (!m) return null
  let room
  let kind = DEFAULT_KIND
  try {
    room = decodeURIComponent(m[3])
    for (const pair of query.split('&')) {
      const eq = pair.indexOf('=')
      const name = eq < 0 ? pair : pair.slice(0, eq)
      if (name === 'kind') kind = normaliseKind(decodeURIComponent(eq < 0 ? '' : pair.slice(eq + 1)))
    }
  } catch {
    return { error: 'malformed percent-encoding' }
  }
  return { room, kind }
}

class Connection {
  constructor (service, entry, ws, id) {
    this.service = service
    this.entry = entry
    this.ws = ws
    this.id = id
    this.controlled = new Set() // awareness client ids this connection speaks for
    this.muted = false
    this.held = [] // messages held back while muted
    this.closing = null // who started the close, for the record
  }

  send (bytes, kind) {
    if (this.ws.readyState !== this.ws.OPEN) return
    if (this.muted) { this.held.push([bytes, kind]); return }
    this.entry.stats.sent[kind] = (this.entry.stats.sent[kind] ?? 0) + 1
    this.ws.send(bytes, { binary: true })
  }

  mute (on) {
    if (on === this.muted) return
    this.muted = on
    if (on) {
      // Stop reading: incoming frames (pings included) wait in the socket.
      this.ws.pause()
    } else {
      this.ws.resume()
      const held = this.held
      this.held = []
      for (const [bytes, kind] of held) this.send(bytes, kind)
    }
  }

  close (code, reason) {
    if (this.ws.readyState !== this.ws.OPEN) return
    this.closing = 'service'
    if (this.muted) { this.muted = false; this.held = []; this.ws.resume() }
    if (code === undefined || code === null) this.ws.close()
    else this.ws.close(code, reason ?? '')
  }

  drop () {
    this.closing = 'drop'
    this.ws.terminate()
  }
}

class DocEntry {
  constructor (service, room, kind) {
    this.service = service
    this.room = room
    this.kind = kind
    this.doc = new Y.Doc({ gc: true })
    this.awareness = new awarenessProtocol.Awareness(this.doc)
    // The service itself has no presence, and it keeps a peer's state until
    // the peer withdraws it or disconnects: states do not time out here, so
    // long tests see no spontaneous removals.
    clearInterval(this.awareness._checkInterval)
    this.awareness.setLocalState(null)
    this.conns = new Set()
    this.stats = freshStats()
    this.controlPeer = 0x40000000 + Math.floor(Math.random() * 0x3fffffff)
    this.doc.on('update', (update, origin) => {
      if (origin !== 'load') service.persist(this, update)
      const message = encodeSync(syncProtocol.messageYjsUpdate, update)
      for (const conn of this.conns) if (conn !== origin) conn.send(message, 'update')
    })
    this.awareness.on('update', ({ added, updated, removed }, origin) => {
      const changed = added.concat(updated, removed)
      if (origin instanceof Connection) {
        for (const id of added.concat(updated)) origin.controlled.add(id)
        for (const id of removed) origin.controlled.delete(id)
      }
      const message = encodeAwarenessMessage(awarenessProtocol.encodeAwarenessUpdate(this.awareness, changed))
      for (const conn of this.conns) if (conn !== origin) conn.send(message, 'awareness')
    })
  }

  peerStates () {
    const out = []
    for (const [clientId, state] of this.awareness.getStates()) {
      if (clientId === this.awareness.clientID) continue
      out.push({ clientId, clock: this.awareness.meta.get(clientId)?.clock ?? 0, state })
    }
    return out.sort((a, b) => a.clientId - b.clientId)
  }
}

const encodeSync = (subtype, payload) => {
  const encoder = encoding.createEncoder()
  encoding.writeVarUint(encoder, MESSAGE_SYNC)
  encoding.writeVarUint(encoder, subtype)
  encoding.writeVarUint8Array(encoder, payload)
  return encoding.toUint8Array(encoder)
}

const encodeAwarenessMessage = (update) => {
  const encoder = encoding.createEncoder()
  encoding.writeVarUint(encoder, MESSAGE_AWARENESS)
  encoding.writeVarUint8Array(encoder, update)
  return encoding.toUint8Array(encoder)
}

const keep = (list, item, max) => {
  list.push(item)
  if (list.length > max) list.splice(0, list.length - max)
}

// Takes one use of a scripted rule; a rule without `times` lasts until reset.
const takeRule = (rules, name, key) => {
  for (const k of [key, '*']) {
    const rule = rules.get(k)?.[name]
    if (!rule) continue
    if (rule.times !== undefined) {
      rule.times -= 1
      if (rule.times <= 0) delete rules.get(k)[name]
    }
    return rule
  }
  return null
}

export class CollaborationService {
  constructor ({ token, statePath = null, log = null } = {}) {
    if (typeof token !== 'string' || token === '') throw new Error('a token is required')
    this.token = token
    this.log = log ?? (() => {})
    this.docs = new Map()
    this.rules = new Map() // doc key or '*' -> {refuse, hang, close}
    this.mutedKeys = new Set() // doc keys, or '*', whose connections are muted
    this.hungSockets = new Set()
    this.nextConnId = 1
    this.statePath = statePath
    this.server = http.createServer((req, res) => this.onRequest(req, res))
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head))
    this.server.on('clientError', (err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n')
      else socket.destroy(err)
    })
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 128 * 1024 * 1024 })
    if (statePath) this.load()
  }

  // --- documents -----------------------------------------------------------

  entry (room, kind, create = true) {
    const key = docKey(room, kind)
    let entry = this.docs.get(key)
    if (!entry && create) {
      entry = new DocEntry(this, room, kind)
      this.docs.set(key, entry)
    }
    return entry ?? null
  }

  load () {
    let text
    try {
      text = fs.readFileSync(this.statePath, 'utf8')
    } catch (err) {
      if (err.code === 'ENOENT') return
      throw err
    }
    for (const line of text.split('\n')) {
      if (line === '') continue
      let record
      try { record = JSON.parse(line) } catch { continue } // a line cut by a kill
      try {
        Y.applyUpdate(this.entry(record.room, record.kind).doc, fromB64(record.update), 'load')
      } catch { /* skip a record that does not apply */ }
    }
  }

  persist (entry, update) {
    if (!this.statePath) return
    const line = JSON.stringify({ room: entry.room, kind: entry.kind, update: b64(update) }) + '\n'
    fs.appendFileSync(this.statePath, line)
  }

  // --- WebSocket side ------------------------------------------------------

  refuseSocket (socket, status, body, contentType) {
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '', 'utf8')
    const head = [
      `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Unknown'}`,
      `Content-Type: ${contentType ?? 'text/plain; charset=utf-8'}`,
      `Content-Length: ${bytes.length}`,
      'Connection: close',
      '', ''
    ].join('\r\n')
    socket.end(Buffer.concat([Buffer.from(head, 'latin1'), bytes]))
  }

  onUpgrade (req, socket, head) {
    socket.on('error', () => {})
    const route = parseRoute(req.url ?? '')
    if (route === null) {
      this.refuseSocket(socket, 404, 'no such route')
      return
    }
    if (route.error) {
      this.refuseSocket(socket, 400, route.error)
      return
    }
    const { room, kind } = route
    const key = docKey(room, kind)
    const entry = this.entry(room, kind)
    const stats = entry.stats
    stats.handshakes += 1
    const header = req.headers['sec-websocket-protocol']
    keep(stats.requests, { protocol: header ?? null, userAgent: req.headers['user-agent'] ?? null, url: req.url }, MAX_REQUESTS_KEPT)
    this.log(`handshake ${JSON.stringify(room)} (${kind})`)

    if (takeRule(this.rules, 'hang', key)) {
      // Take the request and never answer it.
      stats.hung += 1
      this.hungSockets.add(socket)
      socket.on('close', () => this.hungSockets.delete(socket))
      return
    }
    const bearer = bearerFrom(header)
    if (bearer === null || !sameSecret(bearer, this.token)) {
      stats.unauthorized += 1
      this.refuseSocket(socket, 401, bearer === null ? 'missing bearer sub-protocol' : 'unknown bearer token')
      return
    }
    const refusal = takeRule(this.rules, 'refuse', key)
    if (refusal) {
      stats.refused += 1
      const body = refusal.bodyBase64 !== undefined ? Buffer.from(refusal.bodyBase64, 'base64') : (refusal.body ?? '')
      this.refuseSocket(socket, refusal.status, body, refusal.contentType)
      return
    }
    // The client offered "bearer" and the token; the server picks "bearer",
    // so the token is never sent back.
    req.headers['sec-websocket-protocol'] = 'bearer'
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(entry, key, ws))
  }

  onConnection (entry, key, ws) {
    const conn = new Connection(this, entry, ws, this.nextConnId++)
    const stats = entry.stats
    stats.accepted += 1
    stats.open += 1
    entry.conns.add(conn)
    ws.on('error', () => {})
    ws.on('ping', () => { stats.pings += 1 })
    ws.on('close', (code, reason) => {
      stats.open -= 1
      entry.conns.delete(conn)
      const by = conn.closing ?? (code === 1006 ? 'lost' : 'client')
      keep(stats.closes, { id: conn.id, code, reason: reason.toString('utf8'), by }, MAX_CLOSES_KEPT)
      if (conn.controlled.size > 0) {
        awarenessProtocol.removeAwarenessStates(entry.awareness, [...conn.controlled], null)
      }
    })
    ws.on('message', (data) => this.onMessage(conn, data))

    const closeRule = takeRule(this.rules, 'close', key)
    conn.closeAfterSync = null
    if (closeRule) {
      if (closeRule.when === 'sync') {
        conn.closeAfterSync = closeRule
      } else {
        this.scheduleClose(conn, closeRule)
        return
      }
    }
    if (this.mutedKeys.has(key) || this.mutedKeys.has('*')) conn.mute(true)
    const step1 = encoding.createEncoder()
    encoding.writeVarUint(step1, MESSAGE_SYNC)
    syncProtocol.writeSyncStep1(step1, entry.doc)
    conn.send(encoding.toUint8Array(step1), 'syncStep1')
    const peers = [...entry.awareness.getStates().keys()]
    if (peers.length > 0) {
      conn.send(encodeAwarenessMessage(awarenessProtocol.encodeAwarenessUpdate(entry.awareness, peers)), 'awareness')
    }
  }

  scheduleClose (conn, rule) {
    if (rule.delayMs > 0) setTimeout(() => conn.close(rule.code, rule.reason), rule.delayMs)
    else conn.close(rule.code, rule.reason)
  }

  onMessage (conn, data) {
    const entry = conn.entry
    const received = entry.stats.received
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
    try {
      const decoder = decoding.createDecoder(bytes)
      const type = decoding.readVarUint(decoder)
      if (type === MESSAGE_SYNC) {
        const subtype = decoding.readVarUint(decoder)
        if (subtype === syncProtocol.messageYjsSyncStep1) {
          received.syncStep1 += 1
          const reply = encoding.createEncoder()
          encoding.writeVarUint(reply, MESSAGE_SYNC)
          syncProtocol.readSyncStep1(decoder, reply, entry.doc)
          conn.send(encoding.toUint8Array(reply), 'syncStep2')
          if (conn.closeAfterSync) {
            const rule = conn.closeAfterSync
            conn.closeAfterSync = null
            this.scheduleClose(conn, rule)
          }
        } else if (subtype === syncProtocol.messageYjsSyncStep2 || subtype === syncProtocol.messageYjsUpdate) {
          received[subtype === syncProtocol.messageYjsSyncStep2 ? 'syncStep2' : 'update'] += 1
          Y.applyUpdate(entry.doc, decoding.readVarUint8Array(decoder), conn)
        } else {
          received.other += 1
        }
      } else if (type === MESSAGE_AWARENESS) {
        received.awareness += 1
        awarenessProtocol.applyAwarenessUpdate(entry.awareness, decoding.readVarUint8Array(decoder), conn)
      } else {
        received.other += 1
      }
    } catch (err) {
      received.invalid += 1
      this.log(`undecodable message on ${JSON.stringify(entry.room)} (${entry.kind}): ${err.message}`)
    }
  }

  // --- control side --------------------------------------------------------

  async onRequest (req, res) {
    const url = new URL(req.url ?? '/', 'http://service')
    const reply = (status, value) => {
      const body = JSON.stringify(value)
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) })
      res.end(body)
    }
    if (!url.pathname.startsWith('/control/')) {
      // A plain HTTP request on a document route, as an HTTP probe would make.
      if (parseRoute(req.url ?? '')) {
        res.writeHead(426, { 'Content-Type': 'text/plain; charset=utf-8', Upgrade: 'websocket' })
        res.end('websocket only')
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' })
        res.end('no such route')
      }
      return
    }
    try {
      let args = Object.fromEntries(url.searchParams)
      if (req.method === 'POST') {
        const raw = await readBody(req)
        if (raw.length > 0) {
          try { args = { ...args, ...JSON.parse(raw.toString('utf8')) } } catch { throw bad('body is not JSON') }
        }
      } else if (req.method !== 'GET') {
        throw new ControlError(405, 'GET or POST only')
      }
      const route = `${req.method} ${url.pathname.slice('/control'.length)}`
      const handler = this.controlRoutes()[route]
      if (!handler) throw new ControlError(404, `no control route ${route}`)
      reply(200, (await handler(args)) ?? { ok: true })
    } catch (err) {
      if (err instanceof ControlError) reply(err.status, { error: err.message })
      else reply(400, { error: String(err?.message ?? err) })
    }
  }

  // Scripts apply to one document when room is given, else to every document
  // without a script of its own.
  scriptKey (args) {
    if (args.room === undefined || args.room === null) return '*'
    return docKey(String(args.room), normaliseKind(args.kind))
  }

  setRule (args, name, rule) {
    const key = this.scriptKey(args)
    if (args.times !== undefined) {
      if (!Number.isInteger(args.times) || args.times < 1) throw bad('times must be a positive integer')
      rule.times = args.times
    }
    if (!this.rules.has(key)) this.rules.set(key, {})
    this.rules.get(key)[name] = rule
  }

  need (args) {
    if (typeof args.room !== 'string') throw bad('room is required')
    return this.entry(args.room, normaliseKind(args.kind))
  }

  existing (args) {
    if (typeof args.room !== 'string') throw bad('room is required')
    return this.entry(args.room, normaliseKind(args.kind), false)
  }

  statsOf (entry) {
    return { room: entry.room, kind: entry.kind, ...entry.stats }
  }

  controlRoutes () {
    if (this._routes) return this._routes
    const closeArgs = (args) => {
      const code = args.code ?? null
      // The codes a Close frame may carry on the wire (1005, 1006 and 1015
      // are only ever reported locally); the reason must fit the frame.
      if (code !== null && !(Number.isInteger(code) && ((code >= 1000 && code <= 1014 && code !== 1004 && code !== 1005 && code !== 1006) || (code >= 3000 && code <= 4999)))) {
        throw bad(`code ${JSON.stringify(code)} cannot be sent in a Close frame`)
      }
      const reason = args.reason === undefined || args.reason === null ? '' : String(args.reason)
      if (Buffer.byteLength(reason) > 123) throw bad('reason is longer than 123 bytes')
      if (code === null && reason !== '') throw bad('a reason needs a code')
      const delayMs = Number(args.delayMs ?? 0)
      if (!Number.isFinite(delayMs) || delayMs < 0) throw bad('delayMs must be a non-negative number')
      return { code, reason, delayMs }
    }
    this._routes = {
      'GET /health': () => ({ ok: true, port: this.port }),
      'GET /docs': () => ({ docs: [...this.docs.values()].map((e) => this.statsOf(e)) }),
      'GET /stats': (args) => {
        const entry = this.existing(args)
        return entry ? this.statsOf(entry) : { room: args.room, kind: normaliseKind(args.kind), ...freshStats() }
      },
      'POST /refuse': (args) => {
        const status = Number(args.status)
        if (!Number.isInteger(status) || status < 200 || status > 599 || status === 101) throw bad('status must be an HTTP status other than 101')
        this.setRule(args, 'refuse', { status, body: args.body === undefined ? '' : String(args.body), bodyBase64: args.bodyBase64, contentType: args.contentType })
      },
      'POST /hang': (args) => this.setRule(args, 'hang', {}),
      'POST /close': (args) => {
        const when = args.when ?? 'open'
        const rule = closeArgs(args)
        if (when === 'now') {
          const entry = this.need(args)
          const conns = [...entry.conns]
          for (const conn of conns) this.scheduleClose(conn, rule)
          return { closed: conns.length }
        }
        if (when !== 'open' && when !== 'sync') throw bad('when must be "open", "sync" or "now"')
        this.setRule(args, 'close', { ...rule, when })
      },
      'POST /drop': (args) => {
        const entry = this.need(args)
        const conns = [...entry.conns]
        for (const conn of conns) conn.drop()
        return { dropped: conns.length }
      },
      'POST /mute': (args) => {
        const on = args.on === undefined ? true : Boolean(args.on)
        const key = this.scriptKey(args)
        if (on) this.mutedKeys.add(key)
        else this.mutedKeys.delete(key)
        for (const [k, entry] of this.docs) {
          const muted = this.mutedKeys.has(k) || this.mutedKeys.has('*')
          for (const conn of entry.conns) conn.mute(muted)
        }
      },
      'POST /send': (args) => {
        const entry = this.need(args)
        let payload
        let binary = true
        if (args.text !== undefined) { payload = Buffer.from(String(args.text), 'utf8'); binary = false } else if (args.base64 !== undefined) payload = Buffer.from(String(args.base64), 'base64')
        else if (args.fill !== undefined) {
          const length = Number(args.fill.length)
          if (!Number.isInteger(length) || length < 0) throw bad('fill.length must be a non-negative integer')
          payload = Buffer.alloc(length, Number(args.fill.byte ?? 0))
        } else throw bad('send needs text, base64 or fill')
        const conns = [...entry.conns].filter((c) => c.ws.readyState === c.ws.OPEN)
        for (const conn of conns) {
          entry.stats.sent.raw += 1
          conn.ws.send(payload, { binary })
        }
        return { sent: conns.length }
      },
      'POST /reset': (args) => {
        const forget = Boolean(args.forget)
        const targets = args.room === undefined ? [...this.docs.values()] : [this.existing(args)].filter(Boolean)
        if (args.room === undefined) {
          this.rules.clear()
          this.mutedKeys.clear()
          for (const socket of this.hungSockets) socket.destroy()
          this.hungSockets.clear()
        } else {
          const key = this.scriptKey(args)
          this.rules.delete(key)
          this.mutedKeys.delete(key)
        }
        for (const entry of targets) {
          const muted = this.mutedKeys.has(docKey(entry.room, entry.kind)) || this.mutedKeys.has('*')
          for (const conn of entry.conns) conn.mute(muted)
          if (forget) {
            for (const conn of [...entry.conns]) conn.drop()
            entry.awareness.destroy()
            entry.doc.destroy()
            this.docs.delete(docKey(entry.room, entry.kind))
          } else {
            const open = entry.stats.open
            entry.stats = freshStats()
            entry.stats.open = open
          }
        }
      },
      'GET /doc/text': (args) => {
        const entry = this.need(args)
        const root = args.root ?? defaultTextRoot(entry.kind)
        if (!root) throw bad(`kind ${JSON.stringify(entry.kind)} has no text root; name one`)
        const copy = copyOf(entry.doc)
        const existing = copy.share.get(root)
        if (existing && !(existing instanceof Y.Text) && guessRootType(existing) !== 'text' && guessRootType(existing) !== null) {
          throw bad(`root ${JSON.stringify(root)} is not a text`)
        }
        const text = copy.getText(root).toString()
        copy.destroy()
        return { root, text }
      },
      'GET /doc/json': (args) => ({ roots: rootsJSON(this.need(args).doc, args.root, args.type) }),
      'GET /doc/state-vector': (args) => {
        const doc = this.need(args).doc
        const clients = {}
        for (const [client, clock] of Y.decodeStateVector(Y.encodeStateVector(doc))) clients[client] = clock
        return { stateVector: b64(Y.encodeStateVector(doc)), clients }
      },
      'GET /doc/update': (args) => {
        const doc = this.need(args).doc
        return { update: b64(args.sv ? Y.encodeStateAsUpdate(doc, fromB64(args.sv)) : Y.encodeStateAsUpdate(doc)) }
      },
      'GET /doc/awareness': (args) => ({ states: this.need(args).peerStates() }),
      'POST /doc/edit': (args) => {
        const entry = this.need(args)
        if (!Array.isArray(args.ops)) throw bad('ops must be an array')
        const clientId = args.clientId ?? entry.controlPeer
        if (!Number.isInteger(clientId) || clientId < 0 || clientId > 0xffffffff) throw bad('clientId must be a 32-bit unsigned integer')
        // Edit a copy under the peer's own client id, then apply the
        // difference as that peer's update: the items carry its id.
        const peer = new Y.Doc({ gc: false })
        // The id is set after loading: Yjs would otherwise take the peer's
        // earlier edits for another client's and pick a new id.
        Y.applyUpdate(peer, Y.encodeStateAsUpdate(entry.doc))
        peer.clientID = clientId
        peer.transact(() => { for (const op of args.ops) applyOp(peer, op) })
        const update = Y.encodeStateAsUpdate(peer, Y.encodeStateVector(entry.doc))
        peer.destroy()
        Y.applyUpdate(entry.doc, update, 'control')
        return { update: b64(update) }
      },
      'POST /doc/apply': (args) => {
        const entry = this.need(args)
        if (typeof args.update !== 'string') throw bad('update must be base64 text')
        try {
          Y.applyUpdate(entry.doc, fromB64(args.update), 'control')
        } catch (err) {
          throw bad(`update does not apply: ${err.message}`)
        }
      },
      'POST /doc/awareness': (args) => {
        const entry = this.need(args)
        const clientId = args.clientId
        if (!Number.isInteger(clientId) || clientId < 0) throw bad('clientId must be a non-negative integer')
        const state = args.state ?? null
        // Awareness takes a new client's first state only with a clock above 0.
        const clock = (entry.awareness.meta.get(clientId)?.clock ?? 0) + 1
        const encoder = encoding.createEncoder()
        encoding.writeVarUint(encoder, 1)
        encoding.writeVarUint(encoder, clientId)
        encoding.writeVarUint(encoder, clock)
        encoding.writeVarString(encoder, JSON.stringify(state))
        awarenessProtocol.applyAwarenessUpdate(entry.awareness, encoding.toUint8Array(encoder), 'control')
        return { clock }
      }
    }
    return this._routes
  }

  // --- life ----------------------------------------------------------------

  listen (port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject)
      this.server.listen(port, host, () => {
        this.server.off('error', reject)
        this.port = this.server.address().port
        this.host = host
        resolve(this.port)
      })
    })
  }

  // Closes every connection with 1001, answers nothing more, and resolves
  // once the listening socket is closed.
  close () {
    for (const socket of this.hungSockets) socket.destroy()
    this.hungSockets.clear()
    for (const entry of this.docs.values()) {
      for (const conn of entry.conns) {
        conn.close(1001, 'service stopping')
        setTimeout(() => conn.ws.terminate(), 200).unref()
      }
    }
    return new Promise((resolve) => {
      this.server.close(() => resolve())
      this.server.closeAllConnections?.()
    })
  }
}
