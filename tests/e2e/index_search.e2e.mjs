// The main road end to end: add a folder of generated coloured photos through the scripted
// folder dialog, watch the indexing pills reach done, search a colour word, and check that
// the first results are photos of that colour with their thumbnails loaded. It skips (exit 77)
// while a command the flow needs is not served by this build yet.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, mkdirSync, copyFileSync, readdirSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startApp, openBrowser, run, fail, outDir } from './harness.mjs'

const exe = process.argv[2]
if (!exe) fail('usage: index_search.e2e.mjs <quillmere>')
// Probed with an empty argument object: each of these only reads or refuses missing arguments.
const NEEDED = [
  'sync_get_settings',
  'sync_set_settings',
  'sync_get_sources',
  'update_source_status',
  'prescan_dir',
  'get_dir_stats',
  'search',
  'get_images_batch',
  'get_recent_photos',
]
const COLOURS = { red: '#d81b1b', green: '#1fa33a', blue: '#1b3fd8' }
// More photos of a colour than the five top results that are checked, so that a wrong order shows.
const PER_COLOUR = 8
const TOTAL = PER_COLOUR * Object.keys(COLOURS).length

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  for (const [name, hex] of Object.entries(COLOURS)) {
    for (let i = 0; i < PER_COLOUR; i++) {
      const file = join(dir, `${name}_${String(i).padStart(2, '0')}.jpg`)
      // Light noise keeps the mean colour and the file above the smallest counted photo size.
      execFileSync('convert', ['-size', '1024x768', `xc:${hex}`, '-attenuate', '0.15', '+noise', 'Gaussian', '-quality', '92', file])
      if (statSync(file).size < 51200) fail(`${file} is smaller than a counted photo`)
    }
  }
}

await run(async () => {
  const work = mkdtempSync(join(tmpdir(), 'qm-e2e-photos-'))
  const photos = join(work, 'photos')
  makePhotos(photos)
  const dataHome = join(work, 'data')
  const models = join(dataHome, 'quillmere', 'models')
  mkdirSync(models, { recursive: true })
  const fixtures = join(process.env.QM_BINARY_DIR || '', 'fixtures', 'clip')
  if (!existsSync(fixtures)) fail(`the tiny test models are missing in ${fixtures}`)
  for (const f of readdirSync(fixtures)) copyFileSync(join(fixtures, f), join(models, f))

  const app = await startApp({ exe, env: { XDG_DATA_HOME: dataHome, QUILLMERE_TEST_DIALOG: JSON.stringify([[photos]]) } })
  let b = null
  try {
    b = await openBrowser()
    const page = await b.newPage()
    // Faults of the page itself (uncaught errors, failed renders, unhandled rejections) fail the flow.
    const pageFaults = []
    page.on('pageerror', (e) => pageFaults.push(String(e)))
    page.on('console', (m) => {
      if (m.type() === 'error' && /^\[(Vue Error|Window Error|Unhandled Rejection|IPC\])/.test(m.text())) pageFaults.push(m.text())
    })
    await page.goto(app.url)
    const missing = await page.evaluate(async (names) => {
      const out = []
      for (const n of names) {
        const r = await fetch(`/ipc/${n}`, { method: 'POST', body: '{}' })
        const text = await r.text()
        if (r.status === 422 && /not found/.test(text) && text.includes(n)) out.push(n)
      }
      return out
    }, NEEDED)
    if (missing.length) {
      console.log(`SKIP: the back end does not serve ${missing.join(', ')} yet`)
      process.exitCode = 77
      return
    }
    await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
    await page.screenshot({ path: join(outDir, 'flow-1-start.png') })
    // The onboarding guide of a first start leads to the folder overlay.
    await page.waitForSelector('[data-test="onboarding"]', { timeout: 30000 })
    for (let i = 0; i < 3; i++) await page.click('[data-test="onboarding-next"]')
    await page.click('[data-test="onboarding-add"]')
    await page.waitForSelector('[data-test="scan-overlay"]', { timeout: 30000 })
    await page.click('[data-test="add-folder"]')
    await page.click('[data-test="confirm-ok"]')
    await page.waitForSelector('[data-test="dir-row"]', { timeout: 30000 })
    await page.screenshot({ path: join(outDir, 'flow-2-folder-added.png') })
    // The header's source pill appears with the folder and follows the run.
    await page.waitForSelector('[data-test="source-pill"]', { timeout: 30000 })
    await page.screenshot({ path: join(outDir, 'flow-2b-indexing.png') })
    // Indexing yields to a busy machine: alone it takes seconds, beside a full parallel test run
    // a few minutes; the wait stays inside the harness's deadline for the whole flow.
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-test="dir-status"]')].some((e) => /已索引|Indexed/.test(e.textContent)),
      null,
      { timeout: 300000 },
    )
    await page.screenshot({ path: join(outDir, 'flow-3-indexed.png') })
    // The overlay closes itself after a finished run; the pill then says every source is done.
    await page.waitForSelector('[data-test="scan-overlay"]', { state: 'detached', timeout: 30000 }).catch(() => page.click('.dialog-close'))
    await page.waitForFunction(() => /1 个来源/.test(document.querySelector('[data-test="source-pill"]')?.textContent || ''), null, { timeout: 60000 })
    await page.click('[data-test="source-pill"]')
    await page.waitForSelector('[data-test="source-popover"]', { timeout: 10000 })
    const status = await page.textContent('[data-test="scan-status"]')
    if (!/索引已完成/.test(status)) fail(`the source pill says "${status}" after the run`)
    await page.screenshot({ path: join(outDir, 'flow-3b-pill-done.png') })
    // The ready library shows its newest photos (the default listing), all of this run's.
    await page.mouse.click(640, 500)
    await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL, { timeout: 60000 })
    const libraryPill = await page.textContent('[data-test="library-pill"]')
    if (!libraryPill.includes(`${TOTAL} 张照片`)) fail(`the library pill says "${libraryPill}"`)
    const summary = await page.textContent('[data-test="results-summary"]')
    if (!summary.includes(String(TOTAL))) fail(`the library listing says "${summary}"`)
    if (!(await page.$('[data-test="sticky-date"]'))) fail('the grid has no date label for its top row')
    await page.screenshot({ path: join(outDir, 'flow-3c-library.png') })
    await page.click('[data-test="search-input"]')
    await page.fill('[data-test="search-input"]', 'red')
    await page.press('[data-test="search-input"]', 'Enter')
    await page.waitForSelector('.result-card.loaded', { timeout: 120000 })
    // The first row's thumbnails load one by one; a missing one is named by the checks below.
    await page
      .waitForFunction(() => {
        const top = [...document.querySelectorAll('.result-card:not(.slot-empty)')].slice(0, 5)
        return top.length === 5 && top.every((c) => c.classList.contains('loaded'))
      }, null, { timeout: 60000 })
      .catch(() => {})
    await page.screenshot({ path: join(outDir, 'flow-4-search-red.png') })
    const top = await page.$$eval('.result-card:not(.slot-empty)', (cards) =>
      cards.slice(0, 5).map((c) => ({ name: c.getAttribute('title'), loaded: c.classList.contains('loaded') })),
    )
    if (top.length < 5) fail(`only ${top.length} results for "red"`)
    // Results in relevance order: no date label, which would name one photo at random.
    if (await page.$('[data-test="sticky-date"]')) fail('a search in relevance order shows a date label')
    for (const r of top) {
      if (!r.name.startsWith('red_')) fail(`a top result for "red" is ${r.name}`)
      if (!r.loaded) fail(`the thumbnail of ${r.name} did not load`)
    }
    // A date word in the query becomes a date filter: the search goes through the composite
    // search with this year's range, and still finds the red photos (taken today).
    await page.fill('[data-test="search-input"]', '今年 red')
    await page.press('[data-test="search-input"]', 'Enter')
    await page.waitForFunction(() => /今年 red/.test(document.querySelector('[data-test="filter-narrow"]')?.textContent || ''), null, { timeout: 120000 })
    // The date taken from the query shows as a chip the user can remove.
    await page.waitForSelector('[data-test="filter-chips"] .filter-chip[data-kind="date"]', { timeout: 30000 })
    await page.waitForSelector('.result-card.loaded', { timeout: 60000 })
    await page.screenshot({ path: join(outDir, 'flow-5-search-this-year.png') })
    const dated = await page.$$eval('.result-card:not(.slot-empty)', (cards) => cards.slice(0, 5).map((c) => c.getAttribute('title')))
    if (dated.length < 5 || dated.some((n) => !n.startsWith('red_'))) fail(`"今年 red" found ${dated.join(', ')}`)
    if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
  } finally {
    if (b) await b.close()
    await app.stop()
    rmSync(work, { recursive: true, force: true })
  }
})
