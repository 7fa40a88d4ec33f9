// The example clients in examples/ run against a real daemon and the test
// service, so they keep working as the protocol grows: the JavaScript one
// (hello, open, status) and the Python one written from the protocol
// reference alone (hello, open, read, edit, watch, an event, close).
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, fingerprint, startDaemon } from '../daemon/harness.mjs'

const bin = daemonBinary()
const EXAMPLES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'examples')

// Runs a program to its end (at most 30 s): { code, stdout, stderr }.
const run = (command, args, env = {}) => new Promise((resolve, reject) => {
  const child = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
  let stdout = ''
  let stderr = ''
  child.stdout.on('data', (d) => { stdout += d })
  child.stderr.on('data', (d) => { stderr += d })
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000)
  child.on('error', reject)
  child.on('exit', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }) })
})

describe('example clients', { skip: bin.skip }, () => {
  let svc
  let daemon
  before(async () => {
    svc = await launchService({ token: TOKEN })
    daemon = await startDaemon({ url: svc.url })
  })
  after(async () => {
    await daemon?.stop()
    await svc?.stop()
  })

  test('the Python client goes through hello, open, read, edit, watch and close', async () => {
    const room = '!python-example:localhost'
    const r = await run('python3', [path.join(EXAMPLES, 'agent_client.py'), daemon.socketPath, '--room', room, '--text', 'from python\n'],
      { QUILLMERE_TOKEN: TOKEN })
    assert.equal(r.code, 0, `stdout:\n${r.stdout}\nstderr:\n${r.stderr}`)
    const lines = r.stdout.trim().split('\n')
    assert.match(lines[0], /^hello: quillmered\/0\.1\.0 session /)
    assert.deepEqual(lines.slice(1), ['open: handle h1', 'read: 0 characters', 'edit: appended', 'watch: sub 1',
      'event: surface.changed origin local', 'close: done'])
    assert.equal(await svc.doc(room, 'markdown').text('markdown'), 'from python\nfrom python\n')
  })

  test('the JavaScript client says hello, opens and prints the status', async () => {
    const r = await run(process.execPath, [path.join(EXAMPLES, 'hello-status.mjs'), daemon.socketPath, fingerprint()])
    assert.equal(r.code, 0, `stdout:\n${r.stdout}\nstderr:\n${r.stderr}`)
    assert.match(r.stdout, /^hello: quillmered\/0\.1\.0, session /)
    assert.match(r.stdout, /\nopen: \{"/)
    assert.match(r.stdout, /\nstatus: \{/)
  })
})
