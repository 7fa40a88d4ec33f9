#!/usr/bin/env node
// Runs the test collaboration service as a process:
//
//   node tests/js/service/server.mjs --token TOKEN [--port N] [--host 127.0.0.1]
//                                    [--state FILE] [--verbose]
//
// Prints one JSON line, {"port":N,"host":...,"url":...}, on stdout once it
// listens (port 0 picks a free port), then logs only to stderr (--verbose).
// SIGTERM and SIGINT close every connection with 1001 and exit 0.

import { CollaborationService } from './service.mjs'

const usage = 'usage: server.mjs --token TOKEN [--port N] [--host HOST] [--state FILE] [--verbose]'

const parseArgs = (argv) => {
  const opts = { port: 0, host: '127.0.0.1', token: null, state: null, verbose: false }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`)
      return argv[++i]
    }
    switch (arg) {
      case '--port': {
        const port = Number(value())
        if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error('--port must be 0 to 65535')
        opts.port = port
        break
      }
      case '--host': opts.host = value(); break
      case '--token': opts.token = value(); break
      case '--state': opts.state = value(); break
      case '--verbose': opts.verbose = true; break
      case '--help': case '-h':
        process.stdout.write(usage + '\n')
        process.exit(0)
        break
      default: throw new Error(`unknown argument ${arg}`)
    }
  }
  if (!opts.token) throw new Error('--token is required')
  return opts
}

let opts
try {
  opts = parseArgs(process.argv.slice(2))
} catch (err) {
  process.stderr.write(`server.mjs: ${err.message}\n${usage}\n`)
  process.exit(2)
}

const log = opts.verbose ? (line) => process.stderr.write(`service: ${line}\n`) : null
const service = new CollaborationService({ token: opts.token, statePath: opts.state, log })
try {
  const port = await service.listen(opts.port, opts.host)
  const hostForUrl = opts.host.includes(':') ? `[${opts.host}]` : opts.host
  process.stdout.write(JSON.stringify({ port, host: opts.host, url: `http://${hostForUrl}:${port}` }) + '\n')
} catch (err) {
  process.stderr.write(`server.mjs: cannot listen on ${opts.host}:${opts.port}: ${err.message}\n`)
  process.exit(1)
}

let stopping = false
const stop = () => {
  if (stopping) return
  stopping = true
  // Never wait long on a peer that does not answer its close.
  setTimeout(() => process.exit(0), 1000).unref()
  service.close().then(() => process.exit(0))
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
