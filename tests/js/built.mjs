// Where the Node suites find the native programs they drive: the build named
// by QM_BUILD_DIR. Run by hand without a build, a suite skips with the reason;
// run by scripts/test (which sets QM_REQUIRE_BUILD=1), a missing program is a
// failure, so a byte-for-byte check can never pass without having run.
//
//   const probe = builtProgram('qm-surfaces/qm-surfaces-probe')
//   test('...', { skip: probe.skip }, () => spawnSync(probe.path, ...))
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'

export const builtProgram = (relative) => {
  const dir = process.env.QM_BUILD_DIR
  const required = process.env.QM_REQUIRE_BUILD === '1'
  let why = null
  let path = null
  if (!dir) {
    why = 'QM_BUILD_DIR is not set'
  } else {
    path = resolve(join(dir, relative))
    if (!existsSync(path)) why = `${path} is not built`
  }
  if (why === null) return { path, skip: false }
  if (required) throw new Error(`${relative}: ${why} (QM_REQUIRE_BUILD=1: the suite must run)`)
  return { path: null, skip: why }
}
