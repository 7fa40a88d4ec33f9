// End-to-end harness for the daemon: starts the real quillmered binary in a
// temporary workspace against a collaboration service, and speaks its local
// protocol over the workspace socket (WebSocket framing on a Unix socket,
// `ws+unix://`).
//
//   const bin = daemonBinary()            // {path} or {skip: 'why'}
//   const d = await startDaemon({ url: svc.url, args: ['--inflight', '4'] })
//   const c = await Client.connect(d.socketPath)
//   const hello = await c.hello()         // the hello reply, parsed
//   const reply = await c.request('open', { room, kind: 'markdown' })
//   await c.close(); await d.stop()       // SIGTERM, exit code and log checks
//
// The binary is found through QM_BUILD_DIR (set by scripts/test); tests skip
// with a clear message when it is absent, and fail when QM_REQUIRE_BUILD=1.

import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import path from 'node:path'
import assert from 'node:assert/strict'
import { after, before } from 'node:test'
import WebSocket from 'ws'
import { until } from '../service/control.mjs'
import { launchService } from '../service/launch.mjs'
import { builtProgram } from '../built.mjs'

export const TOKEN = 'e2e-token-5f1d3c9a'
export const fingerprint = (token = TOKEN) => createHash('sha256').update(token).digest('hex').slice(0, 16)

export const daemonBinary = () => {
  const bin = builtProgram('quillmered/quillmered')
  return bin.skip ? { skip: `no daemon binary to test: ${bin.skip}` } : { path: bin.path }
}

// Polls fn until it gives a truthy value (the one helper of the service's
// control client).
export { until }

export class Daemon {
  constructor (child, root, token) {
    this.child = child
    this.root = root
    this.token = token
    this.workspace = path.join(root, 'ws')
    this.socketPath = path.join(this.workspace, 'state', 'loomwell-session.sock')
    this.err = ''
    this.out = ''
    child.stderr.on('data', (d) => { this.err += d })
    child.stdout.on('data', (d) => { this.out += d })
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })))
  }

  get running () { return this.child.exitCode === null && this.child.signalCode === null }

  waitForLog (text, timeout = 60000) {
    return until(() => this.err.includes(text), { timeout, what: `daemon log line ${JSON.stringify(text)}; log so far: ${this.err}` })
  }

  signal (name) { this.child.kill(name) }

  // SIGTERM (unless already gone), then the exit; the token must never have
  // been logged. Removes the workspace unless told to keep it (for another
  // daemon started on it with `startDaemon({ root })`).
  async stop ({ keepWorkspace = false } = {}) {
    if (this.running) this.child.kill('SIGTERM')
    const end = await this.exited
    if (!keepWorkspace) this.cleanup()
    if (this.err.includes(this.token)) throw new Error('the daemon logged its token')
    return end
  }

  cleanup () {
    if (this.running) this.child.kill('SIGKILL')
    rmSync(this.root, { recursive: true, force: true })
  }
}

export const startDaemon = async ({ url, token = TOKEN, args = [], env = {}, binary = daemonBinary().path, root = mkdtempSync('/tmp/qmd-') } = {}) => {
  const child = spawn(binary, ['--workspace', path.join(root, 'ws'), '--url', url, ...args], {
    env: { PATH: process.env.PATH, QUILLMERE_TOKEN: token, ...env },
    stdio: ['ignore', 'pipe', 'pipe']
  })
  const daemon = new Daemon(child, root, token)
  try {
    await daemon.waitForLog('quillmered: quillmered/0.1.0 on ')
  } catch (err) {
    daemon.cleanup()
    throw err
  }
  return daemon
}

// For a suite (call it inside `describe`): starts a test service and a daemon
// against it before the suite's tests, hands both to `use`, and stops them
// after the tests; the daemon must then exit 0 and never have logged its token.
//
//   let svc, daemon
//   withServiceAndDaemon((s, d) => { svc = s; daemon = d })
// `service`: options for launchService.
export const withServiceAndDaemon = (use, { args = [], service = {} } = {}) => {
  let svc, daemon
  before(async () => {
    svc = await launchService({ token: TOKEN, ...service })
    daemon = await startDaemon({ url: svc.url, args })
    use(svc, daemon)
  })
  after(async () => {
    const end = await daemon?.stop()
    await svc?.stop()
    assert.deepEqual(end, { code: 0, signal: null })
  })
}

// One local client: every message is kept in order; replies are matched by
// id, other messages (events) wait in the inbox for `next`.
export class Client {
  constructor (ws) {
    this.ws = ws
    this.inbox = []
    this.waiters = []
    this.nextId = 1
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() }
        resolve(this.closeInfo)
        this.wake()
      })
    })
    ws.on('message', (data, isBinary) => {
      this.inbox.push(isBinary ? { binary: Buffer.from(data) } : { text: data.toString() })
      this.wake()
    })
    ws.on('error', (err) => { this.error = err })
  }

  static connect (socketPath, options = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws+unix://${socketPath}:/`, { maxPayload: 128 * 1024 * 1024, ...options })
      const client = new Client(ws)
      ws.once('open', () => resolve(client))
      ws.once('error', reject)
    })
  }

  wake () {
    const waiters = this.waiters
    this.waiters = []
    for (const w of waiters) w()
  }

  // The first message matching pred (removed from the inbox), waiting for
  // it; rejects on timeout or when the connection closes first.
  async take (pred = () => true, { timeout = 60000, what = 'a message' } = {}) {
    const end = Date.now() + timeout
    for (;;) {
      const i = this.inbox.findIndex(pred)
      if (i >= 0) return this.inbox.splice(i, 1)[0]
      if (this.closeInfo) throw new Error(`connection closed (${this.closeInfo.code} ${JSON.stringify(this.closeInfo.reason)}) while waiting for ${what}`)
      const left = end - Date.now()
      if (left <= 0) throw new Error(`timed out waiting for ${what}; inbox: ${JSON.stringify(this.inbox)}`)
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left)
        this.waiters.push(() => { clearTimeout(timer); resolve() })
      })
    }
  }

  // The next text message, parsed.
  async next (opts) { return JSON.parse((await this.take((m) => m.text !== undefined, opts)).text) }
  // The next event (a text message with an "event" key), parsed.
  async nextEvent (opts) {
    const m = await this.take((m) => m.text !== undefined && JSON.parse(m.text).event !== undefined, { what: 'an event', ...opts })
    return JSON.parse(m.text)
  }

  send (data) { this.ws.send(typeof data === 'string' || Buffer.isBuffer(data) ? data : JSON.stringify(data)) }

  async hello ({ fp = fingerprint(), major = 2, minor = 0, client = 'e2e' } = {}) {
    this.send({ op: 'hello', protocol: { major, minor }, fp, client })
    return this.next({ what: 'the hello reply' })
  }

  // Sends a request without waiting; answers its id.
  sendRequest (op, args) {
    const id = this.nextId++
    this.send(args === undefined ? { id, op } : { id, op, args })
    return id
  }

  // The reply of request `id` (its raw text and parsed form).
  async reply (id, opts) {
    const m = await this.take((m) => m.text !== undefined && JSON.parse(m.text).id === id, { what: `the reply to ${id}`, ...opts })
    return JSON.parse(m.text)
  }

  async request (op, args, opts) { return this.reply(this.sendRequest(op, args), opts) }

  async close () {
    if (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING) this.ws.close()
    await this.closed
  }

  // Drops the connection without a Close frame.
  terminate () { this.ws.terminate() }
}

// A connected client that said hello.
export const helloClient = async (daemon) => {
  const c = await Client.connect(daemon.socketPath)
  const reply = await c.hello()
  if (reply.ok !== true) throw new Error(`hello refused: ${JSON.stringify(reply)}`)
  return c
}
