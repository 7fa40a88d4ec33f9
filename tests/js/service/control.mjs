// A small client for the test collaboration service's control endpoint.
//
//   const svc = new ServiceControl(port)
//   const doc = svc.doc('!room:example.org', 'markdown')
//   await doc.refuse({ status: 403, body: 'error code: 1010', times: 2 })
//   await doc.insert('markdown', 0, 'hello')
//   await svc.until(async () => (await doc.text()) === 'hello world')
//
// Run as a program it sends one request and prints the JSON answer, for
// tests written in other languages:
//
//   node control.mjs --port N GET /control/doc/text '{"room":"r"}'
//   node control.mjs --port N POST /control/refuse '{"room":"r","status":403}'

import http from 'node:http'
import { pathToFileURL } from 'node:url'

export class ControlError extends Error {
  constructor (status, message) {
    super(message)
    this.status = status
  }
}

const b64 = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64')
const fromB64 = (text) => new Uint8Array(Buffer.from(text, 'base64'))

// One HTTP request to the control endpoint; GET arguments go in the query,
// POST arguments in a JSON body. Resolves with the parsed answer, rejects
// with a ControlError for any status but 200.
export const request = (host, port, method, path, args = {}) => new Promise((resolve, reject) => {
  let target = path
  let body = null
  if (method === 'GET') {
    const query = new URLSearchParams()
    for (const [k, v] of Object.entries(args)) if (v !== undefined && v !== null) query.set(k, String(v))
    const q = query.toString()
    if (q) target += `?${q}`
  } else {
    body = Buffer.from(JSON.stringify(args), 'utf8')
  }
  const req = http.request({
    host,
    port,
    method,
    path: target,
    headers: body ? { 'Content-Type': 'application/json', 'Content-Length': body.length } : {}
  }, (res) => {
    const chunks = []
    res.on('data', (c) => chunks.push(c))
    res.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8')
      let value
      try { value = JSON.parse(text) } catch { value = { error: text } }
      if (res.statusCode === 200) resolve(value)
      else reject(new ControlError(res.statusCode, value.error ?? text))
    })
    res.on('error', reject)
  })
  req.on('error', reject)
  req.end(body ?? undefined)
})

// Control of one document (room, kind); kind defaults to "markdown".
export class DocControl {
  constructor (service, room, kind = 'markdown') {
    this.service = service
    this.room = room
    this.kind = kind
  }

  get args () { return { room: this.room, kind: this.kind } }
  get (path, args = {}) { return this.service.get(path, { ...this.args, ...args }) }
  post (path, args = {}) { return this.service.post(path, { ...this.args, ...args }) }

  // Scripts for later handshakes. `times` limits a rule to that many uses.
  refuse ({ status, body, bodyBase64, contentType, times } = {}) { return this.post('/control/refuse', { status, body, bodyBase64, contentType, times }) }
  hang ({ times } = {}) { return this.post('/control/hang', { times }) }
  // when: 'open' (right after the upgrade), 'sync' (right after answering
  // the client's sync step 1) or 'now' (the connections open now).
  // Without a code the Close frame has no payload.
  close ({ code, reason, when = 'open', times, delayMs } = {}) { return this.post('/control/close', { code, reason, when, times, delayMs }) }
  closeNow ({ code, reason } = {}) { return this.close({ code, reason, when: 'now' }) }
  drop () { return this.post('/control/drop') }
  mute (on = true) { return this.post('/control/mute', { on }) }
  send ({ text, bytes, fill } = {}) { return this.post('/control/send', { text, base64: bytes ? b64(bytes) : undefined, fill }) }
  reset ({ forget = false } = {}) { return this.post('/control/reset', { forget }) }
  stats () { return this.get('/control/stats') }

  // Reads.
  async text (root) { return (await this.get('/control/doc/text', { root })).text }
  async json ({ root, type } = {}) { return (await this.get('/control/doc/json', { root, type })).roots }
  async stateVector () {
    const { stateVector, clients } = await this.get('/control/doc/state-vector')
    return { bytes: fromB64(stateVector), clients }
  }

  async update (stateVector) { return fromB64((await this.get('/control/doc/update', { sv: stateVector ? b64(stateVector) : undefined })).update) }
  async awareness () { return (await this.get('/control/doc/awareness')).states }

  // Edits as another peer, in one transaction; resolves with that update.
  async edit (ops, { clientId } = {}) { return fromB64((await this.post('/control/doc/edit', { ops, clientId })).update) }
  insert (root, index, text, opts) { return this.edit([{ op: 'insert', root, index, text }], opts) }
  delete (root, index, length, opts) { return this.edit([{ op: 'delete', root, index, length }], opts) }
  set (root, key, value, opts) { return this.edit([{ op: 'set', root, key, value }], opts) }
  unset (root, key, opts) { return this.edit([{ op: 'unset', root, key }], opts) }
  apply (update) { return this.post('/control/doc/apply', { update: b64(update) }) }
  setAwareness (clientId, state) { return this.post('/control/doc/awareness', { clientId, state }) }
}

export class ServiceControl {
  constructor (port, host = '127.0.0.1') {
    this.port = port
    this.host = host
  }

  get (path, args) { return request(this.host, this.port, 'GET', path, args) }
  post (path, args) { return request(this.host, this.port, 'POST', path, args) }

  doc (room, kind = 'markdown') { return new DocControl(this, room, kind) }

  health () { return this.get('/control/health') }
  async docs () { return (await this.get('/control/docs')).docs }
  // Rules for every document that has none of its own.
  refuse ({ status, body, bodyBase64, contentType, times } = {}) { return this.post('/control/refuse', { status, body, bodyBase64, contentType, times }) }
  hang ({ times } = {}) { return this.post('/control/hang', { times }) }
  close ({ code, reason, when = 'open', times, delayMs } = {}) { return this.post('/control/close', { code, reason, when, times, delayMs }) }
  mute (on = true) { return this.post('/control/mute', { on }) }
  // Clears every script, mute and counter; with forget, also drops every
  // connection and document.
  reset ({ forget = false } = {}) { return this.post('/control/reset', { forget }) }

  // Polls fn until it gives a truthy value; resolves with that value.
  until (fn, options) { return until(fn, options) }
}

// Polls fn every `interval` ms until it gives a truthy value (a throw counts
// as not yet) and resolves with that value; fails after `timeout` ms naming
// `what` and the last answer.
export const until = async (fn, { timeout = 60000, interval = 20, what = 'condition' } = {}) => {
  const end = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await fn()
      if (last) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`)
    await new Promise((resolve) => setTimeout(resolve, interval))
  }
}

const main = async (argv) => {
  let port = null
  let host = '127.0.0.1'
  const rest = []
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') port = Number(argv[++i])
    else if (argv[i] === '--host') host = argv[++i]
    else rest.push(argv[i])
  }
  const [method, path, json] = rest
  if (!Number.isInteger(port) || (method !== 'GET' && method !== 'POST') || !path) {
    process.stderr.write('usage: control.mjs --port N [--host H] GET|POST /control/... [JSON]\n')
    process.exit(2)
  }
  try {
    const value = await request(host, port, method, path, json ? JSON.parse(json) : {})
    process.stdout.write(JSON.stringify(value) + '\n')
  } catch (err) {
    process.stderr.write(`control.mjs: ${err.status ?? ''} ${err.message}\n`)
    process.exit(1)
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  await main(process.argv.slice(2))
}
