// ui_scale: the window at a million photos, in headless Chromium (Debian's /usr/bin/chromium,
// driven by ui/'s playwright-core) at 1400×900 against this build's `quillmere --serve`, on the
// library of bench/library_scale: its folder (/library) listed as the source, the files absent as
// on an unplugged drive. Timed, five times each (the first open apart where it differs):
// - page load to the first grid of cards;
// - the sidebar's camera, place, year (the timeline's oldest), rating, colour and two-year range
//   filters: from the click's DOM event to the first frame that shows the new grid's cards (a
//   click asks at once, so any wait of the page's own is in the figure), and the filter's
//   request to them, and the server's own time for its query (the composite search's elapsed
//   time in the server's log) against what the page spent drawing the answer; the first colour
//   click after a page load apart, a fresh page each round;
// - the calendar, the statistics and the memories screens: click to their first days, figures or cards;
// - ten seconds of grid scrolling with the mouse wheel: frame times (requestAnimationFrame deltas),
//   long tasks, JS heap;
// - PageDown held ten seconds (its key repeating): the distance moved against a screen a press;
// - the viewer's → and ← ten times each, 0.6 s apart: key to the photo's preview or placeholder drawn;
// - the server's resident memory: peak through the walk, and after it once idle.
// Where the command behind a screen can be timed alone, the same request is sent again from the
// page (through HTTP and the dispatcher, as the UI sends it): RATIO ui_<name> = that command's
// p95 / the screen's p95 from its request (above 1 cannot be: the screen waits for the command).
// Every other figure is printed with its goal. Last lines: the RATIO lines.
// Usage (from the source tree): node bench/ui_scale.mjs [BUILD_DIR]   (default build/bench)
// Diagnostics, off by default: UI_SCALE_TRACE=1 prints, for each filter round, where its time
// from the click to its first cards went (the timers of 50 ms or more the page set after the
// click, set and fired; the page's fetches; the request's event and socket wait; its answer; the
// same on the page's own clock; what else was in flight; the CPU time of the cores listed in
// UI_SCALE_CORES=10,11,… and of the server); UI_SCALE_ROUNDS=N rounds instead of five;
// UI_SCALE_ONLY=filters walks the sidebar's filters alone; UI_SCALE_ROWS=N a library of N photos.
import { execFileSync, spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { Worker } from 'node:worker_threads'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { PAGE_FRACTION } from '../ui/src/lib/pageScroll.js'

const source = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const build = resolve(process.argv[2] || join(source, 'build', 'bench'))
const { chromium } = createRequire(join(source, 'ui', 'package.json'))('playwright-core')
const ROWS = Number(process.env.UI_SCALE_ROWS) || 1_000_000
const ROUNDS = Number(process.env.UI_SCALE_ROUNDS) || 5
const TRACE = process.env.UI_SCALE_TRACE === '1'
const ONLY = process.env.UI_SCALE_ONLY || ''
const TOKEN = 'uiscale0123456789abcdef0123456789abcdef0123456789abcdef01234567'
const CARDS = '.result-card:not(.slot-empty):not(.skeleton)'

const ms = (x) => `${x.toFixed(0)}`
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)] : NaN
}
const sleep = (t) => new Promise((r) => setTimeout(r, t))

// ---- the trace (UI_SCALE_TRACE=1) -----------------------------------------------------------

// Every request of the page with when it left and ended (node's clock), to tell what was in
// flight when a filter's request left.
const network = new Map()  // request -> {at, end, url}
function traceNetwork(page) {
  page.on('request', (r) => network.set(r, { at: Date.now(), end: null, url: r.url() }))
  const ended = (r) => {
    const n = network.get(r)
    if (n) n.end = Date.now()
  }
  page.on('requestfinished', ended)
  page.on('requestfailed', ended)
}
const shortUrl = (u) => (u.includes('/ipc/') ? u.split('/ipc/')[1] : u.includes('/asset?') ? 'asset' : u.replace(/^https?:\/\/[^/]+/, '').slice(0, 24))
function inFlightAt(t) {
  const kinds = new Map()
  for (const n of network.values()) {
    if (n.at > t || (n.end !== null && n.end <= t)) continue
    const k = shortUrl(n.url)
    const [c, oldest] = kinds.get(k) || [0, 0]
    kinds.set(k, [c + 1, Math.max(oldest, t - n.at)])
  }
  return [...kinds].map(([k, [c, age]]) => `${k}${c > 1 ? `×${c}` : ''} ${age}ms`).join(', ') || 'none'
}
// Each kind of request (the asset route together), how many and how long they took.
function requestTimes() {
  const kinds = new Map()
  for (const n of network.values()) {
    if (n.end === null) continue
    const k = shortUrl(n.url)
    kinds.set(k, [...(kinds.get(k) || []), n.end - n.at])
  }
  return [...kinds].sort((x, y) => y[1].length - x[1].length).slice(0, 12)
    .map(([k, t]) => `${k} ${t.length}× ${ms(pct(t, 0.5))}/${ms(pct(t, 0.95))}/${ms(Math.max(...t))}`).join(', ')
}
// CPU time, ms: the cores this run is pinned to (busy, all of them together) and the server's.
let serverPid = 0
function cpuNow() {
  const cores = new Set(process.env.UI_SCALE_CORES ? process.env.UI_SCALE_CORES.split(',').map(Number) : [])
  let busy = 0
  for (const line of readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = line.match(/^cpu(\d+) (.*)$/)
    if (!m || (cores.size && !cores.has(Number(m[1])))) continue
    const [user, nice, system, , , irq, softirq, steal] = m[2].trim().split(/\s+/).map(Number)
    busy += user + nice + system + irq + softirq + steal
  }
  let server = 0
  try {
    const f = readFileSync(`/proc/${serverPid}/stat`, 'utf8').split(') ')[1].split(' ')
    server = Number(f[11]) + Number(f[12])
  } catch {
    /* gone */
  }
  return { busy: busy * 10, server: server * 10 }  // clock ticks of 10 ms
}

// The page's fetches, and the timers of 50 ms or more it sets (a wait between a click and its
// request would be one of them), page times.
function pageTraceScript() {
  window.__qmFetch = []
  window.__qmTimers = []  // [set at, delay, fired at or null]
  const fetch0 = window.fetch
  window.fetch = function (input, init) {
    const u = String(input?.url ?? input)
    if (u.includes('/ipc/')) window.__qmFetch.push([performance.now(), u.split('/ipc/')[1]])
    return fetch0.apply(this, arguments)
  }
  const setTimeout0 = window.setTimeout
  window.setTimeout = function (fn, delay, ...rest) {
    if (!(delay >= 50) || typeof fn !== 'function') return setTimeout0.apply(this, arguments)
    const timer = [performance.now(), delay, null]
    window.__qmTimers.push(timer)
    return setTimeout0.call(this, function () {
      timer[2] = performance.now()
      return fn.apply(this, arguments)
    }, delay, ...rest)
  }
}

// ---- the library and the server -------------------------------------------------------------

// The server's composite searches as its log lines say them: [node's clock as the line came,
// the search's own elapsed ms]. A click's query is the first line that comes after its click.
const serverSearches = []
const UNIT_MS = { ns: 1e-6, 'µs': 1e-3, ms: 1, s: 1000 }
function serverLogLines() {
  let partial = ''
  return (chunk) => {
    const lines = (partial + chunk).split('\n')
    partial = lines.pop()
    for (const line of lines) {
      const m = line.match(/\[CompositeSearch\] semantic=.*elapsed=([\d.]+)(ns|µs|ms|s)\b/)
      if (m) serverSearches.push([Date.now(), Number(m[1]) * UNIT_MS[m[2]]])
    }
  }
}

// The million-photo library of library_scale (written by it when missing), copied into a data
// home of this run's own: the server migrates and writes its database.
function prepareDataHome() {
  const library = join(build, 'bench-data', `library_scale-${ROWS}`)
  if (!existsSync(join(library, 'library_scale.complete'))) {
    console.log('ui_scale: writing the library (library_scale --prepare) ...')
    execFileSync(join(build, 'bench', 'library_scale'), ['--prepare', String(ROWS)], { stdio: 'inherit' })
  }
  const home = join(build, 'bench-data', 'ui_scale')
  rmSync(home, { recursive: true, force: true })
  const data = join(home, 'data', 'quillmere')
  mkdirSync(join(data, 'models'), { recursive: true })
  for (const f of ['photo_db.sqlite', 'vec.f16']) execFileSync('cp', ['--reflink=auto', join(library, f), join(data, f)])
  for (const f of ['image_encoder_dml.onnx', 'text_encoder.onnx', 'vocab.txt'])
    copyFileSync(join(build, 'fixtures', 'clip', f), join(data, 'models', f))
  writeFileSync(join(data, 'config.json'), JSON.stringify({ image_dirs: ['/library'] }))
  // The governor's thresholds above anything the machine reaches, as the end-to-end flows set them.
  const governor = join(home, 'data', 'clip-quillmere', 'tarnwick')
  mkdirSync(governor, { recursive: true })
  copyFileSync(join(source, 'tests', 'e2e', 'governor_steady.json'), join(governor, 'governor.json'))
  return home
}

function rssKiB(pid, field) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))
    return m ? Number(m[1]) : 0
  } catch {
    return 0
  }
}

// The resident memory by kind, MiB: anonymous, and mapped files with the vector file's and the
// database's parts (each of the database's mappings counts: one a connection that maps it).
function splitOf(pid) {
  const kib = { anon: rssKiB(pid, 'RssAnon'), files: rssKiB(pid, 'RssFile'), vectors: 0, database: 0 }
  try {
    let name = ''
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/)
      if (head) name = head[1]
      else if (line.startsWith('Rss:')) {
        const v = Number(line.split(/\s+/)[1]) || 0
        if (name.endsWith('vec.f16')) kib.vectors += v
        else if (name.endsWith('photo_db.sqlite')) kib.database += v
      }
    }
  } catch {
    /* gone */
  }
  const m = (k) => (kib[k] / 1024).toFixed(0)
  return `anon ${m('anon')}, files ${m('files')} (vectors ${m('vectors')}, database ${m('database')})`
}

// The server's resident memory each 100 ms, and its split by kind at each new peak, on a thread
// of its own: a split reads the server's smaps (tens of ms at a million photos), and on node's
// main thread, ten times a second while the server grew, it held back the page's protocol events
// and Playwright's clicks by up to seconds (a filter's request seen two seconds after its click).
function memorySampler(pid, onPeak) {
  const code = `const { parentPort, workerData } = require('node:worker_threads')
    const { readFileSync } = require('node:fs')
    ${rssKiB.toString()}
    ${splitOf.toString()}
    let peak = 0
    setInterval(() => {
      const rss = rssKiB(workerData.pid, 'VmRSS')
      if (rss <= peak) return
      peak = rss
      parentPort.postMessage({ peak, split: splitOf(workerData.pid) })
    }, 100)`
  const worker = new Worker(code, { eval: true, workerData: { pid } })
  worker.on('message', onPeak)
  worker.unref()
  return worker
}

async function startServer(home) {
  const child = spawn(join(build, 'quillmere'), ['--serve', '--port', '0'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      QUILLMERE_IPC_TOKEN: TOKEN,
      QUILLMERE_DISABLE_OCR_BACKFILL: '1',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  const searched = serverLogLines()
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-20000)
    searched(String(d))
  })
  const url = await new Promise((ok, no) => {
    let out = ''
    const timer = setTimeout(() => no(new Error(`no serving line in 180 s:\n${stderr}`)), 180000)
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/serving at (http:\/\/127\.0\.0\.1:\d+\/\?token=\w+)/)
      if (m) {
        clearTimeout(timer)
        ok(m[1])
      }
    })
    child.on('exit', (code) => no(new Error(`quillmere exited (${code}):\n${stderr}`)))
  })
  let peak = 0
  let peakSplit = ''
  const sampler = memorySampler(child.pid, (m) => {
    peak = m.peak
    peakSplit = m.split
  })
  return {
    url,
    pid: child.pid,
    stderr: () => stderr,
    peakMiB: () => Math.max(peak, rssKiB(child.pid, 'VmHWM')) / 1024,
    rssMiB: () => rssKiB(child.pid, 'VmRSS') / 1024,
    // Resident anonymous memory and mapped files (the vector file, the database's pages), MiB.
    rssSplit: () => splitOf(child.pid),
    peakSplit: () => peakSplit,
    async stop() {
      await sampler.terminate()
      if (child.exitCode !== null) return
      const done = new Promise((r) => child.on('exit', r))
      child.kill('SIGTERM')
      const t = setTimeout(() => child.kill('SIGKILL'), 60000)
      await done
      clearTimeout(t)
    },
  }
}

// ---- page helpers ---------------------------------------------------------------------------

// The first card's title and the result summary: what changes when a new grid is drawn.
// (The page's content security policy allows no evaluated strings: every predicate is a function.)
const markOf = (sel) => {
  const f = document.querySelector(sel)
  const s = document.querySelector('[data-test="results-summary"]')
  return `${f?.getAttribute('title') || ''}|${s?.textContent || ''}`
}
const gridMark = (page) => page.evaluate(markOf, CARDS)
// A condition to wait for: [predicate, its argument]. The new grid is there once it shows a
// photo card (or says it found none) and differs from the one before: the skeleton cards of a
// re-query on its way (no card, no summary, no scroller) differ too, but are no grid yet.
const gridChanged = (before) => [
  ([sel, was]) => {
    const f = document.querySelector(sel)
    if (!f && !document.querySelector('[data-test="empty-results"]')) return false
    if (!document.querySelector('[data-test="results-scroll"]')) return false
    const s = document.querySelector('[data-test="results-summary"]')
    if (`${f?.getAttribute('title') || ''}|${s?.textContent || ''}` === was) return false
    window.__qmDrawnAt = performance.now()
    return true
  },
  [CARDS, before],
]
const present = (selector) => [
  (sel) => {
    if (!document.querySelector(sel)) return false
    window.__qmDrawnAt = performance.now()
    return true
  },
  selector,
]

// Picks a date in the sidebar's date field `index` (0 from, 1 to) through its pop-up up to the
// month; answers the day's button, which the caller clicks (and times).
async function dateDay(page, index, date) {
  const [y, m] = date.split('-').map(Number)
  const popup = '[data-test="date-popup"]'
  if (!(await page.locator(popup).isVisible().catch(() => false)))
    await page.locator('[data-testid="sidebar-body-date"] [data-test="date-trigger"]').nth(index).click()
  await page.click(`${popup} [data-test="date-title"]`)
  await page.click(`${popup} [data-test="date-title"]`)
  const year = page.locator(`${popup} .dp-cell`).filter({ hasText: new RegExp(`^\\s*${y}\\s*$`) })
  for (let k = 0; k < 10 && !(await year.count()); k++) await page.locator(`${popup} .dp-nav`).first().click()
  await year.first().click()
  await page.locator(`${popup} .dp-cell`).nth(m - 1).click()
  return page.locator(`${popup} .dp-day[data-date="${date}"]`)
}

// Clicks `target` (a selector or a locator) and times, on the page's clock, its click event to
// the first frame at which the condition `done` ([predicate, argument], evaluated each frame,
// which marks the frame in window.__qmDrawnAt) holds; also the request named `command` sent by
// the click to that frame, and that request's body (to send it again). Answers {click, request,
// answer, body} and, to tell where a slow round's time went, when the page saw the click after
// Playwright began it (clickAt) and the longest task of the page from then on (longest).
async function timedClick(page, target, done, command, { timeout = 30000 } = {}) {
  let sentAt = null
  let answeredAt = null
  let body = null
  let sentRequest = null
  let inFlight = ''
  const onRequest = (r) => {
    if (command && r.url().endsWith(`/ipc/${command}`) && sentAt === null) {
      sentAt = Date.now()
      body = r.postData() || '{}'
      sentRequest = r
      if (TRACE) inFlight = inFlightAt(sentAt - 1)
    }
  }
  const onResponse = (r) => {
    if (command && r.url().endsWith(`/ipc/${command}`) && answeredAt === null) answeredAt = Date.now()
  }
  page.on('request', onRequest)
  page.on('response', onResponse)
  const from = await page.evaluate(() => {
    window.__qmClickAt = NaN
    window.__qmDrawnAt = NaN
    return performance.now()
  })
  const cpu0 = TRACE ? cpuNow() : null
  const searches0 = serverSearches.length
  const t0 = Date.now()
  await (typeof target === 'string' ? page.click(target) : target.click())
  await page.waitForFunction(done[0], done[1], { timeout, polling: 'raf' })
  const t1 = Date.now()
  const cpu1 = TRACE ? cpuNow() : null
  page.off('request', onRequest)
  page.off('response', onResponse)
  const answer = sentAt === null || answeredAt === null ? null : answeredAt - sentAt
  const query = command === 'composite_search' ? (serverSearches.slice(searches0).find(([at]) => at <= t1)?.[1] ?? null) : null
  const seen = await page.evaluate((f) => ({
    clickAt: window.__qmClickAt - f,
    longest: Math.max(0, ...window.__qmLongAt.filter(([s, d]) => s + d > f).map(([, d]) => d)),
    origin: performance.timeOrigin + f,
    fetches: (window.__qmFetch || []).filter(([at]) => at >= f).map(([at, c]) => [at - f, c]),
    timers: (window.__qmTimers || []).filter(([at]) => at >= f).map(([at, delay, fired]) => [at - f, delay, fired === null ? null : fired - f]),
    drawnAt: window.__qmDrawnAt - f,
  }), from)
  // The page's own clock, from its click event; Playwright's whole click where the page missed either.
  const onPage = Number.isFinite(seen.clickAt) && Number.isFinite(seen.drawnAt)
  const click = onPage ? seen.drawnAt - seen.clickAt : t1 - t0
  // The request as the page's clock saw it: node's clock against the page's, both the system's.
  const rel = (t) => t - seen.origin
  let trace = ''
  if (TRACE) {
    const timing = sentRequest?.timing()
    const wait = timing && timing.requestStart >= 0 ? ` (socket wait ${ms(timing.requestStart)} ms)` : ''
    const timers = seen.timers.map(([a, d, b]) => `${d}ms ${ms(a)}→${b === null ? '-' : ms(b)}`).join(' ') || 'none'
    trace = `click@${ms(seen.clickAt)}, timers ${timers}, ` +
      `fetches ${seen.fetches.map(([a, c]) => `${c}@${ms(a)}`).join(' ') || 'none'}, request event @${sentAt === null ? '-' : ms(rel(sentAt))}${wait}, ` +
      `answered @${answeredAt === null ? '-' : ms(rel(answeredAt))}, seen drawn by node @${ms(rel(t1))} ` +
      `(on the page's clock: the request @${timing ? ms(rel(timing.startTime)) : '-'}, drawn @${ms(seen.drawnAt)}); in flight as it left: ${inFlight}; ` +
      `CPU meanwhile: cores busy ${cpu1.busy - cpu0.busy} ms, the server ${cpu1.server - cpu0.server} ms`
  }
  // The request's start as the browser saw it: node's request event comes tens of ms later
  // while the page is busy.
  const started = sentRequest?.timing()?.startTime
  const sent = sentAt === null ? null : rel(started > 0 ? started : sentAt)
  const drawn = onPage ? seen.drawnAt : rel(t1)
  return { click, request: sent === null ? null : drawn - sent, answer, query, body, clickAt: seen.clickAt, longest: seen.longest, trace }
}

// The command's own time: the same request sent again from the page, `n` times.
async function commandTimes(page, command, body, n = ROUNDS) {
  return page.evaluate(
    async ([c, b, rounds]) => {
      const out = []
      for (let i = 0; i < rounds; i++) {
        const t0 = performance.now()
        const r = await fetch(`/ipc/${c}`, { method: 'POST', body: b })
        await r.text()
        out.push(performance.now() - t0)
      }
      return out
    },
    [command, body, n],
  )
}

// Where a filter's time from its request to its first cards went: the server's query (its log)
// and the rest, the page's (the answer's way, its parse and the drawing), p50 and p95 of the rounds.
function queryNote(name, rounds) {
  const timed = rounds.filter((t) => t.query !== null && t.request !== null)
  if (!timed.length) return console.log(`ui_scale: ${name}: no query time in the server's log`)
  const q = timed.map((t) => t.query), rest = timed.map((t) => t.request - t.query)
  const f = (xs) => `${pct(xs, 0.5).toFixed(1)}/${pct(xs, 0.95).toFixed(1)}`
  console.log(`ui_scale: ${name}: the server's query ${f(q)} ms (p50/p95, its log), the page's share of its request -> first cards ${f(rest)} ms`)
}

const results = []  // {name, what, times, goal, ratio}
function report(name, what, times, goal, base) {
  results.push({ name, what, times, goal, base })
}

// ---- the walk -------------------------------------------------------------------------------

async function main() {
  const home = prepareDataHome()
  const server = await startServer(home)
  serverPid = server.pid
  const profile = join(home, 'chromium')
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    locale: 'en-US',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', '--enable-precise-memory-info'],
  })
  const page = context.pages()[0] || (await context.newPage())
  await page.addInitScript(() => {
    localStorage.setItem('onboarding_completed', 'true')
    localStorage.setItem('analytics_notice_shown', '1')
    // Long tasks and frames from the first moment on.
    window.__qmLong = []
    window.__qmLongAt = []  // [start, duration]
    new PerformanceObserver((l) => l.getEntries().forEach((e) => {
      window.__qmLong.push(e.duration)
      window.__qmLongAt.push([e.startTime, e.duration])
    })).observe({ type: 'longtask', buffered: true })
    window.addEventListener('click', () => (window.__qmClickAt = performance.now()), true)
  })
  if (TRACE) {
    await page.addInitScript(pageTraceScript)
    traceNetwork(page)
  }
  let idleMiB = 0, idleSplit = ''
  try {
    // Page load to the first grid of cards (the first load also logs in: its redirect included).
    const loads = []
    const calls = new Map()  // command -> [sent, answered] of the last load
    const sent = (r) => r.url().includes('/ipc/') && calls.set(r, [Date.now(), null])
    const answered = (r) => calls.has(r.request()) && (calls.get(r.request())[1] = Date.now())
    for (let i = 0; i < ROUNDS; i++) {
      calls.clear()
      page.on('request', sent)
      page.on('response', answered)
      const t0 = Date.now()
      await page.goto(i === 0 ? server.url : server.url.replace(/\?token=\w+$/, ''))
      await page.waitForSelector(CARDS, { timeout: 120000 })
      const t1 = Date.now()
      loads.push(t1 - t0)
      page.off('request', sent)
      page.off('response', answered)
      if (i === ROUNDS - 1) {
        const before = [...calls].filter(([, [s]]) => s < t1).map(([r, [s, a]]) => [r.url().split('/ipc/')[1], s - t0, (a ?? t1) - s])
        before.sort((x, y) => y[2] - x[2])
        console.log(`ui_scale: the last load's ${before.length} commands before its first cards, slowest first (sent at, took ms): ` +
                    before.slice(0, 8).map(([n, s, d]) => `${n} @${s} ${d}`).join(', '))
      }
    }
    // The first loads meet the server's start-up work (its summaries, the folder check) on the same cores.
    console.log(`ui_scale: page loads to the first cards, in order (ms): ${loads.join(', ')}`)
    report('first_cards', 'page load -> first grid of cards', loads, 1000)
    idleMiB = server.rssMiB()
    idleSplit = server.rssSplit()
    await page.waitForSelector('[data-testid="sidebar"]', { timeout: 30000 })
    const summary = await page.evaluate(() => document.querySelector('[data-test="results-summary"]')?.textContent || '')
    console.log(`ui_scale: the grid says "${summary.trim().replace(/\s+/g, ' ')}"`)

    await filters(page, server.url.replace(/\?token=\w+$/, ''))
    if (ONLY !== 'filters') {
      await screens(page)
      await scrolling(page)
      await pageDown(page)
      await viewer(page)
    }

    if (TRACE) console.log(`ui_scale: trace: the page's requests through the walk by kind, count and answer p50/p95/max (ms): ${requestTimes()}`)
    await sleep(10000)
    const after = server.rssMiB()
    print(server.peakMiB(), idleMiB, after)
    console.log(`server resident memory by kind (MiB): at the first page ${idleSplit}; at the peak ${server.peakSplit()}; after the walk ${server.rssSplit()}`)
  } catch (e) {
    console.error(`ui_scale: ${e.stack || e}\nthe server's last lines:\n${server.stderr().split('\n').slice(-30).join('\n')}`)
    process.exitCode = 1
  } finally {
    await context.close().catch(() => {})
    await server.stop()
  }
}

// Every filter off, and the grid that follows drawn.
async function resetFilters(page) {
  const before = await gridMark(page)
  if (!(await page.locator('[data-testid="sidebar-reset-filters"]').isVisible().catch(() => false))) return
  await page.click('[data-testid="sidebar-reset-filters"]')
  await page.waitForFunction(...gridChanged(before), { timeout: 30000, polling: 'raf' }).catch(() => {})
  await sleep(300)
}

// The sidebar's dimension `name` opened (it stays open across loads where the page keeps it so).
async function openDim(page, name) {
  const body = `[data-testid="sidebar-body-${name}"]`
  if (!(await page.locator(body).isVisible().catch(() => false))) await page.click(`[data-testid="sidebar-dim-${name}"]`)
  await page.waitForSelector(body, { timeout: 30000 })
}

const COLOUR_OPTION = '[data-test="color-option"][data-color="red"]'
const roundText = (t) => `${ms(t.click)} (${ms(t.clickAt)}, ${t.request === null ? '-' : ms(t.click - t.request)}, ${ms(t.longest)})`
const ROUNDS_TEXT = 'click event -> first cards (the click event after Playwright began the click, its request after the click event; the longest task of the page meanwhile)'

// A filter chosen in the sidebar, then reset: the click to the first cards of the new grid.
// Last, the first colour click after a page load. `url`: the page to load again.
async function filters(page, url) {
  const dim = (name) => openDim(page, name)
  const plans = [
    { name: 'filter_camera', dim: 'camera', option: '[data-test="camera-option"]' },
    { name: 'filter_place', dim: 'location', option: '[data-test="location-option"]' },
    { name: 'filter_rating', dim: 'rating', option: '[data-test="rating-option"][data-rating="4"]' },
    { name: 'filter_colour', dim: 'color', option: COLOUR_OPTION },
    { name: 'filter_year', dim: 'date', option: '[data-test="timeline-year"] .fd-item', last: true },
  ]
  for (const plan of plans) {
    try {
      await dim(plan.dim)
      await page.waitForSelector(plan.option, { timeout: 60000 })
      if (plan.last) plan.option = page.locator(plan.option).last()
    } catch {
      console.log(`ui_scale: ${plan.name}: no ${plan.option} in the sidebar, not timed`)
      continue
    }
    const clicks = [], requests = [], rounds = [], timed = []
    let body = null
    for (let i = 0; i < ROUNDS; i++) {
      const before = await gridMark(page)
      const t = await timedClick(page, plan.option, gridChanged(before), 'composite_search').catch(() => null)
      if (!t) {
        console.log(`ui_scale: ${plan.name}: the grid did not change`)
        break
      }
      clicks.push(t.click)
      timed.push(t)
      rounds.push(roundText(t))
      if (t.request !== null) requests.push(t.request)
      if (TRACE) console.log(`ui_scale: trace ${plan.name} #${i + 1}: ${t.trace}`)
      body ??= t.body
      await resetFilters(page)
    }
    if (!clicks.length) continue
    console.log(`ui_scale: ${plan.name} rounds: ${ROUNDS_TEXT}, ms: ${rounds.join(', ')}`)
    if (requests.length) console.log(`ui_scale: ${plan.name}: its composite_search sent ${ms(pct(clicks, 0.5) - pct(requests, 0.5))} ms after the click event (p50; a click asks at once)`)
    queryNote(plan.name, timed)
    report(plan.name, 'click -> first cards', clicks, 300)
    if (requests.length && body) {
      report(`${plan.name}_request`, 'its request -> first cards', requests, 300, await commandTimes(page, 'composite_search', body))
    }
  }
  // A two-year range picked in the date fields: the last click (the end date) to the first cards.
  try {
    const clicks = [], requests = [], rounds = [], timed = []
    let body = null
    for (let i = 0; i < ROUNDS; i++) {
      await dim('date')
      // The start alone asks first: its grid is drawn before the end is picked.
      const beforeStart = await gridMark(page)
      await (await dateDay(page, 0, '2012-01-01')).click()
      await page.waitForFunction(...gridChanged(beforeStart), { timeout: 30000, polling: 'raf' }).catch(() => {})
      await sleep(300)
      const before = await gridMark(page)
      const end = await dateDay(page, 1, '2013-12-31')
      const t = await timedClick(page, end, gridChanged(before), 'composite_search')
      if (TRACE) console.log(`ui_scale: trace range_2y #${i + 1}: ${t.trace}`)
      clicks.push(t.click)
      timed.push(t)
      rounds.push(roundText(t))
      if (t.request !== null) requests.push(t.request)
      body ??= t.body
      await resetFilters(page)
    }
    console.log(`ui_scale: range_2y rounds: end date's ${ROUNDS_TEXT}, ms: ${rounds.join(', ')}`)
    queryNote('range_2y', timed)
    report('range_2y', 'end date picked -> first cards', clicks, 300)
    if (requests.length && body) report('range_2y_request', 'its request -> first cards', requests, 300, await commandTimes(page, 'composite_search', body))
  } catch (e) {
    console.log(`ui_scale: range_2y not timed: ${e.message.split('\n')[0]}`)
  }
  await page.click('[data-testid="sidebar-reset-filters"]').catch(() => {})
  await firstColour(page, url)
}

// The first colour click of a freshly loaded page, a load a round: its first cards come with
// the colours already computed, not after the page's colour pass over the library.
async function firstColour(page, url) {
  const clicks = [], rounds = [], timed = []
  for (let i = 0; i < ROUNDS; i++) {
    try {
      await page.goto(url)
      await page.waitForSelector(CARDS, { timeout: 120000 })
      await openDim(page, 'color')
      await page.waitForSelector(COLOUR_OPTION, { timeout: 60000 })
    } catch (e) {
      console.log(`ui_scale: first_colour: no colour to pick after a load (${e.message.split('\n')[0]}), not timed`)
      return
    }
    const before = await gridMark(page)
    const t = await timedClick(page, COLOUR_OPTION, gridChanged(before), 'composite_search').catch(() => null)
    if (!t) {
      console.log('ui_scale: first_colour: the grid did not change')
      break
    }
    clicks.push(t.click)
    timed.push(t)
    rounds.push(roundText(t))
    if (TRACE) console.log(`ui_scale: trace first_colour #${i + 1}: ${t.trace}`)
  }
  await resetFilters(page)
  if (!clicks.length) return
  console.log(`ui_scale: first_colour rounds (a page load each): ${ROUNDS_TEXT}, ms: ${rounds.join(', ')}`)
  queryNote('first_colour', timed)
  report('first_colour', 'first colour click after a load', clicks, 500)
}

// The calendar, statistics and memories screens, each opened and closed five times.
async function screens(page) {
  const plans = [
    { name: 'calendar', open: '[data-testid="sidebar-calendar"]', ready: '[data-test="calendar"] .cal-day.photo', command: 'get_photo_dates' },
    { name: 'statistics', open: '[data-testid="sidebar-stats"]', ready: '[data-testid="stats-total"]', command: 'get_photo_stats' },
    { name: 'memories', open: '[data-testid="sidebar-memories"]', ready: '[data-testid="memory-card"], [data-testid="memories-empty"]', command: 'get_memories' },
  ]
  for (const plan of plans) {
    const clicks = [], requests = [], rounds = []
    let body = null
    for (let i = 0; i < ROUNDS; i++) {
      const t = await timedClick(page, plan.open, present(plan.ready), plan.command, { timeout: 120000 }).catch((e) => {
        console.log(`ui_scale: ${plan.name}: ${e.message.split('\n')[0]}`)
        return null
      })
      if (!t) break
      if (i === 0) console.log(`ui_scale: ${plan.name} first open: its ${plan.command} sent ${t.request === null ? '-' : ms(t.click - t.request)} ms after the click event, answered in ${t.answer ?? '-'} ms`)
      clicks.push(t.click)
      rounds.push(`${ms(t.click)} (${t.request === null ? '-' : ms(t.request)})`)
      if (t.request !== null) requests.push(t.request)
      body ??= t.body
      await page.click('[data-testid="sidebar-all-photos"]')
      await page.waitForSelector(plan.ready, { state: 'detached', timeout: 30000 }).catch(() => {})
      await sleep(300)
    }
    if (!clicks.length) continue
    console.log(`ui_scale: ${plan.name} first open ${ms(clicks[0])} ms; rounds click -> first figures (its request -> them), ms: ${rounds.join(', ')}`)
    report(plan.name, 'click -> first figures', clicks, 300, requests.length === clicks.length && body ? await commandTimes(page, plan.command, body) : undefined)
  }
}

// The page's frames (requestAnimationFrame deltas) and long tasks from now until stopFrames.
const startFrames = (page) => page.evaluate(() => {
  window.__qmLong.length = 0
  const deltas = (window.__qmFrames = [])
  let last = performance.now()
  window.__qmFramesOn = true
  const frame = (now) => {
    deltas.push(now - last)
    last = now
    if (window.__qmFramesOn) requestAnimationFrame(frame)
  }
  requestAnimationFrame(frame)
})
const stopFrames = (page) => page.evaluate(() => {
  window.__qmFramesOn = false
  const scroller = document.querySelector('[data-test="results-scroll"]')
  return { deltas: [...window.__qmFrames], long: [...window.__qmLong], top: scroller?.scrollTop ?? 0 }
})
const framesText = (out) => `${out.deltas.length} frames, ${out.deltas.filter((d) => d > 50).length} over 50 ms ` +
  `(longest ${ms(Math.max(0, ...out.deltas))} ms), long tasks ${out.long.length} (${out.long.filter((d) => d > 50).length} over 50 ms, ` +
  `longest ${ms(Math.max(0, ...out.long))} ms)`

// The grid from its top, the mouse over it and the focus on no control of the page.
async function gridAtTop(page) {
  await page.click('[data-testid="sidebar-all-photos"]').catch(() => {})
  await page.waitForSelector(CARDS, { timeout: 30000 })
  await page.evaluate(() => {
    document.querySelector('[data-test="results-scroll"]')?.scrollTo({ top: 0, behavior: 'instant' })
    document.activeElement?.blur?.()
  })
  await sleep(500)
  const box = await page.locator('[data-test="results-scroll"]').boundingBox()
  if (box) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  return box
}

// Ten seconds of scrolling the grid with the mouse wheel: a 100 px notch every 1/24 s, 2,400 px/s.
async function scrolling(page) {
  if (!(await gridAtTop(page))) {
    console.log('ui_scale: scrolling: no results-scroll element, not timed')
    return
  }
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  await startFrames(page)
  const t0 = Date.now()
  let notches = 0
  for (let k = 0; Date.now() - t0 < 10000; k++) {
    const due = t0 + (k * 1000) / 24 - Date.now()
    if (due > 0) await sleep(due)
    await page.mouse.wheel(0, 100)
    notches++
  }
  await sleep(300)  // the last notch's scroll
  const out = await stopFrames(page)
  const metrics = await cdp.send('Performance.getMetrics')
  const heap = (metrics.metrics.find((m) => m.name === 'JSHeapUsedSize')?.value || 0) / 1048576
  console.log(`ui_scale: the wheel scrolled ${ms(out.top)} px in 10 s (${notches} notches of 100 px), ${framesText(out)}, JS heap ${heap.toFixed(0)} MB`)
  report('scroll_frame', 'wheel scroll frame (rAF delta)', out.deltas, 20)
  results.push({ name: 'scroll_frame_max', what: 'wheel scroll longest frame', times: [Math.max(...out.deltas)], goal: 50, atMost: true })
  results.push({ name: 'scroll_long_task', what: 'wheel scroll longest task', times: [Math.max(0, ...out.long)], goal: 50, atMost: true })
  results.push({ name: 'js_heap_mb', what: 'JS heap after the scroll (MB)', times: [heap], goal: 300 })
}

// PageDown held ten seconds from the top of the grid: the key down, and after the usual half
// second its repeats every 30 ms (a desktop's key repeat), as a held key sends them. Each press
// should move the grid one press's step (PAGE_FRACTION of its visible height) on from the last:
// the grid's place as each press comes tells, up to the press that finds it at the end of its list.
async function pageDown(page) {
  if (!(await gridAtTop(page))) {
    console.log('ui_scale: PageDown: no results-scroll element, not timed')
    return
  }
  const from = await page.evaluate(() => {
    const scroller = document.querySelector('[data-test="results-scroll"]')
    // Where the grid is as each press comes, and the end it can go to then.
    const presses = (window.__qmPresses = [])
    window.addEventListener('keydown', (e) => {
      if (e.key === 'PageDown') presses.push([scroller.scrollTop, scroller.scrollHeight - scroller.clientHeight])
    }, true)
    return { top: scroller.scrollTop, height: scroller.clientHeight }
  })
  await startFrames(page)
  const t0 = Date.now()
  await page.keyboard.down('PageDown')
  await sleep(500)
  for (let k = 0; Date.now() - t0 < 10000; k++) {
    const due = t0 + 500 + k * 30 - Date.now()
    if (due > 0) await sleep(due)
    await page.keyboard.down('PageDown')  // a repeat: the key is down already
  }
  await page.keyboard.up('PageDown')
  // The last glide ends: the grid still for 300 ms.
  let top = -1
  for (let still = 0; still < 3; ) {
    await sleep(100)
    const now = await page.evaluate(() => document.querySelector('[data-test="results-scroll"]').scrollTop)
    still = now === top ? still + 1 : 0
    top = now
  }
  const out = await stopFrames(page)
  const seen = await page.evaluate(() => window.__qmPresses)
  const step = from.height * PAGE_FRACTION
  // A press that finds the grid at the end of its loaded cards cannot move until the next page
  // of them comes, nor move a whole step where that end is nearer: each other press's own move,
  // seen at the next press, is a step or it is not.
  const next = (i) => (i + 1 < seen.length ? seen[i + 1][0] : out.top)
  const atEnd = seen.filter(([top, max]) => top >= max - 1).length
  const moves = seen.map(([top, max], i) => (top + step <= max + 1 ? next(i) - top : null)).filter((d) => d !== null)
  const perPress = moves.length ? moves.reduce((a, d) => a + d, 0) / moves.length / step : 0
  const moved = out.top - from.top
  console.log(`ui_scale: PageDown held 10 s: ${seen.length} presses moved ${ms(moved)} px = ${(moved / step).toFixed(1)} steps of ${ms(step)} px ` +
              `(${PAGE_FRACTION} of the ${from.height} px grid); ${atEnd} presses found the grid at the end of its loaded cards; ` +
              `the ${moves.length} a whole step from that end moved ${(perPress * 100).toFixed(1)}% of a step on average ` +
              `(fewest ${moves.length ? ms(Math.min(...moves)) : '-'} px); ${framesText(out)}`)
  results.push({ name: 'pagedown_a_press', what: 'PageDown held: steps a press', times: [perPress], goal: 0.95, above: true, fmt: (x) => x.toFixed(2) })
}

// The viewer on the first card: → ten times, then ← ten times.
async function viewer(page) {
  await page.evaluate(() => document.querySelector('[data-test="results-scroll"]')?.scrollTo(0, 0))
  await page.waitForSelector(CARDS)
  await page.click(CARDS)
  try {
    await page.waitForSelector('[data-test="viewer-counter"]', { timeout: 30000 })
  } catch {
    console.log('ui_scale: viewer: did not open, not timed')
    return
  }
  await sleep(1000)
  const step = async (key) => {
    const before = await page.evaluate(() => [document.querySelector('[data-test="viewer-counter"]')?.textContent,
                                               document.querySelector('[data-test="viewer-canvas"]')?.dataset.path])
    const t0 = Date.now()
    await page.keyboard.press(key)
    await page.waitForFunction(([counter, path]) => {
      const c = document.querySelector('[data-test="viewer-counter"]')?.textContent
      const canvas = document.querySelector('[data-test="viewer-canvas"]')
      if (c === counter) return false
      return !!document.querySelector('[data-test="viewer-error"]') || (canvas && canvas.dataset.path !== path) ||
        (canvas && !canvas.classList.contains('loading') && !canvas.classList.contains('fading'))
    }, before, { timeout: 10000, polling: 'raf' })
    return Date.now() - t0
  }
  // A key a step, as a user reads each photo: the viewer holds back a navigation that follows the
  // one before within 400 ms (a fast flip loads only where it stops), which is no drawing time.
  const right = [], left = []
  for (let i = 0; i < 10; i++) {
    await sleep(600)
    right.push(await step('ArrowRight'))
  }
  for (let i = 0; i < 10; i++) {
    await sleep(600)
    left.push(await step('ArrowLeft'))
  }
  const counter = await page.evaluate(() => document.querySelector('[data-test="viewer-counter"]')?.textContent)
  console.log(`ui_scale: the viewer's counter says "${counter}"`)
  report('viewer_next', 'viewer -> photo drawn', right, 100)
  report('viewer_prev', 'viewer <- photo drawn', left, 100)
  await page.keyboard.press('Escape')
}

function print(peak, idle, after) {
  console.log(`\nui_scale: ${ROWS} photos, files absent; 1400x900 headless Chromium; p50/p95/max of the rounds (ms); met: the p95 against the goal`)
  console.log(`${'name'.padEnd(24)} ${'what'.padEnd(34)} ${'n'.padStart(4)} ${'p50'.padStart(8)} ${'p95'.padStart(8)} ${'max'.padStart(8)} ${'goal'.padStart(7)} ${'met'.padStart(4)} ${'command p95'.padStart(12)}`)
  for (const r of results) {
    const base = r.base ? ms(pct(r.base, 0.95)) : ''
    const f = r.fmt || ms
    const p95 = pct(r.times, 0.95)
    const met = r.above ? p95 >= r.goal : r.atMost ? p95 <= r.goal : p95 < r.goal
    console.log(`${r.name.padEnd(24)} ${r.what.padEnd(34)} ${String(r.times.length).padStart(4)} ${f(pct(r.times, 0.5)).padStart(8)} ` +
                `${f(p95).padStart(8)} ${f(Math.max(...r.times)).padStart(8)} ${((r.above ? '>=' : r.atMost ? '<=' : '<') + r.goal).padStart(7)} ` +
                `${(met ? 'yes' : 'NO').padStart(4)} ${base.padStart(12)}`)
  }
  console.log(`server resident memory: ${idle.toFixed(0)} MiB at the first page, peak ${peak.toFixed(0)} MiB ` +
              `(goal <= 2048), ${after.toFixed(0)} MiB 10 s after the walk`)
  for (const r of results) if (r.base) console.log(`RATIO ui_${r.name} ${(pct(r.base, 0.95) / pct(r.times, 0.95)).toFixed(3)}`)
}

await main()
