// What a decide costs the daemon when a client or the endpoint goes large,
// for one or more builds side by side (rounds alternate between the builds;
// medians over the rounds are printed):
//
//   cache      many decides with distinct task references: the decide time
//              at the start and at the end, and the daemon's resident size
//              before and after
//   speculate  one decide whose "speculate" lists many distinct kinds that
//              cannot be warmed: its time, and the slowest "status" of
//              another client meanwhile
//   string     one decide whose facts.digest.live is one long string: its
//              time and the daemon's peak resident size
//
//   node bench/decide/decide-bounds-bench.mjs --builds build,other/build
//        [--rounds 3] [--decides 20000] [--kinds 40000] [--string-mb 30]

import path from 'node:path'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, helloClient, startDaemon } from '../../tests/js/daemon/harness.mjs'
import { startDecideService } from '../../tests/js/decide/decide-service.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
const builds = opt('--builds', path.join(root, 'build')).split(',').map((b) => path.resolve(b))
const rounds = Number(opt('--rounds', 3))
const decides = Number(opt('--decides', 20000))
const kinds = Number(opt('--kinds', 40000))
const stringMb = Number(opt('--string-mb', 30))

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}
const memoryMb = (daemon, key) => {
  const line = readFileSync(`/proc/${daemon.child.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key))
  return Number(line.split(/\s+/)[1]) / 1024
}

const svc = await launchService({ token: TOKEN })
const dec = await startDecideService({ token: TOKEN })

const withDaemon = async (build, use) => {
  const daemon = await startDaemon({ url: svc.url, args: ['--decide-url', dec.url], binary: path.join(build, 'quillmered', 'quillmered') })
  try {
    const c = await helloClient(daemon)
    const result = await use(daemon, c)
    await c.close()
    return result
  } finally {
    await daemon.stop()
  }
}

const timed = async (c, args) => {
  const t0 = performance.now()
  const reply = await c.request('decide', args, { timeout: 600000 })
  if (!reply.ok) throw new Error(JSON.stringify(reply.error))
  return performance.now() - t0
}

const scenarios = {
  cache: (build) => withDaemon(build, async (daemon, c) => {
    const rssBefore = memoryMb(daemon, 'VmRSS')
    const times = []
    for (let i = 0; i < decides; ++i) times.push(await timed(c, { task: { id: `bench-${i}`, room: '!bench:x' } }))
    const edge = Math.min(500, decides >> 2)
    return {
      first_ms: median(times.slice(0, edge)),
      last_ms: median(times.slice(-edge)),
      rss_before_mb: rssBefore,
      rss_after_mb: memoryMb(daemon, 'VmRSS')
    }
  }),
  speculate: (build) => withDaemon(build, async (daemon, c) => {
    const other = await helloClient(daemon)
    const speculate = Array.from({ length: kinds }, (_, i) => `K_${i}`)
    let done = false
    let slowest = 0
    const poll = (async () => {
      while (!done) {
        const t0 = performance.now()
        await other.request('status')
        slowest = Math.max(slowest, performance.now() - t0)
      }
    })()
    const ms = await timed(c, { task: { id: 'spec', room: '!bench:x' }, speculate })
    done = true
    await poll
    await other.close()
    return { decide_ms: ms, slowest_status_ms: slowest }
  }),
  string: (build) => withDaemon(build, async (daemon, c) => {
    const live = 'a'.repeat(stringMb << 20)
    const ms = await timed(c, { task: { id: 'str', room: '!bench:x' }, facts: { digest: { live } } })
    return { decide_ms: ms, peak_rss_mb: memoryMb(daemon, 'VmHWM') }
  })
}

try {
  for (const [name, run] of Object.entries(scenarios)) {
    const results = builds.map(() => [])
    for (let r = 0; r < rounds; ++r) {
      for (let b = 0; b < builds.length; ++b) results[b].push(await run(builds[b]))
    }
    console.log(`${name} (median of ${rounds} rounds)`)
    for (let b = 0; b < builds.length; ++b) {
      const keys = Object.keys(results[b][0])
      const cells = keys.map((k) => `${k} ${median(results[b].map((x) => x[k])).toFixed(1)}`)
      console.log(`  ${path.relative(root, builds[b]) || '.'}: ${cells.join('  ')}`)
    }
  }
} finally {
  await dec.stop()
  await svc.stop()
}
