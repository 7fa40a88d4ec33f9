// A small client of a running quillmered: says hello over the workspace
// socket, opens a markdown surface and prints the daemon's status.
//
//   node examples/hello-status.mjs SOCKET [FINGERPRINT [ROOM]]
//
// SOCKET is the daemon's workspace socket (a relative path is taken from the
// current directory) and FINGERPRINT the first 16 hex digits of the SHA-256
// of its access token (scripts/run-local prints both). Without FINGERPRINT
// (or with an empty one) it is computed from QUILLMERE_TOKEN.
//
// It needs the `ws` package, looked for from this file's directory, from the
// current directory (`npm install ws` there) and, in the source tree, in
// tests/js (installed by scripts/setup).

import { createHash } from 'node:crypto'
import { createRequire } from 'node:module'
import net from 'node:net'
import path from 'node:path'

const loadWs = () => {
  const places = [
    import.meta.url,
    path.join(process.cwd(), 'package.json'),
    new URL('../tests/js/package.json', import.meta.url)
  ]
  for (const place of places) {
    try {
      return createRequire(place)('ws')
    } catch {}
  }
  console.error('hello-status needs the ws package: run `npm install ws` in the current directory')
  process.exit(2)
}

const [socket, given, room = '!example:localhost'] = process.argv.slice(2)
const token = process.env.QUILLMERE_TOKEN
if (!socket || (!given && !token)) {
  console.error('usage: node examples/hello-status.mjs SOCKET [FINGERPRINT [ROOM]]')
  console.error('(set QUILLMERE_TOKEN or pass FINGERPRINT)')
  process.exit(2)
}
const fp = given || createHash('sha256').update(token).digest('hex').slice(0, 16)
const WebSocket = loadWs()

// The socket is connected to directly rather than named in a ws+unix URL,
// where a path holding a space, '#', '?' or ':' would be read as URL syntax.
const socketPath = path.resolve(socket)
const ws = new WebSocket('ws://localhost/', { createConnection: () => net.connect(socketPath) })
const pending = new Map()
let nextId = 1
let helloReply

const request = (op, args) => new Promise((resolve) => {
  const id = nextId++
  pending.set(id, resolve)
  ws.send(JSON.stringify({ id, op, args }))
})

ws.on('open', () => ws.send(JSON.stringify({ op: 'hello', protocol: { major: 2, minor: 0 }, fp, client: 'example' })))
ws.on('message', async (data) => {
  const message = JSON.parse(data.toString())
  if (!helloReply) {
    helloReply = message
    if (!message.ok) {
      console.error('hello refused:', JSON.stringify(message.error))
      return
    }
    console.log(`hello: ${message.daemon}, session ${message.session}, features ${message.features.join(' ')}`)
    const open = await request('open', { room, kind: 'markdown' })
    console.log(open.ok ? `open: ${JSON.stringify(open.result)}` : `open failed: ${JSON.stringify(open.error)}`)
    const status = await request('status', {})
    console.log(`status: ${JSON.stringify(status.result, null, 2)}`)
    ws.close()
    return
  }
  if (message.id !== undefined && pending.has(message.id)) {
    pending.get(message.id)(message)
    pending.delete(message.id)
  } else {
    console.log('event:', JSON.stringify(message))
  }
})
ws.on('close', (code, reason) => {
  if (code !== 1000 && code !== 1005) console.error(`closed: ${code} ${reason}`)
  process.exit(helloReply?.ok ? 0 : 1)
})
ws.on('error', (err) => {
  console.error(`cannot connect to ${socket}: ${err.message}`)
  process.exit(1)
})
