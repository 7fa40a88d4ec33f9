// The command line of the bench drivers: `--name value` options, and the
// build to run (--build DIR, else $QM_BUILD_DIR, else build/ in this
// repository).
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const args = process.argv.slice(2)
export const option = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
export const build = path.resolve(option('--build', process.env.QM_BUILD_DIR ?? path.join(root, 'build')))
