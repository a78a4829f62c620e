// Browsing without a query, end to end with the tiny colour-aware models: a generated library of
// red, green and blue photos with EXIF dates in three months. The sidebar timeline drills into a
// month; the calendar opens on the newest year with photos, a day opens its photos with the back
// chip, and the chip returns to the calendar; a colour and a rating filter chosen together
// re-query the grid once after the pause; a pasted image (a synthetic paste event: headless
// Chromium has no system clipboard) lists its look-alikes first. At 760 px the sidebar is a
// drawer that gives way to what is picked in it. Screenshots go to the build tree.
// It skips (exit 77) while a command the flow needs is not served by this build yet.
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg, mustBeCounted, shotsAtWidths, reloadInLanguage } from './harness.mjs'

const NEEDED = ['get_timeline', 'get_photo_dates', 'search_by_date', 'composite_search', 'get_filter_candidates', 'set_photo_rating', 'backfill_colors', 'search_similar_from_base64']
// colour, hex, the date taken of its photos (one a day from the day given)
const SETS = [
  ['red', '#d81b1b', '2023:05:0'],
  ['green', '#1fa33a', '2023:08:1'],
  ['blue', '#1b3fd8', '2024:03:1'],
]
const PER_SET = 4
const TOTAL = SETS.length * PER_SET
// Two red photos and one green one are rated 4 and up: red + at least 4 stars is those two.
const RATED = { 'red_0.jpg': 4, 'red_2.jpg': 5, 'green_1.jpg': 5 }

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  for (const [name, hex, date] of SETS) {
    for (let i = 0; i < PER_SET; i++) {
      const file = join(dir, `${name}_${i}.jpg`)
      // Light noise keeps the mean colour and the file above the smallest counted photo size.
      makeNoisyJpeg(file, { colour: hex, noise: 0.15, quality: 92 })
      execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal ${date}${i + 1} 10:00:00`, file])
      mustBeCounted(file)
    }
  }
}

// Placeholders of a page still loading carry no name: only cards that show a photo count.
const CARDS = '.result-card:not(.slot-empty):not(.skeleton)'
const cardNames = (page) => page.$$eval(CARDS, (cards) => cards.map((c) => c.getAttribute('title')))
async function waitForCards(page, want, what) {
  await page
    .waitForFunction(
      ([names, cards]) => {
        const shown = [...document.querySelectorAll(cards)].map((c) => c.getAttribute('title')).sort()
        return shown.length === names.length && shown.every((n, i) => n === names[i])
      },
      [[...want].sort(), CARDS],
      { timeout: 60000 },
    )
    .catch(async () => fail(`${what}: the grid shows ${(await cardNames(page)).join(', ')}, not ${want.join(', ')}`))
}
const named = (prefix) => Array.from({ length: PER_SET }, (_, i) => `${prefix}_${i}.jpg`)

await runFlow('browse', async ({ work, photos, start }) => {
  makePhotos(photos)
  // Every composite search the page sends, with its conditions.
  const composite = []
  const { page, faults: pageFaults } = await start({
    tinyModels: true, config: { image_dirs: [photos] }, env: { HOME: work }, viewport: { width: 1280, height: 860 },
    faults: { ipc: true }, pastFirstStart: true, needed: NEEDED,
    beforeLoad: (p) =>
      p.on('request', (r) => {
        if (r.url().endsWith('/ipc/composite_search')) composite.push(JSON.parse(r.postData() || '{}').query?.filters?.map((f) => f.type) || [])
      }),
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  // The folder is indexed as the folder overlay would start it; ratings and colours are set
  // before the flow, so that the colour filter below needs no colour run of its own.
  const started = await ipc('embed_images_stream')
  if (started.text !== '{"status":"started"}') fail(`embed_images_stream answered ${started.text}`)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty):not(.skeleton)').length === n, TOTAL, { timeout: 300000 })
  for (const [name, rating] of Object.entries(RATED)) {
    const r = await ipc('set_photo_rating', { path: join(photos, name), rating })
    if (r.status !== 200) fail(`set_photo_rating ${name}: ${r.text}`)
  }
  for (let i = 0; i < 20; i++) {
    const r = await ipc('backfill_colors', { batchSize: 2000 })
    if (r.status !== 200) fail(`backfill_colors: ${r.text}`)
    if (r.body.remaining === 0) break
  }
  await page.waitForSelector('[data-testid="sidebar"]')

  // Timeline: years newest first; 2023 opens on its months, May lists the red photos.
  await page.waitForFunction(() => document.querySelectorAll('[data-test="timeline-year"]').length === 2, null, { timeout: 30000 })
  const years = await page.$$eval('[data-test="timeline-year"] .fd-text', (els) => els.map((e) => e.textContent.trim()))
  if (years.join(',') !== '2024,2023') fail(`the timeline lists the years ${years.join(', ')}`)
  await page.locator('[data-test="timeline-year"]').nth(1).locator('.fd-toggle').click()
  await page.click('[data-month="2023-05"]')
  await waitForCards(page, named('red'), 'the May 2023 timeline month')
  await page.waitForSelector('[data-testid="sidebar-chip"][data-kind="date"]')
  await page.screenshot({ path: join(outDir, 'browse-1-timeline-month.png') })
  await page.click('[data-month="2023-05"]')
  await waitForCards(page, [...named('red'), ...named('green'), ...named('blue')], 'the month clicked again')

  // Calendar: the current year has no photos, so it opens on 2024; 12 March lists its photo,
  // and the back chip returns to the calendar.
  await page.click('[data-testid="sidebar-calendar"]')
  await page.waitForSelector('[data-test="calendar"] .cal-day.photo', { timeout: 30000 })
  await page.hover('[data-test="calendar"] .cal-day[data-date="2024-03-12"]')
  await page.waitForSelector('[data-test="calendar-tooltip"]', { timeout: 10000 })
  await page.screenshot({ path: join(outDir, 'browse-2-calendar.png') })
  await page.click('[data-test="calendar"] .cal-day[data-date="2024-03-12"]')
  await page.waitForSelector('[data-test="calendar"]', { state: 'detached', timeout: 10000 })
  await waitForCards(page, ['blue_1.jpg'], 'the calendar day 2024-03-12')
  await page.waitForSelector('[data-test="drill-chip"]', { timeout: 10000 })
  await page.screenshot({ path: join(outDir, 'browse-3-calendar-day.png') })
  await page.click('[data-test="drill-back"]')
  await page.waitForSelector('[data-test="calendar"] .cal-day.photo', { timeout: 30000 })
  await page.click('[data-testid="sidebar-all-photos"]')
  await page.waitForSelector('[data-test="calendar"]', { state: 'detached', timeout: 10000 })
  await waitForCards(page, [...named('red'), ...named('green'), ...named('blue')], 'all photos')

  await searchBoxFlow(page, 'zh-CN')

  // A colour and a minimum rating clicked one after the other: each click asks at once, and the
  // later answer, with both conditions, lists the two rated red photos.
  await page.click('[data-testid="sidebar-dim-color"]')
  await page.click('[data-testid="sidebar-dim-rating"]')
  const before = composite.length
  // The colour run the filter starts, awaited below: taken before the click, so that an answer
  // that comes before the grid has settled is not missed.
  const colourRun = page.waitForResponse((r) => r.url().endsWith('/ipc/backfill_colors'), { timeout: 30000 }).catch(() => {})
  await page.evaluate(() => {
    document.querySelector('[data-test="color-option"][data-color="red"]').click()
    document.querySelector('[data-test="rating-option"][data-rating="4"]').click()
  })
  await waitForCards(page, ['red_0.jpg', 'red_2.jpg'], 'red with at least four stars')
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="sidebar-chip"]').length === 2)
  // The colour run the filter starts beside its request answers "none remaining" (done above);
  // as the page's first, it may have coloured the last photos, so the list is asked once more.
  await colourRun
  const want = JSON.stringify([['color'], ['rating_min', 'color'], ['rating_min', 'color']])
  // The request leaves as the colour answer is read: wait for it (5 s at most) before counting.
  for (let i = 0; i < 100 && composite.length - before < 3; i++) await page.waitForTimeout(50)
  const sent = JSON.stringify(composite.slice(before))
  if (sent !== want) fail(`the two filters sent ${sent}, not ${want}`)
  await waitForCards(page, ['red_0.jpg', 'red_2.jpg'], 'red with at least four stars, asked again')
  await page.screenshot({ path: join(outDir, 'browse-4-colour-rating.png') })
  await page.click('[data-testid="sidebar-reset-filters"]')
  await waitForCards(page, [...named('red'), ...named('green'), ...named('blue')], 'the filters reset')

  // A pasted blue image lists the blue photos first. Its embedding may first start the CLIP
  // worker again (stopped while idle), which a loaded machine stretches: the wait is generous.
  const pasted = join(work, 'paste.png')
  execFileSync('convert', ['-size', '64x48', 'xc:#1b3fd8', pasted])
  // The listing before it may already show the blue photos first: the check starts once the
  // pasted image's search has answered.
  const answered = page.waitForResponse((r) => r.url().includes('/ipc/search_similar_from_base64'), { timeout: 180000 })
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
    const data = new DataTransfer()
    data.items.add(new File([bytes], 'paste.png', { type: 'image/png' }))
    const input = document.querySelector('[data-test="search-input"]')
    input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
  }, readFileSync(pasted).toString('base64'))
  const answer = await answered.catch(() => fail('the pasted image was never searched'))
  if (!answer.ok()) fail(`the pasted image's search answered ${answer.status()}: ${await answer.text()}`)
  await page
    .waitForFunction(([n, cards]) => {
      const top = [...document.querySelectorAll(cards)].slice(0, n)
      return top.length === n && top.every((c) => c.getAttribute('title')?.startsWith('blue_'))
    }, [PER_SET, CARDS], { timeout: 60000 })
    .catch(() => {})
  const lookAlikes = (await cardNames(page)).slice(0, PER_SET)
  if (lookAlikes.length < PER_SET || lookAlikes.some((n) => !n?.startsWith('blue_'))) fail(`the pasted blue image found ${lookAlikes.join(', ')}`)
  await page.screenshot({ path: join(outDir, 'browse-5-pasted.png') })
  // The lower sections: albums, smart albums, the tag and clean-up groups opened.
  await page.click('[data-testid="sidebar-tags-group"]')
  await page.click('[data-testid="sidebar-cleanup-group"]')
  await page.locator('[data-testid="sidebar-cleanup-duplicates"]').scrollIntoViewIfNeeded()
  await page.locator('[data-testid="sidebar"]').screenshot({ path: join(outDir, 'browse-6-sidebar-tools.png') })
  // At 760 px the sidebar is a drawer over the results: what is picked in it shows, uncovered,
  // and Escape or a click on the results beside it puts it away too.
  await page.setViewportSize({ width: 760, height: 860 })
  await page.waitForSelector('[data-testid="sidebar"]', { state: 'hidden', timeout: 10000 })
  const sidebarShown = () => page.isVisible('[data-testid="sidebar"]')
  async function openDrawer() {
    await page.click('[data-test="sidebar-toggle"]')
    await page.waitForSelector('[data-testid="sidebar"]', { state: 'visible', timeout: 10000 })
  }
  // `shown` in view with nothing over its middle: the drawer gave way to it.
  async function uncovered(shown, what) {
    await page.waitForSelector(shown, { state: 'visible', timeout: 30000 })
    const hit = await page.$eval(shown, (el) => {
      const r = el.getBoundingClientRect()
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 60))
      return el.contains(top) ? '' : top?.outerHTML.slice(0, 100) || 'nothing'
    })
    if (hit) fail(`${what}: ${shown} lies under ${hit}`)
  }
  async function pickInDrawer(entry, shown, what) {
    await openDrawer()
    await page.click(entry)
    if (!(await page.waitForSelector('[data-testid="sidebar"]', { state: 'hidden', timeout: 5000 }).then(() => true, () => false)))
      fail(`${what} picked at 760 px left the drawer open over the results`)
    await uncovered(shown, what)
  }
  await pickInDrawer('[data-testid="sidebar-calendar"]', '[data-test="calendar"]', 'the calendar')
  await pickInDrawer('[data-testid="sidebar-all-photos"]', CARDS, 'all photos')
  await pickInDrawer('[data-month="2023-05"]', CARDS, 'the May 2023 timeline month')
  await waitForCards(page, named('red'), 'the May 2023 month picked in the drawer')
  await pickInDrawer('[data-month="2023-05"]', CARDS, 'the month picked again')
  await waitForCards(page, [...named('red'), ...named('green'), ...named('blue')], 'the month picked again in the drawer')
  await openDrawer()
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-testid="sidebar"]', { state: 'hidden', timeout: 5000 }).catch(() => fail('Escape left the drawer open'))
  await openDrawer()
  // Beside the drawer, over a photo: the click puts the drawer away and opens nothing.
  await page.mouse.click(700, 400)
  await page.waitForSelector('[data-testid="sidebar"]', { state: 'hidden', timeout: 5000 }).catch(() => fail('a click on the results left the drawer open'))
  if (await page.isVisible('[data-test="image-viewer"]')) fail('the click that put the drawer away opened a photo')
  if (await sidebarShown()) fail('the drawer shows after it was put away')
  await page.setViewportSize({ width: 1280, height: 860 })
  await page.waitForSelector('[data-testid="sidebar"]', { state: 'visible', timeout: 10000 })

  // The main screen in each view mode and language, looked at when QM_SHOTS_DIR is set.
  if (process.env.QM_SHOTS_DIR) {
    for (const locale of ['zh-CN', 'en-US']) {
      await reloadInLanguage(page, locale)
      await waitForCards(page, [...named('red'), ...named('green'), ...named('blue')], `all photos in ${locale}`)
      for (const [i, mode] of ['grid', 'list', 'waterfall'].entries()) {
        await page.click(`.view-mode >> nth=${i}`)
        await page.waitForSelector(`.results-grid.mode-${mode}`, { timeout: 10000 })
        await shotsAtWidths(page, `main-${mode}-${locale}`, { settle: 600 })
      }
      await page.click('.view-mode >> nth=0')
      // No favourites yet: how to add one, not searches to try.
      await page.click('[data-testid="sidebar-favorites"]')
      await page.waitForSelector('[data-test="favorites-empty"]', { timeout: 10000 })
      await shotsAtWidths(page, `favorites-empty-${locale}`, { settle: 400 })
      await page.click('[data-testid="sidebar-all-photos"]')
      await waitForCards(page, [...named('red'), ...named('green'), ...named('blue')], `all photos again in ${locale}`)
      // The drawer open over the results at 760 px (the sidebar beside them at 1400 px).
      await page.setViewportSize({ width: 760, height: 860 })
      await page.waitForSelector('[data-testid="sidebar"]', { state: 'hidden', timeout: 10000 })
      await openDrawer()
      await shotsAtWidths(page, `sidebar-drawer-${locale}`, { settle: 600 })
      await page.keyboard.press('Escape')
      await page.setViewportSize({ width: 1280, height: 860 })
      if (locale === 'en-US') await searchBoxFlow(page, locale)
    }
  }
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
})

// The search box as the user clears it, over the panels, and the date range picked in the
// sidebar: a query's date becomes a chip; the box emptied (Ctrl+A, Backspace) or × lists all
// photos again without it; a listing's words leave the box while the statistics or the
// memories stand in the list's place and come back with the list; after the "from" date the
// first click on "to" opens its pop-up.
async function searchBoxFlow(page, locale) {
  const ALL = [...named('red'), ...named('green'), ...named('blue')]
  const box = '[data-test="search-input"]'
  const boxText = () => page.inputValue(box)
  const noChips = () => page.waitForSelector('[data-test="filter-chips"]', { state: 'detached', timeout: 30000 }).catch(() => fail('the query\'s filter chip stayed'))
  async function searchMonth() {
    await page.fill(box, '2023年5月')
    await page.press(box, 'Enter')
    await waitForCards(page, named('red'), 'the query 2023年5月')
    await page.waitForSelector('[data-test="filter-chips"] [data-kind="date"]', { timeout: 30000 })
  }
  await searchMonth()
  await shotsAtWidths(page, `search-query-date-chip-${locale}`)
  await page.click(box)
  await page.keyboard.press('Control+A')
  await page.keyboard.press('Backspace')
  await waitForCards(page, ALL, 'the box emptied with Ctrl+A, Backspace')
  await noChips()
  const summary = (await page.textContent('[data-test="browse-count"]'))?.trim()
  const want = locale === 'zh-CN' ? `${TOTAL} 张照片` : `${TOTAL} photos`
  if (summary !== want) fail(`all photos after clearing say "${summary}", not "${want}"`)
  await shotsAtWidths(page, `search-cleared-${locale}`)
  await searchMonth()
  await page.click('[data-test="search-clear"]')
  await waitForCards(page, ALL, 'the box cleared with ×')
  await noChips()
  if ((await boxText()) !== '') fail(`× left "${await boxText()}" in the box`)

  // A calendar day names its list in the box; the statistics or memories in its place do not.
  await page.click('[data-testid="sidebar-calendar"]')
  await page.waitForSelector('[data-test="calendar"] .cal-day.photo', { timeout: 30000 })
  await page.click('[data-test="calendar"] .cal-day[data-date="2024-03-12"]')
  await waitForCards(page, ['blue_1.jpg'], 'the calendar day 2024-03-12')
  const label = await boxText()
  if (!label) fail('the calendar day left the box empty')
  for (const [entry, view] of [['sidebar-stats', 'stats-view'], ['sidebar-memories', 'memories-view']]) {
    await page.click(`[data-testid="${entry}"]`)
    await page.waitForSelector(`[data-testid="${view}"]`, { timeout: 30000 })
    if ((await boxText()) !== '') fail(`the box says "${await boxText()}" over ${view}`)
    await shotsAtWidths(page, `search-box-over-${view}-${locale}`)
    await page.click(`[data-testid="${entry}"]`)
    await page.waitForSelector(`[data-testid="${view}"]`, { state: 'detached', timeout: 30000 })
    await waitForCards(page, ['blue_1.jpg'], `back from ${view}`)
    if ((await boxText()) !== label) fail(`back from ${view} the box says "${await boxText()}", not "${label}"`)
  }
  await page.click('[data-testid="sidebar-all-photos"]')
  await waitForCards(page, ALL, 'all photos after the day')

  // The date range: the first click on "to" after the "from" day shows the "to" pop-up.
  const triggers = page.locator('[data-testid="sidebar"] [data-test="date-trigger"]')
  if (!(await triggers.nth(0).isVisible())) await page.click('[data-testid="sidebar-dim-date"]')
  await triggers.nth(0).click()
  await page.locator('[data-test="date-popup"] [data-date]').first().click()
  await triggers.nth(1).click()
  await page.waitForSelector('[data-test="date-popup"]', { timeout: 5000 }).catch(() => fail('the first click on "to" opened nothing'))
  await shotsAtWidths(page, `date-range-to-open-${locale}`)
  await page.locator('[data-test="date-popup"]').press('Escape')
  await page.waitForSelector('[data-test="date-popup"]', { state: 'detached', timeout: 5000 })
  await page.click('[data-testid="sidebar-reset-filters"]')
  await waitForCards(page, ALL, 'the date range reset')
}
