// The main road end to end: add a folder of generated coloured photos through the server-side
// folder browser (a browser on --serve has no native dialog), watch the grid and the counts
// follow the run, see the folder reach done, search a colour word, and check that the first
// results are photos of that colour with their thumbnails loaded, and that a query naming the
// city where one of them was taken finds that photo alone; the search's summary says its list
// runs from the best match. It skips (exit 77) while a
// command the flow needs is not served by this build yet.
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, makeNoisyJpeg, mustBeCounted, openFolderBrowserFromGuide, shotsAtWidths } from './harness.mjs'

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
  'get_subdirs',
  'get_folder_roots',
  'get_dir_exclusions',
  'suggest_image_dirs',
  'delete_dir_index',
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
      makeNoisyJpeg(file, { colour: hex, noise: 0.15, quality: 92 })
      mustBeCounted(file)
    }
  }
  // One red photo was taken in Beijing's Shunyi district: the query parser learns the city from
  // the footprint of the indexed library.
  execFileSync('exiv2', ['-M', 'set Exif.GPSInfo.GPSLatitude Rational 40/1 780/100 0/1', '-M', 'set Exif.GPSInfo.GPSLatitudeRef Ascii N',
    '-M', 'set Exif.GPSInfo.GPSLongitude Rational 116/1 3900/100 0/1', '-M', 'set Exif.GPSInfo.GPSLongitudeRef Ascii E', join(dir, 'red_00.jpg')])
}

await runFlow('photos', async ({ work, photos, start }) => {
  makePhotos(photos)
  // A sub-folder without photos for the exclusion panel, a Pictures folder for the suggestions.
  mkdirSync(join(photos, 'extras'))
  mkdirSync(join(work, 'Pictures'))

  // The photo folder lies in the home folder, where the folder browser starts. Faults of the page
  // itself (uncaught errors, failed renders, unhandled rejections) fail the flow.
  const { page, faults: pageFaults } = await start({ tinyModels: true, env: { HOME: work }, faults: { ipc: true }, needed: NEEDED })
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  await page.screenshot({ path: join(outDir, 'flow-1-start.png') })
  // The onboarding guide of a first start leads to the folder overlay.
  await openFolderBrowserFromGuide(page)
  // No native dialog in a browser: the folder browser opens at the home folder.
  await page.waitForSelector('[data-test="folder-browser"] [data-test="fb-entry"]', { timeout: 30000 })
  const startAt = await page.inputValue('[data-test="fb-path"]')
  if (startAt !== work) fail(`the folder browser starts at "${startAt}", not the home folder ${work}`)
  const roots = await page.$$eval('[data-test="fb-root"]', (els) => els.map((e) => e.textContent.trim()))
  if (roots[0] !== '主目录') fail(`the folder browser's places are ${roots.join(', ')}`)
  // A folder outside the home folder, the drives and the library is refused in the dialog.
  await page.fill('[data-test="fb-path"]', '/etc')
  await page.press('[data-test="fb-path"]', 'Enter')
  await page.waitForSelector('[data-test="fb-error"]', { timeout: 10000 })
  // The refusal is told by its kind (out_of_scope), never by the server's text.
  const refusal = await page.textContent('[data-test="fb-error"]')
  if (!refusal.includes('这里只能浏览主目录和已挂载的磁盘')) fail(`the refused folder reads "${refusal}", not as outside the roots`)
  await page.screenshot({ path: join(outDir, 'flow-2a-folder-browser.png') })
  await page.click(`[data-test="fb-entry"][title="${photos}"]`)
  await page.waitForFunction((p) => document.querySelector('[data-test="fb-path"]')?.value === p, photos, { timeout: 10000 })
  await page.screenshot({ path: join(outDir, 'flow-2b-folder-browser-photos.png') })
  await page.click('[data-test="fb-choose"]')
  await page.click('[data-test="confirm-ok"]')
  // The folder overlay gives way to the library, whose grid and counts follow the run.
  await page.waitForSelector('[data-test="scan-overlay"]', { state: 'detached', timeout: 30000 })
  await page.waitForSelector('[data-test="source-pill"]', { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'flow-2c-indexing.png') })
  // The first photos show while the run goes on.
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length > 0, null, { timeout: 300000 })
  await page.screenshot({ path: join(outDir, 'flow-2d-grid-follows.png') })
  // The server's governor never yields (harness.mjs), but its queue threads still run at
  // background priority, so a full parallel test run beside it slows the run down; the wait
  // stays long. Sampled four times a second until the grid holds the whole run.
  const samples = await page.evaluate(async (total) => {
    // The first number of a text: "12 张照片", "已索引 12 / 共 60 张".
    const num = (sel) => Number(((document.querySelector(sel)?.textContent || '').match(/\d[\d,]*/) || ['0'])[0].replace(/,/g, ''))
    const out = []
    const t0 = performance.now()
    while (performance.now() - t0 < 300000) {
      const s = { t: performance.now() - t0, grid: num('[data-test="browse-count"]'), library: num('[data-test="library-pill"]') }
      out.push(s)
      if (s.grid >= total) break
      await new Promise((r) => setTimeout(r, 250))
    }
    return out
  }, TOTAL)
  const last = samples[samples.length - 1]
  if (last.grid < TOTAL) fail(`the grid counts ${last.grid} of ${TOTAL} photos after the run (library ${last.library})`)
  // Whenever the library counted photos the grid did not show, the grid caught up within 6 s
  // (a listing a second at most, on a loaded machine), not only at the run's end.
  for (const s of samples) {
    if (!(s.library > s.grid)) continue
    const caught = samples.some((o) => o.t >= s.t && o.t <= s.t + 6000 && o.grid >= s.library)
    if (!caught && s.t + 6000 < last.t) fail(`the grid stayed at ${s.grid} while the library counted ${s.library} (at ${Math.round(s.t)} ms)`)
  }
  const steps = [...new Set(samples.map((s) => s.grid))]
  console.log(`the grid followed the run: ${steps.join(' → ')} in ${Math.round(last.t)} ms`)
  // The folder row says indexed, with the run's photos.
  // The header's settings button opens the settings panel; its folder tab is the folder settings.
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-directories"]')
  await page.waitForSelector('[data-test="dir-row"]', { timeout: 30000 })
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-test="dir-status"]')].some((e) => /已索引|Indexed/.test(e.textContent)),
    null,
    { timeout: 120000 },
  )
  await page.waitForFunction((n) => new RegExp(`\\b${n}\\b`).test(document.querySelector('[data-test="dir-row"] .dir-count')?.textContent || ''), TOTAL, { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'flow-3-indexed.png') })
  await page.click('[data-test="settings-close"]')
  await page.waitForSelector('[data-test="settings-panel"]', { state: 'detached', timeout: 10000 })
  await page.waitForFunction(() => /1 个来源/.test(document.querySelector('[data-test="source-pill"]')?.textContent || ''), null, { timeout: 60000 })
  await page.click('[data-test="source-pill"]')
  await page.waitForSelector('[data-test="source-popover"]', { timeout: 10000 })
  await page.waitForFunction(() => /索引已完成/.test(document.querySelector('[data-test="scan-status"]')?.textContent || ''), null, { timeout: 30000 }).catch(() => {})
  const status = await page.textContent('[data-test="scan-status"]')
  if (!/索引已完成/.test(status)) fail(`the source pill says "${status}" after the run`)
  await page.screenshot({ path: join(outDir, 'flow-3b-pill-done.png') })
  // The ready library shows its newest photos (the default listing), all of this run's.
  await page.mouse.click(640, 500)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL, { timeout: 60000 })
  // The counts come from their own answers, which may land after the grid's.
  await page
    .waitForFunction((n) => (document.querySelector('[data-test="library-pill"]')?.textContent || '').includes(`${n} 张照片`) &&
      (document.querySelector('[data-test="results-summary"]')?.textContent || '').includes(String(n)), TOTAL, { timeout: 30000 })
    .catch(() => {})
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
  // A search of meaning holds the whole library: the summary says it runs from the best match,
  // it does not call every photo related.
  const found = (await page.textContent('[data-test="found-count"]'))?.trim()
  if (found !== `找到 ${TOTAL} 张照片，最相符的在前`) fail(`the search for "red" is summed up as "${found}"`)
  await shotsAtWidths(page, 'search-ranked-zh-CN')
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
  // A place the library knows narrows the search to the photos taken there.
  await page.fill('[data-test="search-input"]', '北京 red')
  await page.press('[data-test="search-input"]', 'Enter')
  await page.waitForSelector('[data-test="filter-chips"] .filter-chip[data-kind="location"]', { timeout: 60000 })
  await page.waitForFunction(() => {
    const cards = [...document.querySelectorAll('.result-card:not(.slot-empty)')]
    return cards.length === 1 && cards[0].getAttribute('title')?.startsWith('red_00')
  }, null, { timeout: 60000 }).catch(() => {})
  await page.screenshot({ path: join(outDir, 'flow-6-search-place.png') })
  const placed = await page.$$eval('.result-card:not(.slot-empty)', (cards) => cards.map((c) => c.getAttribute('title')))
  if (placed.length !== 1 || !placed[0].startsWith('red_00')) fail(`"北京 red" found ${placed.join(', ')}`)
  // Folder settings: the exclusion panel lists the sub-folder, the suggestions fill, and
  // removing the indexed folder clears its photos from the library without the restore toast.
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-directories"]')
  await page.waitForSelector('[data-test="dir-row"]', { timeout: 30000 })
  await page.click('[data-test="dir-exclude"]')
  await page.waitForSelector('[data-test="excl-panel"] [data-test="excl-item"]', { timeout: 30000 })
  const subdirs = await page.$$eval('[data-test="excl-item"]', (els) => els.map((e) => e.textContent.trim()))
  if (!subdirs.some((t) => t.startsWith('extras'))) fail(`the exclusion panel lists ${subdirs.join(', ')}`)
  await page.click('[data-test="or-choose"]')
  await page.waitForSelector(`[data-test="suggest-item"][title="${join(work, 'Pictures')}"]`, { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'flow-7-folder-settings.png') })
  await page.click('[data-test="dir-remove"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForSelector('[data-test="dir-row"]', { state: 'detached', timeout: 30000 })
  const cleared = await page.evaluate(async () => {
    const t0 = performance.now()
    while (performance.now() - t0 < 30000) {
      const r = await fetch('/ipc/get_photo_total', { method: 'POST', body: '{}' })
      if ((await r.text()) === '0') return true
      await new Promise((res) => setTimeout(res, 200))
    }
    return false
  })
  if (!cleared) fail('removing the folder left its photos in the library')
  // What the window shows follows at once, without a reload: the grid drops the removed photos
  // and the library's count goes with them.
  const followed = await page
    // No card at all: a blank place kept for a removed photo is a card too.
    .waitForFunction(() => document.querySelectorAll('.result-card').length === 0 && !document.querySelector('[data-test="library-pill"]'), null, { timeout: 30000 })
    .then(() => true, () => false)
  if (!followed) fail(`after the removal the window still shows ${await page.$$eval('.result-card', (c) => c.length)} cards and the count "${await page.$eval('[data-test="library-pill"]', (e) => e.textContent.trim()).catch(() => '')}"`)
  const toasts = await page.$$eval('.toast-message', (els) => els.map((e) => e.textContent))
  if (toasts.some((t) => /索引清理失败|cleanup .* failed/.test(t))) fail(`removing the folder showed "${toasts.join(' / ')}"`)
  if (await page.$('[data-test="dir-row"]')) fail('the removed folder came back')
  await page.screenshot({ path: join(outDir, 'flow-8-folder-removed.png') })
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
})
