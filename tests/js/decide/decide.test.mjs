// The op "decide" end to end: the real daemon against the collaboration
// service and a loopback decide endpoint. A cloud decision and what the
// endpoint receives, each fallback reason, the 300 ms deadline, the room
// digest, warm-ups visible in status, signed bundles accepted and refused.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from '../daemon/harness.mjs'
import { DECIDE_ROUTE, startDecideService } from './decide-service.mjs'

const bin = daemonBinary()
const invalid = (message) => ({ code: 'invalid_op', message, retryable: false })

const status = async (c) => (await c.request('status')).result
const decide = async (c, args) => {
  const t0 = performance.now()
  const reply = await c.request('decide', args, { timeout: 60000 })
  return { reply, elapsed: performance.now() - t0 }
}

const timingKeys = ['critical_ms', 'digest_ms', 'rtt_ms', 'server_ms', 'wall_ms']

describe('decide', { skip: bin.skip }, () => {
  let svc, dec, plain, pinned, local
  before(async () => {
    svc = await launchService({ token: TOKEN })
    dec = await startDecideService({ token: TOKEN })
    plain = await startDaemon({ url: svc.url, args: ['--decide-url', `${dec.url}/api/v1/loomwell/`] })
    pinned = await startDaemon({ url: svc.url, args: ['--decide-url', dec.url, '--pinned-keys', `test-key=${dec.publicKey}`] })
    local = await startDaemon({ url: svc.url })
  })
  after(async () => {
    const ends = [await plain?.stop(), await pinned?.stop(), await local?.stop()]
    await dec?.stop()
    await svc?.stop()
    for (const end of ends) assert.deepEqual(end, { code: 0, signal: null })
  })

  test('a cloud decision, and what the endpoint receives', async () => {
    dec.behave({ mode: 'decide' })
    const c = await helloClient(plain)
    const before = (await status(c)).metrics.decision_rpcs
    const seen = dec.requests.length
    const task = { id: 'cloud-1', room: '!cloud:x', text: 'hello', sender: '@a:x', mentions: 'ab', extra: 1 }
    const { reply } = await decide(c, { task, facts: { digest: { members: [{ mxid: '@b:x', kind: 'agent' }], live: ['client-kind'] } } })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    const r = reply.result
    assert.deepEqual(Object.keys(r), ['bundle', 'reason', 'source', 'timing'])
    assert.equal(r.source, 'cloud')
    assert.equal(r.reason, null)
    assert.equal(r.bundle.task_ref, 'cloud-1')
    assert.equal(r.bundle.policy_version, 'test-1')
    assert.deepEqual(Object.keys(r.timing), timingKeys)
    assert.equal(typeof r.timing.server_ms, 'number')
    for (const k of ['critical_ms', 'digest_ms', 'rtt_ms', 'wall_ms']) assert.ok(r.timing[k] >= 0, k)
    assert.ok(Math.abs(r.timing.wall_ms - (r.timing.digest_ms + r.timing.rtt_ms)) < 0.0025, JSON.stringify(r.timing))
    assert.equal((await status(c)).metrics.decision_rpcs, before + 1)

    assert.equal(dec.requests.length, seen + 1)
    const got = dec.requests[seen]
    assert.equal(got.method, 'POST')
    assert.equal(got.url, DECIDE_ROUTE) // the API root's ending was taken off the configured address
    assert.equal(got.headers.authorization, `Bearer ${TOKEN}`)
    assert.equal(got.headers['content-type'], 'application/json; charset=utf-8')
    assert.equal(got.headers['user-agent'], 'quillmered/0.1.0')
    // The display form: sorted keys, ", " and ": " separators.
    assert.equal(got.body, '{"digest": {"dbs": [], "live": ["client-kind"], "members": [{"kind": "agent", "mxid": "@b:x"}], "surfaces": []}, ' +
      '"task": {"id": "cloud-1", "mentions": ["a", "b"], "origin": "message", "room": "!cloud:x", "sender": "@a:x", "text": "hello"}, "v": 1}')
    await c.close()
  })

  test('each failure of the endpoint becomes a fallback with its reason', async () => {
    const c = await helloClient(plain)
    const cases = [
      [{ mode: 'status', status: 503 }, 'http 503'],
      [{ mode: 'status', status: 302 }, 'http 302'],
      [{ mode: 'brace' }, 'JSONDecodeError'],
      [{ mode: 'invalid-utf8' }, 'UnicodeDecodeError'],
      [{ mode: 'lone-surrogate' }, 'no canonical form'],
      [{ mode: 'truncated' }, 'IncompleteRead'],
      [{ mode: 'reset' }, 'URLError'],
      [{ mode: 'decide', taskRef: 'another' }, 'answers another task'],
      [{ mode: 'raw', body: '[]' }, 'not an object']
    ]
    let n = 0
    for (const [behaviour, reason] of cases) {
      dec.behave(behaviour)
      const id = `fb-${n++}`
      const { reply } = await decide(c, { task: { id, room: '!fb:x', thread_root: '$root' } })
      assert.equal(reply.ok, true, JSON.stringify(reply))
      assert.equal(reply.result.source, 'fallback', reason)
      assert.equal(reply.result.reason, reason)
      // The endpoint's time is kept once its body read as JSON, even when the
      // decision then fails the shape check.
      const parsed = reason === 'answers another task' || reason === 'not an object'
      assert.equal(typeof reply.result.timing.server_ms, parsed ? 'number' : 'object', reason)
      assert.deepEqual(reply.result.bundle, {
        collaborators: { handoff: null, review: [], summon: [] },
        context: [{ ref: '$root', type: 'thread' }],
        delivery: 'chat',
        policy_version: 'local-fallback-1',
        reply: { shape: 'answer', where: 'thread' },
        surface: null,
        task_ref: id
      })
      await plain.waitForLog(`quillmere decide: fallback for ${id} in !fb:x (${reason})\n`)
    }
    await c.close()
  })

  test('interim answers and an unreadable Server-Timing do not spoil a decision', async () => {
    const c = await helloClient(plain)
    const cases = [
      [{ mode: 'interim', serverTiming: 'decide;dur=4' }, 4],
      [{ mode: 'raw-head', head: 'HTTP/1.1 200 OK\r\nServer-Timing: decide;dur=5\x01' }, null],
      [{ mode: 'raw-head', head: 'HTTP/1.1 200 OK\r\nX-Note: \x1b[2J\r\nServer-Timing: decide;dur=6' }, 6]
    ]
    let n = 0
    for (const [behaviour, serverMs] of cases) {
      dec.behave(behaviour)
      const { reply } = await decide(c, { task: { id: `head-${n++}`, room: '!head:x' } })
      assert.equal(reply.result.source, 'cloud', JSON.stringify(behaviour))
      assert.equal(reply.result.timing.server_ms, serverMs, JSON.stringify(behaviour))
    }
    dec.behave({ mode: 'decide' })
    await c.close()
  })

  test('plain http off this machine sends nothing and falls back as ValueError', async () => {
    const off = await startDaemon({ url: svc.url, args: ['--decide-url', 'http://192.0.2.1:9/'] })
    try {
      await off.waitForLog('quillmered: --decide-url: plain http to 192.0.2.1, which is not a loopback address, would send the token in clear: every decide falls back (ValueError); use https\n')
      const c = await helloClient(off)
      const { reply } = await decide(c, { task: { id: 'clear-1', room: '!clear:x' } })
      assert.equal(reply.result.source, 'fallback')
      assert.equal(reply.result.reason, 'ValueError')
      await off.waitForLog('quillmere decide: fallback for clear-1 in !clear:x (ValueError)\n')
      await c.close()
    } finally {
      assert.deepEqual(await off.stop(), { code: 0, signal: null })
    }
  })

  test('a slow endpoint costs the 300 ms deadline and no more', async () => {
    const c = await helloClient(plain)
    for (const mode of ['slow-head', 'slow-body']) {
      dec.behave({ mode, delayMs: 90000 })
      const { reply, elapsed } = await decide(c, { task: { id: mode, room: '!slow:x' } })
      assert.equal(reply.result.reason, 'timeout', mode)
      assert.ok(reply.result.timing.rtt_ms >= 299, JSON.stringify(reply.result.timing))
      // About 350 ms on an idle machine; waiting for the endpoint would take
      // the 90 s it holds its answer back, far beyond any loaded machine's
      // delay and the minute the request waits at most.
      assert.ok(elapsed < 90000, `${mode}: answered after ${elapsed} ms`)
      console.log(`# ${mode}: rtt_ms ${reply.result.timing.rtt_ms}, answered after ${elapsed.toFixed(1)} ms`)
    }
    dec.behave({ mode: 'decide' })
    await c.close()
  })

  test('without a decide url the decision is local and no request is counted', async () => {
    const c = await helloClient(local)
    const { reply } = await decide(c, { task: { id: 'l1', room: '!local:x' } })
    assert.equal(reply.result.source, 'fallback')
    assert.equal(reply.result.reason, 'no decide url')
    assert.equal(reply.result.timing.server_ms, null)
    assert.equal((await status(c)).metrics.decision_rpcs, 0)
    await local.waitForLog('quillmere decide: fallback for l1 in !local:x (no decide url)\n')
    await c.close()
  })

  test('unusable tasks are refused before anything starts', async () => {
    const c = await helloClient(plain)
    const before = (await status(c)).metrics.decision_rpcs
    const cases = [
      [{}, invalid('`task` is missing or not a dict')],
      [{ task: 'text' }, invalid('`task` is missing or not a dict')],
      [{ task: { id: 'x' }, speculate: ['markdown'] }, invalid('`room` is missing or not a str')],
      [{ task: { room: 5 } }, invalid('`room` is missing or not a str')],
      [{ task: { room: '!r:x', mentions: true } }, invalid('`mentions` is not iterable')],
      [{ task: { room: '!r:x' }, facts: { digest: { surfaces: ['x'] } } }, invalid('a `surfaces` entry is not an object')]
    ]
    for (const [args, error] of cases) {
      const { reply } = await decide(c, args)
      assert.deepEqual(reply.error, error, JSON.stringify(args))
    }
    const after = await status(c)
    assert.equal(after.metrics.decision_rpcs, before)
    assert.equal(after.surfaces.filter((s) => s.room === '!r:x').length, 0)
    await c.close()
  })

  test('speculated and continued kinds are warmed; the digest lists what is warm', async () => {
    const c = await helloClient(plain)
    const room = '!warm:x'
    // One live surface of each digested sort beforehand.
    const html = (await c.request('open', { room, kind: 'html' })).result.handle
    const db = (await c.request('open', { room, kind: 'db' })).result.handle
    const page = await c.request('edit', { handle: html, ops: [{ op: 'add_page', title: 'Plan', by: '@a:x' }] })
    const put = await c.request('edit', { handle: db, ops: [{ op: 'put_database', writes: { dbs: { z: { title: 'Zed' }, a: { title: 'Ay', template: 'crm' } } } }] })
    assert.equal(put.ok, true, JSON.stringify(put))

    // The endpoint answers once the speculated warm-ups reached the service.
    const reached = (r, kinds) => () => until(async () => {
      const docs = await svc.control.docs()
      return kinds.every((k) => docs.some((d) => d.room === r && d.kind === k))
    }, { what: `warm-ups of ${kinds} in ${r}` })
    dec.behave({ mode: 'decide', surface: { mode: 'continue', kind: 'html', target: 'board' }, hold: reached(room, ['markdown', 'board']) })
    const seen = dec.requests.length
    // Kinds that open refuses are not warmed.
    const { reply } = await decide(c, {
      task: { id: 'w1', room }, speculate: ['markdown', 'markdown', 7, 'board', '9abc', '-', 'k'.repeat(65)]
    })
    assert.equal(reply.result.source, 'cloud', JSON.stringify(reply))
    assert.ok(reply.result.timing.critical_ms >= reply.result.timing.wall_ms)
    const digest = JSON.parse(dec.requests[seen].body).digest
    assert.deepEqual(digest.live.sort(), ['db', 'html'])
    // The databases come in key order of the database view's "dbs" object.
    assert.deepEqual(digest.dbs, [{ id: 'a', template: 'crm', title: 'Ay' }, { id: 'z', template: null, title: 'Zed' }])
    assert.equal(page.ok, true, JSON.stringify(page))
    const pageKind = page.result.results[0].kind
    assert.match(pageKind, /^html-[a-z0-9]{8}$/)
    // The main page, then one entry per page with its title.
    assert.deepEqual(digest.surfaces, [{ kind: 'html', title: '', updated: null }, { kind: pageKind, title: 'Plan', updated: null }])
    const kinds = async () => (await status(c)).surfaces.filter((s) => s.room === room).map((s) => s.kind).sort()
    assert.deepEqual(await kinds(), ['board', 'db', 'html', 'markdown'])

    // A continue target nobody speculated is warmed too.
    dec.behave({ mode: 'decide', surface: { mode: 'continue', kind: 'db', target: 'anything' }, hold: reached('!warm2:x', ['board']) })
    await c.request('close', { handle: db })
    const again = await decide(c, { task: { id: 'w2', room: '!warm2:x' }, speculate: ['board'] })
    assert.equal(again.reply.result.source, 'cloud')
    const kinds2 = (await status(c)).surfaces.filter((s) => s.room === '!warm2:x').map((s) => s.kind).sort()
    assert.deepEqual(kinds2, ['board', 'db'])
    dec.behave({ mode: 'decide' })
    await c.close()
  })

  test('with pinned keys a signed bundle is accepted and a tampered one refused', async () => {
    const c = await helloClient(pinned)
    dec.behave({ mode: 'decide', sign: true })
    const ok = await decide(c, { task: { id: 's1', room: '!signed:x' } })
    assert.equal(ok.reply.result.source, 'cloud', JSON.stringify(ok.reply))
    assert.equal(ok.reply.result.bundle.kid, 'test-key')

    dec.behave({ mode: 'decide', sign: true, tamper: true })
    const bad = await decide(c, { task: { id: 's2', room: '!signed:x' } })
    assert.equal(bad.reply.result.source, 'fallback')
    assert.equal(bad.reply.result.reason, 'decision_unverified')
    assert.equal(bad.reply.result.bundle.policy_version, 'local-fallback-1')
    await pinned.waitForLog('session ipc: bundle for s2 discarded: bad signature\n')
    assert.ok(!pinned.err.includes('quillmere decide: fallback for s2'), 'no fallback line for a refused bundle')

    dec.behave({ mode: 'decide' })
    const unsigned = await decide(c, { task: { id: 's3', room: '!signed:x' } })
    assert.equal(unsigned.reply.result.reason, 'decision_unverified')
    await pinned.waitForLog('session ipc: bundle for s3 discarded: unsigned (missing bundle_version, issued_at, kid, signature)\n')

    dec.behave({ mode: 'lone-surrogate' })
    const lone = await decide(c, { task: { id: 's4', room: '!signed:x' } })
    assert.equal(lone.reply.result.reason, 'decision_unverified')
    await pinned.waitForLog('quillmere decide: fallback for s4 in !signed:x (no canonical form)\n')
    await pinned.waitForLog('session ipc: bundle for s4 discarded: it has no canonical form\n')
    dec.behave({ mode: 'decide' })
    await c.close()
  })
})
