// Shared set-up of the browser end-to-end tests: a temporary data folder, `quillmere --serve`
// with a fixed token, and headless Chromium driven through playwright-core.
import { spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const require = createRequire(join(process.cwd(), 'package.json'))
const { chromium } = require('playwright-core')

export const outDir = process.env.QM_E2E_OUT || join(process.cwd(), 'e2e-out')
mkdirSync(outDir, { recursive: true })

export function fail(msg) {
  console.error(`FAIL: ${msg}`)
  process.exitCode = 1
  throw new Error(msg)
}

const children = []

// The governor's thresholds above anything the machine can reach (the file lib.sh places for
// the shell scripts), so indexing never yields to a busy machine: the flows check the UI, and
// on a loaded CI machine a yielding governor would only make them slow. The governor has tests
// of its own.
function steadyGovernor(dataHome) {
  const dir = join(dataHome, 'clip-quillmere', 'tarnwick')
  mkdirSync(dir, { recursive: true })
  copyFileSync(join(dirname(fileURLToPath(import.meta.url)), 'governor_steady.json'), join(dir, 'governor.json'))
}

// The tiny test models of the build, copied into the user's model folder of a data home.
export function installTinyModels(dataHome) {
  const models = join(dataHome, 'quillmere', 'models')
  mkdirSync(models, { recursive: true })
  const fixtures = join(process.env.QM_BINARY_DIR || '', 'fixtures', 'clip')
  if (!existsSync(fixtures)) fail(`the tiny test models are missing in ${fixtures}`)
  for (const f of readdirSync(fixtures)) copyFileSync(join(fixtures, f), join(models, f))
}

// A failed flow (or any, with QM_E2E_KEEP_LOGS set) keeps what the server said, its log files and
// stderr, beside the screenshots.
function keepAppLogs(env, stderr) {
  const flow = basename(process.argv[1] || 'flow', '.mjs')
  writeFileSync(join(outDir, `${flow}.stderr.txt`), stderr)
  const logs = join(env.XDG_DATA_HOME, 'quillmere', 'logs')
  if (!existsSync(logs)) return
  let last = ''
  for (const f of readdirSync(logs).sort()) {
    copyFileSync(join(logs, f), join(outDir, `${flow}.${f}`))
    last = join(logs, f)
  }
  if (last) console.error(`the server's last log lines (${last}):\n${readFileSync(last, 'utf8').split('\n').slice(-40).join('\n')}`)
}

export async function startApp({ exe, env = {}, timeoutMs = 120000 }) {
  const home = mkdtempSync(join(tmpdir(), 'qm-e2e-'))
  const token = 'e2e0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab'
  const childEnv = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    HOME: home,
    QUILLMERE_IPC_TOKEN: token,
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    // As lib.sh's start_serve: no whole-library text recognition beside the flow.
    QUILLMERE_DISABLE_OCR_BACKFILL: '1',
    ...env,
  }
  steadyGovernor(childEnv.XDG_DATA_HOME)
  // A session of its own, as lib.sh's start_serve gives its servers (see there why).
  const child = spawn(exe, ['--serve', '--port', '0'], {
    env: childEnv,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  children.push(child)
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const url = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`no serving line within ${timeoutMs} ms; stderr:\n${stderr}`)), timeoutMs)
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/serving at (http:\/\/127\.0\.0\.1:\d+\/\?token=\w+)/)
      if (m) {
        clearTimeout(timer)
        resolve(m[1])
      }
    })
    child.on('exit', (code) => reject(new Error(`quillmere exited early (${code}); stderr:\n${stderr}`)))
  })
  return {
    url,
    home,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.on('exit', r))
        child.kill('SIGTERM')
        const t = setTimeout(() => child.kill('SIGKILL'), 30000)
        await done
        clearTimeout(t)
      }
      if (process.exitCode || process.env.QM_E2E_KEEP_LOGS) keepAppLogs(childEnv, stderr)
      rmSync(home, { recursive: true, force: true })
    },
  }
}

export async function openBrowser({ viewport = { width: 1280, height: 800 }, locale = 'zh-CN' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'qm-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    locale,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
  return {
    context,
    async newPage() {
      return context.pages()[0] || context.newPage()
    },
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// The page's uncaught errors and the UI's own error lines ("[Vue Error]", "[Window Error]",
// "[Unhandled Rejection]", with `ipc` also "[IPC]"), gathered for a flow's final check.
export function watchPageFaults(page, { ipc = false } = {}) {
  const faults = []
  const ours = ipc ? /^\[(Vue Error|Window Error|Unhandled Rejection|IPC\])/ : /^\[(Vue Error|Window Error|Unhandled Rejection)/
  page.on('pageerror', (e) => faults.push(String(e)))
  page.on('console', (m) => {
    if (m.type() === 'error' && ours.test(m.text())) faults.push(m.text())
  })
  return faults
}

// A flow runs only on a build that serves every command it needs: asked from the page (it holds
// the session cookie), a 422 naming the command as not found means unserved. Answers true, with
// the skip line and exit code 77, when one is missing.
export async function skipUnlessServed(page, names) {
  const missing = await page.evaluate(async (list) => {
    const out = []
    for (const n of list) {
      const r = await fetch(`/ipc/${n}`, { method: 'POST', body: '{}' })
      const text = await r.text()
      if (r.status === 422 && /not found/.test(text) && text.includes(n)) out.push(n)
    }
    return out
  }, names)
  if (!missing.length) return false
  console.log(`SKIP: the back end does not serve ${missing.join(', ')} yet`)
  process.exitCode = 77
  return true
}

export async function run(main) {
  // A hung browser or server never holds the test run: the whole test has a deadline.
  const deadline = setTimeout(() => {
    console.error('FAIL: the end-to-end test did not finish in time')
    for (const c of children) if (c.exitCode === null) c.kill('SIGKILL')
    process.exit(1)
  }, Number(process.env.QM_E2E_DEADLINE_MS || 400000))
  deadline.unref()
  try {
    await main()
    if (!process.exitCode) console.log('PASS')
  } catch (e) {
    console.error(e)
    process.exitCode = 1
  }
}
