// A decide endpoint for the daemon's tests and benchmark: a loopback HTTP
// server answering POST /api/v1/collab/decide with a decision for the posted
// task, optionally signed with a test Ed25519 key, with a Server-Timing
// header; and, when told to, misbehaving in the ways a real endpoint can
// (slow head, slow or truncated body, bytes that are not UTF-8, a lone
// surrogate escape, other status codes, a reset connection).
//
//   const svc = await startDecideService({ token })
//   svc.url                      // 'http://127.0.0.1:PORT' (the --decide-url)
//   svc.behave({ mode: 'slow-body', delayMs: 600 })
//   svc.requests                 // every request seen: {method, url, headers, body}
//   svc.publicKey                // unpadded base64url, for --pinned-keys
//   await svc.stop()
//
// Modes: 'decide' (default), 'status' (status), 'slow-head' (delayMs before
// anything), 'slow-body' (head at once, body after delayMs), 'truncated'
// (half the announced body, then the connection ends), 'invalid-utf8',
// 'lone-surrogate', 'brace' (a body of "{"), 'reset' (the connection is
// destroyed before any answer), 'raw' (body given as is), 'interim' (a
// 100 Continue and a 103 before the answer), 'raw-head' (the decision
// after the head given as `head`, written byte for byte, without its
// Content-Length line and blank line, which are added).
// Decision options: surface ({mode, kind, target} or null), summon (grants),
// sign (true: a bundle signed by the test key), tamper (change the signed
// bundle after signing), expiresInS, taskRef (answer another task),
// serverTiming (header text, or null for none), hold (a function whose
// promise is awaited before answering: lets a test wait for what the daemon
// does while the request is open).

import { createServer } from 'node:http'
import { generateKeyPairSync, sign as edSign } from 'node:crypto'

export const DECIDE_ROUTE = '/api/v1/collab/decide'

// The signing form: members ordered by UTF-16 code units (JavaScript's own
// string order), no white space, ECMAScript number text and JSON.stringify's
// minimal escaping.
export const canonical = (value) => {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort()
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`
  }
  return JSON.stringify(value)
}

const b64url = (buf) => Buffer.from(buf).toString('base64url')

export const makeKeyPair = () => {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const raw = publicKey.export({ format: 'jwk' }).x // already unpadded base64url
  return { publicKey: raw, privateKey }
}

export const signBundle = (decision, privateKey, kid) => {
  const bundle = { ...decision, bundle_version: 1, issued_at: new Date().toISOString(), kid }
  const message = Buffer.from(canonical(bundle), 'utf8')
  bundle.signature = b64url(edSign(null, message, privateKey))
  return bundle
}

const isoIn = (seconds) => new Date(Date.now() + seconds * 1000).toISOString()

export const decisionFor = (request, options = {}) => {
  const task = request?.task ?? {}
  const surface = options.surface === undefined ? null : options.surface
  return {
    policy_version: 'test-1',
    task_ref: options.taskRef ?? task.id,
    delivery: surface ? 'both' : 'chat',
    surface,
    context: [],
    collaborators: { summon: options.summon ?? [], review: [], handoff: null },
    reply: { where: 'room', shape: 'answer' },
    expires_at: isoIn(options.expiresInS ?? 600),
    ...(options.extra ?? {})
  }
}

export class DecideService {
  constructor ({ token, kid = 'test-key' } = {}) {
    this.token = token
    this.kid = kid
    const { publicKey, privateKey } = makeKeyPair()
    this.publicKey = publicKey
    this.privateKey = privateKey
    this.requests = []
    this.options = { mode: 'decide' }
    this.sockets = new Set()
    this.server = createServer((req, res) => this.handle(req, res))
    this.server.on('connection', (s) => {
      this.sockets.add(s)
      s.on('close', () => this.sockets.delete(s))
    })
  }

  behave (options) { this.options = { mode: 'decide', ...options } }

  listen (port = 0) {
    return new Promise((resolve) => this.server.listen(port, '127.0.0.1', () => {
      this.port = this.server.address().port
      this.url = `http://127.0.0.1:${this.port}`
      resolve(this)
    }))
  }

  stop () {
    for (const s of this.sockets) s.destroy()
    return new Promise((resolve) => this.server.close(() => resolve()))
  }

  handle (req, res) {
    const t0 = process.hrtime.bigint()
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8')
      this.requests.push({ method: req.method, url: req.url, headers: req.headers, body })
      const o = this.options
      if (o.mode === 'reset') { req.socket.destroy(); return }
      if (req.method !== 'POST' || req.url !== DECIDE_ROUTE) { res.writeHead(404).end(); return }
      if (req.headers.authorization !== `Bearer ${this.token}`) { res.writeHead(401).end(); return }
      let request = null
      try { request = JSON.parse(body) } catch {}
      const answer = () => {
        let payload
        if (o.mode === 'invalid-utf8') payload = Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x7d])
        else if (o.mode === 'lone-surrogate') payload = Buffer.from('"\\ud800"')
        else if (o.mode === 'brace') payload = Buffer.from('{')
        else if (o.mode === 'raw') payload = Buffer.from(o.body)
        else {
          let decision = decisionFor(request, o)
          if (o.sign) {
            decision = signBundle(decision, this.privateKey, this.kid)
            if (o.tamper) decision.reply = { where: 'thread', shape: 'answer' }
          }
          payload = Buffer.from(JSON.stringify(decision))
        }
        const elapsed = Number(process.hrtime.bigint() - t0) / 1e6
        const headers = { 'content-type': 'application/json', 'content-length': payload.length }
        const timing = o.serverTiming === undefined ? `decide;dur=${elapsed.toFixed(3)}` : o.serverTiming
        if (timing !== null) headers['server-timing'] = timing
        this.lastServiceMs = elapsed
        if (o.mode === 'status') { res.writeHead(o.status ?? 503, headers).end(payload); return }
        if (o.mode === 'interim') {
          res.writeContinue()
          res.writeEarlyHints({ link: '</style.css>; rel=preload; as=style' })
        }
        if (o.mode === 'raw-head') {
          // Node refuses control bytes in header values: write the answer itself.
          req.socket.end(Buffer.concat([Buffer.from(`${o.head}\r\nContent-Length: ${payload.length}\r\n\r\n`, 'latin1'), payload]))
          return
        }
        if (o.mode === 'truncated') {
          res.writeHead(200, headers)
          res.write(payload.subarray(0, payload.length >> 1), () => res.socket.destroy())
          return
        }
        if (o.mode === 'slow-body') {
          res.writeHead(200, headers)
          res.flushHeaders()
          setTimeout(() => res.end(payload), o.delayMs ?? 600).unref()
          return
        }
        res.writeHead(200, headers).end(payload)
      }
      if (o.mode === 'slow-head') setTimeout(answer, o.delayMs ?? 600).unref()
      else if (o.hold) o.hold().then(answer, answer)
      else answer()
    })
  }
}

export const startDecideService = (options) => new DecideService(options).listen()
