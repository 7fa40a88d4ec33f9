// The example clients in examples/ run against a real daemon and the test
// service, so they keep working as the protocol grows: the JavaScript one
// (hello, open, status) and the Python one written from the protocol
// reference alone (hello, open, read, edit, watch, an event, close).
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { copyFile, mkdir, mkdtemp, rm, symlink } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, fingerprint, startDaemon } from '../daemon/harness.mjs'

const bin = daemonBinary()
const EXAMPLES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'examples')

// Runs a program to its end (at most a minute): { code, stdout, stderr }.
const run = (command, args, env = {}, cwd = undefined) => new Promise((resolve, reject) => {
  const child = spawn(command, args, { cwd, env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
  let stdout = ''
  let stderr = ''
  child.stdout.on('data', (d) => { stdout += d })
  child.stderr.on('data', (d) => { stderr += d })
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000)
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

  test('the JavaScript client reaches a socket whose path holds a space, "#" and ":", and computes the fingerprint from QUILLMERE_TOKEN', async () => {
    // A link to the daemon's socket, connected through as through the socket.
    const dir = await mkdtemp(path.join(os.tmpdir(), 'qm-ex '))
    try {
      await mkdir(path.join(dir, 'my work #1'))
      const link = path.join(dir, 'my work #1', 'a:b?.sock')
      await symlink(daemon.socketPath, link)
      for (const args of [[link], [link, '', '!js-room:localhost']]) {
        const r = await run(process.execPath, [path.join(EXAMPLES, 'hello-status.mjs'), ...args], { QUILLMERE_TOKEN: TOKEN })
        assert.equal(r.code, 0, `stdout:\n${r.stdout}\nstderr:\n${r.stderr}`)
        assert.match(r.stdout, /^hello: quillmered\/0\.1\.0, session /)
        assert.match(r.stdout, /\nopen: \{"/)
      }
      const none = await run(process.execPath, [path.join(EXAMPLES, 'hello-status.mjs'), link])
      assert.equal(none.code, 2)
      assert.match(none.stderr, /set QUILLMERE_TOKEN or pass FINGERPRINT/)
    } finally {
      await rm(dir, { recursive: true, force: true })
    }
  })

  test('installed away from the source tree, both run with a socket path relative to the current directory', async () => {
    // The JavaScript client copied out of the tree finds `ws` from the
    // directory it is run in (here tests/js, which has it).
    const away = await mkdtemp(path.join(os.tmpdir(), 'qm-examples-'))
    try {
      await copyFile(path.join(EXAMPLES, 'hello-status.mjs'), path.join(away, 'hello-status.mjs'))
      const jsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
      const js = await run(process.execPath, [path.join(away, 'hello-status.mjs'), path.relative(jsDir, daemon.socketPath),
        fingerprint()], {}, jsDir)
      assert.equal(js.code, 0, `stdout:\n${js.stdout}\nstderr:\n${js.stderr}`)
      assert.match(js.stdout, /^hello: quillmered\/0\.1\.0, session /)
    } finally {
      await rm(away, { recursive: true, force: true })
    }
    const py = await run('python3', [path.join(EXAMPLES, 'agent_client.py'), path.basename(daemon.socketPath),
      '--room', '!python-relative:localhost'], { QUILLMERE_TOKEN: TOKEN }, path.dirname(daemon.socketPath))
    assert.equal(py.code, 0, `stdout:\n${py.stdout}\nstderr:\n${py.stderr}`)
  })
})
