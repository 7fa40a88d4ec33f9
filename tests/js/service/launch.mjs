// Starts the test collaboration service as a child process and resolves once
// it listens:
//
//   const svc = await launchService({ token: 'secret' })
//   // svc.port, svc.url ('http://127.0.0.1:PORT', the daemon's API root),
//   // svc.control (a ServiceControl), svc.child
//   await svc.kill(); await svc.restart()   // SIGKILL, then the same port again
//   await svc.stop()                        // SIGTERM and wait for the exit
//
// Run as a program it starts the service, prints its port line, and passes
// SIGTERM/SIGINT on; a script may as well run server.mjs directly.

import { spawn } from 'node:child_process'
import { fileURLToPath, pathToFileURL } from 'node:url'
import path from 'node:path'
import { ServiceControl } from './control.mjs'

export const SERVER_PATH = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs')

const exitOf = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode })
  else child.once('exit', (code, signal) => resolve({ code, signal }))
})

// Spawns server.mjs and waits for its port line.
// `stackKiB`: a larger JavaScript stack, for documents holding values nested
// deeper than yjs reads with node's default stack inside the server.
const spawnServer = ({ token, port, host, state, verbose, startTimeout, stackKiB }) => new Promise((resolve, reject) => {
  const args = [...(stackKiB ? [`--stack-size=${stackKiB}`] : []), SERVER_PATH, '--token', token, '--port', String(port), '--host', host]
  if (state) args.push('--state', state)
  if (verbose) args.push('--verbose')
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', verbose ? 'inherit' : 'pipe'] })
  let out = ''
  let err = ''
  const timer = setTimeout(() => fail(new Error(`service did not start within ${startTimeout} ms`)), startTimeout)
  const fail = (error) => {
    clearTimeout(timer)
    child.kill('SIGKILL')
    reject(error)
  }
  child.stderr?.on('data', (d) => { err += d })
  child.once('error', fail)
  child.once('exit', (code, signal) => fail(new Error(`service exited (${code ?? signal}) before listening: ${err.trim()}`)))
  child.stdout.on('data', (d) => {
    out += d
    const nl = out.indexOf('\n')
    if (nl < 0) return
    clearTimeout(timer)
    child.removeAllListeners('exit')
    child.removeAllListeners('error')
    try {
      resolve({ child, info: JSON.parse(out.slice(0, nl)) })
    } catch (error) {
      fail(new Error(`bad port line: ${out.slice(0, nl)}`))
    }
  })
})

export class LaunchedService {
  constructor (opts, child, info) {
    this.opts = opts
    this.token = opts.token
    this.adopt(child, info)
  }

  adopt (child, info) {
    this.child = child
    this.port = info.port
    this.host = info.host
    this.url = info.url
    this.control = new ServiceControl(this.port, this.host)
  }

  doc (room, kind) { return this.control.doc(room, kind) }

  // SIGTERM and wait for the exit; resolves with {code, signal}.
  async stop () {
    const exited = exitOf(this.child)
    this.child.kill('SIGTERM')
    return exited
  }

  // SIGKILL, as a crash: nothing is closed cleanly.
  async kill () {
    const exited = exitOf(this.child)
    this.child.kill('SIGKILL')
    return exited
  }

  // Starts again on the same port (after kill or stop).
  async restart () {
    if (this.child.exitCode === null && this.child.signalCode === null) await this.kill()
    const { child, info } = await spawnServer({ ...this.opts, port: this.port })
    this.adopt(child, info)
    return this
  }
}

export const launchService = async ({ token = 'test-token', port = 0, host = '127.0.0.1', state = null, verbose = false, startTimeout = 60000, stackKiB = null } = {}) => {
  const opts = { token, port, host, state, verbose, startTimeout, stackKiB }
  const { child, info } = await spawnServer(opts)
  return new LaunchedService(opts, child, info)
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const child = spawn(process.execPath, [SERVER_PATH, ...process.argv.slice(2)], { stdio: 'inherit' })
  for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => child.kill(sig))
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)))
}
