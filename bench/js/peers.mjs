// Loads the JavaScript CRDT peers (yjs and ywasm) from the Node project in
// tests/js, so that the benchmark scripts here share its pinned packages
// instead of keeping a second node_modules.
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { readFileSync } from 'node:fs'
import { gunzipSync } from 'node:zlib'

const here = dirname(fileURLToPath(import.meta.url))
export const repoRoot = join(here, '..', '..')
const req = createRequire(join(repoRoot, 'tests', 'js', 'package.json'))

// The ESM build of yjs, so that it shares lib0 with everything else.
export const loadYjs = async () => {
  const pkg = req.resolve('yjs/package.json')
  return import(pathToFileURL(join(dirname(pkg), 'dist', 'yjs.mjs')).href)
}

export const loadYwasm = async () => req('ywasm')

export const defaultTrace = join(repoRoot, '..', 'shared', 'data', 'editing-traces', 'automerge-paper.json.gz')

export const readTrace = (file) => JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'))

// Turns a trace's transactions into lists of [pos, delLen, inserted]
// patches counted in UTF-16 code units (the trace counts code points). Done
// once, before any timing.
export const utf16Txns = (trace) => {
  const ascii = (s) => !/[^\x00-\x7f]/.test(s)
  const txns = trace.txns.map(t => t.patches)
  if (ascii(trace.startContent) && txns.every(ps => ps.every(p => ascii(p[2])))) return txns
  const cps = Array.from(trace.startContent)
  return txns.map(ps => ps.map(([pos, del, ins]) => {
    const before = cps.slice(0, pos).join('').length
    const removed = cps.slice(pos, pos + del).join('').length
    cps.splice(pos, del, ...Array.from(ins))
    return [before, removed, ins]
  }))
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}
