// Says hello once on a daemon socket and prints {"reply":…,"close":{code,reason}}
// as one line: run as another user by the handshake tests. Exits 3 when the
// WebSocket module cannot be loaded.
//
//   node hello-once.mjs SOCKET_PATH FINGERPRINT

let WebSocket
try {
  WebSocket = (await import('ws')).default
} catch {
  process.exit(3)
}
const [socketPath, fp] = process.argv.slice(2)
const ws = new WebSocket(`ws+unix://${socketPath}:/`)
let reply = null
ws.on('open', () => ws.send(JSON.stringify({ op: 'hello', protocol: { major: 2, minor: 0 }, fp, client: 'other-user' })))
ws.on('message', (data) => { reply = JSON.parse(data.toString()) })
ws.on('error', (err) => { console.error(err.message); process.exit(1) })
ws.on('close', (code, reason) => {
  console.log(JSON.stringify({ reply, close: { code, reason: reason.toString() } }))
  process.exit(0)
})
