// The decide round trip through the daemon against the loopback decide
// endpoint, next to the endpoint's own time and to a direct HTTP round trip
// from this process to the same endpoint.
//
//   node bench/decide/decide-bench.mjs [--build DIR] [--runs N]
//
// Prints medians and 90th percentiles in milliseconds:
//   client    the decide request as a local client sees it (workspace socket)
//   rtt_ms    the daemon's own exchange time (connect, request, answer)
//   server    the endpoint's time for its answer (its Server-Timing)
//   direct    a POST from Node straight to the endpoint (new connection each)

import path from 'node:path'
import { request as httpRequest } from 'node:http'
import { fileURLToPath } from 'node:url'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, helloClient, startDaemon } from '../../tests/js/daemon/harness.mjs'
import { DECIDE_ROUTE, startDecideService } from '../../tests/js/decide/decide-service.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
process.env.QM_BUILD_DIR = path.resolve(opt('--build', process.env.QM_BUILD_DIR ?? path.join(root, 'build')))
const runs = Number(opt('--runs', 200))

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))]
  return `median ${at(0.5).toFixed(3)}  p90 ${at(0.9).toFixed(3)}`
}

const direct = (url, body) => new Promise((resolve, reject) => {
  const t0 = performance.now()
  const req = httpRequest(`${url}${DECIDE_ROUTE}`, {
    method: 'POST',
    agent: false,
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json; charset=utf-8' }
  }, (res) => {
    res.resume()
    res.on('end', () => resolve(performance.now() - t0))
  })
  req.on('error', reject)
  req.end(body)
})

const svc = await launchService({ token: TOKEN })
const dec = await startDecideService({ token: TOKEN })
const daemon = await startDaemon({ url: svc.url, args: ['--decide-url', dec.url] })
try {
  const c = await helloClient(daemon)
  const client = []
  const rtt = []
  const server = []
  const task = { id: 'bench', room: '!bench:x', text: 'what now?', sender: '@a:x' }
  for (let i = 0; i < runs + 10; ++i) {
    const t0 = performance.now()
    const reply = await c.request('decide', { task })
    const elapsed = performance.now() - t0
    if (reply.result?.source !== 'cloud') throw new Error(`not a cloud decision: ${JSON.stringify(reply)}`)
    if (i < 10) continue // warm-up
    client.push(elapsed)
    rtt.push(reply.result.timing.rtt_ms)
    server.push(reply.result.timing.server_ms)
  }
  const body = dec.requests.at(-1).body
  const straight = []
  for (let i = 0; i < runs + 10; ++i) {
    const ms = await direct(dec.url, body)
    if (i >= 10) straight.push(ms)
  }
  console.log(`decide round trip, ${runs} runs (ms)`)
  console.log(`  client  ${stats(client)}`)
  console.log(`  rtt_ms  ${stats(rtt)}`)
  console.log(`  server  ${stats(server)}`)
  console.log(`  direct  ${stats(straight)}`)
  await c.close()
} finally {
  await daemon.stop()
  await dec.stop()
  await svc.stop()
}
