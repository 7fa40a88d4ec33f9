// Starts the test collaboration service, the daemon and the echo server,
// then runs ipc-local-bench's rows against them; see bench/run-ipc-local.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import path from 'node:path'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, fingerprint, startDaemon } from '../../tests/js/daemon/harness.mjs'
import { option, build } from '../js/args.mjs'

const row = option('--row', 'all')
const sizes = option('--sizes', '1000000,10000000')
const watches = option('--watches', '250,1000,4000,16000')
const edits = option('--edits', '200000')
const reads = option('--reads', '7')
const daemonBinary = option('--daemon-binary', path.join(build, 'quillmered', 'quillmered'))
const bench = path.join(build, 'bench', 'ipc-local', 'ipc-local-bench')

const run = (cmd, argv, opts = {}) => new Promise((resolve, reject) => {
  const child = spawn(cmd, argv, { stdio: 'inherit', ...opts })
  child.once('error', reject)
  child.once('exit', (code) => code === 0 ? resolve() : reject(new Error(`${path.basename(cmd)} exited with ${code}`)))
})

const main = async () => {
  const tmp = mkdtempSync('/tmp/qm-ipc-local-')
  const echoPath = path.join(tmp, 'echo.sock')
  const echo = spawn(bench, ['echo', echoPath], { stdio: ['ignore', 'pipe', 'inherit'] })
  await new Promise((resolve, reject) => {
    echo.once('error', reject)
    echo.stdout.once('data', resolve)
  })
  const svc = await launchService({ token: TOKEN })
  const daemon = await startDaemon({ url: svc.url, binary: daemonBinary })
  try {
    await run(bench, [row, '--daemon', daemon.socketPath, '--fp', fingerprint(), '--echo', echoPath,
      '--daemon-pid', String(daemon.child.pid), '--echo-pid', String(echo.pid), '--sizes', sizes, '--watches', watches,
      '--edits', edits, '--reads', reads])
  } finally {
    await daemon.stop()
    await svc.stop()
    echo.kill('SIGTERM')
    rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((err) => { console.error(err); process.exit(1) })
