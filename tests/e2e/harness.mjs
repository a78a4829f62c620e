// Shared set-up of the browser end-to-end tests: a temporary data folder, `quillmere --serve`
// with a fixed token, and headless Chromium driven through playwright-core.
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const require = createRequire(join(process.cwd(), 'package.json'))
const { chromium } = require('playwright-core')

export const outDir = process.env.QM_E2E_OUT || join(process.cwd(), 'e2e-out')
mkdirSync(outDir, { recursive: true })

// Screenshots at the two widths a screen is looked at, into QM_SHOTS_DIR when it is set.
export async function shotsAtWidths(page, name, { settle = 300 } = {}) {
  const dir = process.env.QM_SHOTS_DIR || ''
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  const size = page.viewportSize()
  for (const width of [760, 1400]) {
    await page.setViewportSize({ width, height: 860 })
    await page.waitForTimeout(settle)
    await page.screenshot({ path: join(dir, `${name}-${width}.png`) })
  }
  await page.setViewportSize(size)
}

// The sidebar's clean-up tools ('duplicates', 'blurry') open their views; the group opens first.
export async function openCleanupTool(page, which) {
  const entry = page.locator(`[data-testid="sidebar-cleanup-${which}"]`)
  if (!(await entry.isVisible())) await page.locator('[data-testid="sidebar-cleanup-group"]').click()
  await entry.click()
}

// The duplicates view, open with its scan over.
export async function openScannedDuplicates(page) {
  await openCleanupTool(page, 'duplicates')
  await page.waitForSelector('[data-testid="dup-dialog"]', { timeout: 10000 })
  await page.waitForSelector('[data-testid="dup-progress"]', { state: 'detached', timeout: 120000 })
}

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

// The first line of an AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report.
const SANITIZER_REPORT = /^.*(?:ERROR: (?:Address|Leak)Sanitizer|runtime error:).*$/m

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
      // A sanitizer report ends the server, but one written while it shuts down (or by a thread
      // the flow no longer asks anything of) would otherwise pass unseen.
      const report = stderr.match(SANITIZER_REPORT)
      if (report) process.exitCode = 1
      if (process.exitCode || process.env.QM_E2E_KEEP_LOGS) keepAppLogs(childEnv, stderr)
      rmSync(home, { recursive: true, force: true })
      if (report) fail(`the server wrote a sanitizer report: ${report[0]}`)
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

// The page's uncaught errors and, unless `ui` is false, the UI's own error lines ("[Vue Error]",
// "[Window Error]", "[Unhandled Rejection]", with `ipc` also "[IPC]"), gathered for a flow's final check.
export function watchPageFaults(page, { ui = true, ipc = false } = {}) {
  const faults = []
  const ours = ipc ? /^\[(Vue Error|Window Error|Unhandled Rejection|IPC\])/ : /^\[(Vue Error|Window Error|Unhandled Rejection)/
  page.on('pageerror', (e) => faults.push(String(e)))
  if (ui) {
    page.on('console', (m) => {
      if (m.type() === 'error' && ours.test(m.text())) faults.push(m.text())
    })
  }
  return faults
}

// A command called from the page, which holds the session cookie: `call(name, args)` answers the
// status, the answer's text and that text read as JSON (every answer of /ipc/ is JSON; an empty
// one reads as null).
export function ipcCaller(page) {
  return (name, args = {}) =>
    page.evaluate(
      async ([n, a]) => {
        const r = await fetch(`/ipc/${n}`, { method: 'POST', body: JSON.stringify(a) })
        const text = await r.text()
        return { status: r.status, text, body: text ? JSON.parse(text) : null }
      },
      [name, args],
    )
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
  // A hung browser or server never holds the test run: the whole test has a deadline. A flow's
  // own waits add up to more than 400 s on a loaded machine, where a slow flow is not a hung one:
  // the deadline sits just under CTest's limit for the flows (ui/extra.cmake), so that it, not
  // CTest, ends a hung flow and its children.
  const deadline = setTimeout(() => {
    console.error('FAIL: the end-to-end test did not finish in time')
    for (const c of children) if (c.exitCode === null) c.kill('SIGKILL')
    process.exit(1)
  }, Number(process.env.QM_E2E_DEADLINE_MS || 840000))
  deadline.unref()
  try {
    await main()
    if (!process.exitCode) console.log('PASS')
  } catch (e) {
    console.error(e)
    process.exitCode = 1
  }
}

/** The UI language stored in the page's settings, which the page reads at its next load. */
export async function storeLanguage(page, locale) {
  await page.evaluate((l) => {
    const s = JSON.parse(localStorage.getItem('app_settings') || '{}')
    localStorage.setItem('app_settings', JSON.stringify({ ...s, language: l }))
  }, locale)
}

/** The page again in another UI language (the stored setting, then a reload to its main screen). */
export async function reloadInLanguage(page, locale) {
  await storeLanguage(page, locale)
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 60000 })
}

// The UI's language switched live in the general settings, as a user does; the settings closed
// after, or left open on the tab `reopen`.
export async function switchLanguageLive(page, locale, { reopen = '' } = {}) {
  // A panel fading out after its close button is still in the page for a moment, but closing:
  // only a shown one is used as it is, else the settings button opens it (again).
  if (!(await page.$('[data-test="settings-panel"].visible'))) await page.click('[data-test="open-folders"]')
  // The privacy tab's thumbnail run may still reflow the panel under a loaded machine, so the tab
  // never holds still for a pointer click: the click goes to the tab itself.
  await page.locator('[data-test="settings-tab-general"]').dispatchEvent('click')
  await page.selectOption('[data-test="language"]', locale)
  await page.waitForFunction((l) => document.documentElement.lang === l, locale, { timeout: 10000 })
  if (reopen) return page.click(`[data-test="settings-tab-${reopen}"]`)
  // The panel draws itself again in the new language: closed by its key, not a button it replaces.
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="settings-panel"]', { state: 'detached', timeout: 10000 })
}

// Asks `probe` (a file the server writes, a command's answer) every `every` ms until it answers
// something truthy or `timeout` ms have passed, and gives its last answer: the flow checks it.
export async function pollUntil(probe, { timeout, every = 100 }) {
  const end = Date.now() + timeout
  for (;;) {
    const answer = await probe()
    if (answer || Date.now() >= end) return answer
    await new Promise((r) => setTimeout(r, every))
  }
}

// The smallest file the indexer counts as a photo: a generated fixture below it would be skipped.
export function mustBeCounted(file) {
  if (statSync(file).size < 51200) fail(`${file} is smaller than a counted photo`)
}

// A generated photo: one colour (a hue at 60 % saturation and 55 % lightness, or any ImageMagick
// colour) under Gaussian noise of the strength given, which keeps the mean colour and the JPEG
// large. `seed` fixes the noise; `scale` enlarges it after drawing, in pixel blocks.
export function makeNoisyJpeg(file, { size = '1024x768', hue = 0, colour = `hsl(${hue},60%,55%)`, noise = 0.3, quality = 90, seed, scale } = {}) {
  execFileSync('convert', [
    '-size', size, `xc:${colour}`,
    ...(seed === undefined ? [] : ['-seed', String(seed)]),
    '-attenuate', String(noise), '+noise', 'Gaussian',
    ...(scale === undefined ? [] : ['-scale', scale]),
    '-quality', String(quality), file,
  ])
}

// From the first-start guide to the folder browser: the guide's three pages, its add button and
// the folder overlay's add.
export async function openFolderBrowserFromGuide(page) {
  await page.waitForSelector('[data-test="onboarding"]', { timeout: 120000 })
  for (let i = 0; i < 3; i++) await page.click('[data-test="onboarding-next"]')
  await page.click('[data-test="onboarding-add"]')
  await page.waitForSelector('[data-test="scan-overlay"]', { timeout: 30000 })
  await page.click('[data-test="add-folder"]')
}

// A folder indexed as a first-time user adds it: through the guide and the folder browser, until
// the overlay gives way and the grid holds `expect` loaded photo cards.
export async function indexThroughOnboarding(page, folder, { expect }) {
  await openFolderBrowserFromGuide(page)
  await page.waitForSelector(`[data-test="fb-entry"][title="${folder}"]`, { timeout: 30000 })
  await page.click(`[data-test="fb-entry"][title="${folder}"]`)
  await page.waitForFunction((p) => document.querySelector('[data-test="fb-path"]')?.value === p, folder, { timeout: 10000 })
  await page.click('[data-test="fb-choose"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForSelector('[data-test="scan-overlay"]', { state: 'detached', timeout: 30000 })
  await page.waitForFunction((n) => document.querySelectorAll('.result-card.loaded').length === n, expect, { timeout: 300000 })
}

const SKIPPED = Symbol('skipped')

// The server's start-up resume waits for the models and the library to open, then looks for
// folders left mid-scan. A folder the flow adds before that look is taken for one (it is marked
// scanning) and indexed a second time beside the UI's own run, so a flow with models waits for the
// look to end: its resume line, or the whole-library text recognition it hands over to when
// nothing is left (switched off for the flows, which the server says).
const RESUME_DECIDED = /\[Resume\] |\[OcrSearch\] QUILLMERE_DISABLE_OCR_BACKFILL=1/
async function startupResumeDecided(app, timeout = 150000) {
  if (!(await pollUntil(() => RESUME_DECIDED.test(app.stderr()), { timeout, every: 100 })))
    fail(`the server's start-up resume did not finish within ${timeout / 1000} s`)
}

// A flow in a temporary folder of its own (`work`): the flow makes its photos in `photos`, and the
// data home lies beside them in `dataHome`, so that the Trash the app moves photos to is on their
// file system. `start` brings up the executable under test (the flow's first argument) on that
// data home and Chromium's page on the server; `atEnd` adds a clean-up of the flow's own. When the
// flow ends, however it ends, the page's browser, the server and the flow's own clean-ups are
// closed, the last started first, and the folder is removed.
export function runFlow(name, body) {
  return run(async () => {
    const exe = process.argv[2]
    if (!exe) fail(`usage: ${basename(process.argv[1] || 'flow')} <quillmere>`)
    const work = mkdtempSync(join(tmpdir(), `qm-e2e-${name}-`))
    const dataHome = join(work, 'data')
    const ends = []
    const atEnd = (fn) => ends.push(fn)
    // `tinyModels` installs the build's test models, `config` is the back end's stored settings
    // before the start; `pastFirstStart` marks the guide and the analytics notice as seen;
    // `beforeLoad(page, faults)` adds the flow's own listeners and init scripts before the first
    // load; a flow whose `needed` commands are not all served ends there as skipped.
    async function start({ env = {}, tinyModels = false, config, viewport, locale, faults = {}, pastFirstStart = false, beforeLoad, needed }) {
      if (tinyModels) installTinyModels(dataHome)
      if (config) {
        mkdirSync(join(dataHome, 'quillmere'), { recursive: true })
        writeFileSync(join(dataHome, 'quillmere', 'config.json'), JSON.stringify(config))
      }
      const app = await startApp({ exe, env: { XDG_DATA_HOME: dataHome, ...env } })
      atEnd(() => app.stop())
      const browser = await openBrowser({ viewport, locale })
      atEnd(() => browser.close())
      const page = await browser.newPage()
      const pageFaults = watchPageFaults(page, faults)
      if (pastFirstStart) {
        await page.addInitScript(() => {
          localStorage.setItem('onboarding_completed', 'true')
          localStorage.setItem('analytics_notice_shown', '1')
        })
      }
      if (beforeLoad) await beforeLoad(page, pageFaults)
      await page.goto(app.url)
      if (needed && (await skipUnlessServed(page, needed))) throw SKIPPED
      if (tinyModels) await startupResumeDecided(app)
      return { app, page, faults: pageFaults }
    }
    try {
      await body({ work, photos: join(work, 'photos'), dataHome, start, atEnd })
    } catch (e) {
      // Marked failed before the ends run, so that the server's logs are kept for a thrown
      // timeout too, not only for a failed check.
      if (e !== SKIPPED) {
        process.exitCode = 1
        throw e
      }
    } finally {
      let failed = null
      for (const end of ends.reverse()) {
        try {
          await end()
        } catch (e) {
          failed ??= e
        }
      }
      rmSync(work, { recursive: true, force: true })
      if (failed) throw failed
    }
  })
}
