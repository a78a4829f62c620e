// Memories, moments and the best-photo pick end to end: index a generated folder whose photos
// were taken on this day and this week in earlier years (two of them in Beijing) and in two
// bursts of look-alikes, open the memories and moments panel from the sidebar, read the memory
// cards, find the moments on request and read their cards (day, place, times, count), open a
// memory and a moment as lists in the results grid and come back by the chip; then pick the best
// photo of a duplicate group, which keeps it, marks the others and gives each photo its reason,
// and read the library statistics (Escape closes them). The calendar comes back at the year of
// the day picked in it, and "On this day" takes its place.
// Each screen in en-US, zh-CN and zh-TW at 760 and 1400 px (QM_SHOTS_DIR). Skips (exit 77) while a
// command it needs is not served.
import { execFileSync } from 'node:child_process'
import { mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, makeNoisyJpeg, mustBeCounted, indexThroughOnboarding, shotsAtWidths, openScannedDuplicates, reloadInLanguage } from './harness.mjs'

const NEEDED = ['get_memories', 'get_moments', 'generate_moments', 'smart_pick', 'find_duplicates_all', 'get_photos_by_paths', 'get_photo_stats']
const LOCALES = ['en-US', 'zh-CN', 'zh-TW']

const pad = (n) => String(n).padStart(2, '0')
const exifTime = (d) => `${d.getFullYear()}:${pad(d.getMonth() + 1)}:${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:00`
const now = new Date()
const yearsAgo = (n, h, m = 0, dayShift = 0) => new Date(now.getFullYear() - n, now.getMonth(), now.getDate() + dayShift, h, m)
const Y1 = now.getFullYear() - 1
const Y3 = now.getFullYear() - 3

// name, colour, capture time, taken in Beijing
const PHOTOS = [
  ['red_a.jpg', 'rgb(200,40,40)', yearsAgo(1, 10, 0), true],
  ['red_b.jpg', 'rgb(200,40,40)', yearsAgo(1, 10, 5), true],
  ['green.jpg', 'rgb(40,200,60)', yearsAgo(3, 9, 0), false],
  ['blue_week.jpg', 'rgb(40,60,210)', yearsAgo(1, 12, 0, -2), false],
  ['blue_a.jpg', 'rgb(40,60,210)', new Date(2016, 2, 5, 14, 0), false],
  ['blue_b.jpg', 'rgb(40,60,210)', new Date(2016, 2, 5, 14, 20), false],
]
const BEIJING = ['-M', 'set Exif.GPSInfo.GPSLatitude Rational 40/1 780/100 0/1', '-M', 'set Exif.GPSInfo.GPSLatitudeRef Ascii N',
  '-M', 'set Exif.GPSInfo.GPSLongitude Rational 116/1 3900/100 0/1', '-M', 'set Exif.GPSInfo.GPSLongitudeRef Ascii E']

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  PHOTOS.forEach(([name, colour, when, beijing], i) => {
    const file = join(dir, name)
    makeNoisyJpeg(file, { size: '256x192', colour, seed: i + 1, noise: 0.6 + 0.05 * i, scale: '400%', quality: 92 })
    execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal Ascii ${exifTime(when)}`, ...(beijing ? BEIJING : []), file])
    mustBeCounted(file)
  })
  return readdirSync(dir).length
}

const WORDS = {
  'en-US': { onThisDay: (y) => `On this day in ${y}`, thisWeek: (y) => `This week in ${y}`, photos: (n) => (n === 1 ? '1 photo' : `${n} photos`), back: 'Back to memories & moments', best: '★ Best', beijing: 'Beijing' },
  'zh-CN': { onThisDay: (y) => `${y}年的今天`, thisWeek: (y) => `${y}年的本周`, photos: (n) => `${n} 张照片`, back: '返回回忆与时刻', best: '★ 最佳', beijing: '北京市' },
  'zh-TW': { onThisDay: (y) => `${y}年的今天`, thisWeek: (y) => `${y}年的本週`, photos: (n) => `${n} 張照片`, back: '返回回憶與時刻', best: '★ 最佳', beijing: '北京市' },
}
const names = (paths) => paths.map((p) => p.split('/').pop()).sort().join(',')

await runFlow('memories', async ({ work, photos, start }) => {
  const TOTAL = makePhotos(photos)
  const { page, faults: pageFaults } = await start({ tinyModels: true, env: { HOME: work }, viewport: { width: 1400, height: 860 }, locale: 'en-US', needed: NEEDED })
  const shots = (name) => shotsAtWidths(page, name, { settle: 500 })
  await indexThroughOnboarding(page, photos, { expect: TOTAL })
  // Moments and duplicates are found from the vectors: every photo has one first.
  await page.waitForFunction(
    async (n) => (await (await fetch('/ipc/get_db_count', { method: 'POST', body: '{}' })).json()) === n,
    TOTAL,
    { timeout: 120000, polling: 250 },
  )
  // A card as its title and lines, " | " between them.
  const cardTexts = (testid) =>
    page.$$eval(`[data-testid="${testid}"]`, (cs) => cs.map((c) => [c.querySelector('.stack-title'), ...c.querySelectorAll('.stack-line')].map((e) => e.textContent.trim()).join(' | ')))
  const listed = () => page.$$eval('.result-card img.thumb', (is) => is.map((i) => i.dataset.path))
  async function listedSoon(want, why) {
    await page.waitForFunction((w) => [...document.querySelectorAll('.result-card img.thumb')].map((i) => i.dataset.path.split('/').pop()).sort().join(',') === w, want, { timeout: 20000 })
      .catch(async () => fail(`${why}: the grid lists ${names(await listed())}`))
  }

  for (const [round, locale] of LOCALES.entries()) {
    const w = WORDS[locale]
    await reloadInLanguage(page, locale)
    await page.waitForFunction((n) => document.querySelectorAll('.result-card.loaded').length === n, TOTAL, { timeout: 60000 })

    // The panel from the sidebar's quick access, in the results' place.
    await page.click('[data-testid="sidebar-memories"]')
    await page.waitForSelector('[data-testid="memories-view"]', { timeout: 10000 })
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-card"]').length === 3, null, { timeout: 20000 })
      .catch(async () => fail(`the memory cards read ${JSON.stringify(await cardTexts('memory-card'))}`))
    const memories = await cardTexts('memory-card')
    const wantMemories = [`${w.onThisDay(Y1)} | ${w.photos(2)}`, `${w.onThisDay(Y3)} | ${w.photos(1)}`, `${w.thisWeek(Y1)} | ${w.photos(1)}`]
    if (JSON.stringify(memories) !== JSON.stringify(wantMemories)) fail(`the memory cards read ${JSON.stringify(memories)}, not ${JSON.stringify(wantMemories)}`)

    if (round === 0) {
      // No moments before the first generation: the panel says so and offers to find them.
      await page.waitForSelector('[data-testid="moments-empty"] [data-testid="moments-generate"]', { timeout: 10000 })
      await shots(`memories-empty-${locale}`)
      await page.click('[data-testid="moments-generate"]')
    }
    // The two bursts of look-alikes are the moments, the Beijing burst with its place.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="moment-card"]').length === 2, null, { timeout: 60000 })
      .catch(async () => fail(`the moment cards read ${JSON.stringify(await cardTexts('moment-card'))}`))
    const moments = await cardTexts('moment-card')
    const day = (d) => (locale === 'en-US' ? `${d.getMonth() + 1}/${d.getDate()}/${d.getFullYear()}` : `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`)
    const wantMoments = [`${day(new Date(2016, 2, 5))} | 14:00–14:20 · ${w.photos(2)}`, `${day(yearsAgo(1, 10))} | ${w.beijing} | 10:00–10:05 · ${w.photos(2)}`]
    if (JSON.stringify(moments) !== JSON.stringify(wantMoments))
      fail(`the moment cards read ${JSON.stringify(moments)}, not ${JSON.stringify(wantMoments)}`)
    await shots(`memories-${locale}`)

    // A memory opens as a list under its title; the chip leads back to the panel.
    await page.click(`[data-testid="memory-card"][data-id="on_this_day_${Y1}"]`)
    await page.waitForSelector('[data-testid="memories-view"]', { state: 'detached', timeout: 10000 })
    await listedSoon('red_a.jpg,red_b.jpg', 'the memory of last year')
    const chip = await page.textContent('[data-test="drill-chip"]')
    if (!chip.includes(w.onThisDay(Y1))) fail(`the chip reads "${chip}"`)
    if ((await page.getAttribute('[data-test="drill-back"]', 'title')) !== w.back) fail('the chip does not lead back to the panel')
    await shots(`memory-open-${locale}`)
    await page.click('[data-test="drill-back"]')
    await page.waitForSelector('[data-testid="moment-card"]', { timeout: 10000 })

    // A moment too.
    await page.click('[data-testid="moment-card"] >> nth=0')
    await listedSoon('blue_a.jpg,blue_b.jpg', 'the moment of 2016')
    await page.click('[data-test="drill-back"]')
    await page.waitForSelector('[data-testid="memories-view"]', { timeout: 10000 })
    await page.click('[data-testid="panel-close"]')
    await page.waitForSelector('[data-testid="memories-view"]', { state: 'detached', timeout: 10000 })

    // The library statistics, from the sidebar too: the totals and a bar a year, a place.
    await page.click('[data-testid="sidebar-stats"]')
    await page.waitForSelector('[data-testid="stats-total"]', { timeout: 20000 })
    const total = (await page.textContent('[data-testid="stats-total"] strong')).trim()
    if (total !== String(TOTAL)) fail(`the statistics count ${total} photos`)
    const rowsOf = (kind) =>
      page.$$eval(`[data-testid="stats-list"][data-kind="${kind}"] [data-testid="stats-row"]`, (rs) => rs.map((r) => `${r.querySelector('.st-label').textContent.trim()}=${r.querySelector('.st-count').textContent.trim()}`))
    const years = await rowsOf('yearlyStats')
    if (years.join() !== `${Y1}=3,${Y3}=1,2016=2`) fail(`the years read ${years.join()}`)
    const places = await rowsOf('locationStats')
    // Places in the UI's language: the place tables' English name of the city.
    if (places.join() !== `${w.beijing}=2`) fail(`the places read ${places.join()}`)
    await shots(`stats-${locale}`)
    // Escape closes the statistics, as it closes a dialog.
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid="stats-view"]', { state: 'detached', timeout: 10000 }).catch(() => fail('Escape left the statistics open'))

    // The calendar opens on the newest year with photos; a day of an older year lists its
    // photos, and the way back opens the calendar at that day's year.
    const pad2 = (n) => String(n).padStart(2, '0')
    const greenDay = `${Y3}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`
    await page.click('[data-testid="sidebar-calendar"]')
    await page.waitForSelector('[data-test="calendar-stats"]', { timeout: 20000 })
    const calendarYear = () => page.textContent('[data-test="calendar"] .cal-year').then((y) => Number(y))
    if ((await calendarYear()) !== Y1) fail(`the calendar opens on ${await calendarYear()}, not ${Y1}`)
    while ((await calendarYear()) > Y3) await page.click('[data-test="calendar"] .cal-nav >> nth=0')
    await page.click(`[data-test="calendar"] .cal-day[data-date="${greenDay}"]`)
    await page.waitForSelector('[data-test="calendar"]', { state: 'detached', timeout: 10000 })
    await listedSoon('green.jpg', `the day ${greenDay}`)
    await page.click('[data-test="drill-back"]')
    await page.waitForSelector('[data-test="calendar-stats"]', { timeout: 20000 })
    if ((await calendarYear()) !== Y3) fail(`back from a day of ${Y3} the calendar opens on ${await calendarYear()}`)
    await shots(`calendar-back-${locale}`)
    // "On this day" lists its photos in the calendar's place.
    await page.click('[data-testid="sidebar-on-this-day"]')
    await page.waitForSelector('[data-test="calendar"]', { state: 'detached', timeout: 10000 }).catch(() => fail('"On this day" left the calendar open'))
    await listedSoon('green.jpg,red_a.jpg,red_b.jpg', 'on this day')
    await shots(`on-this-day-${locale}`)
    // The box names the list; over the statistics in its place it is empty, and back it names it again.
    const boxText = () => page.inputValue('[data-test="search-input"]')
    const named = await boxText()
    if (!named) fail('"On this day" left the search box empty')
    await page.click('[data-testid="sidebar-stats"]')
    await page.waitForSelector('[data-testid="stats-total"]', { timeout: 20000 })
    if ((await boxText()) !== '') fail(`over the statistics the search box says "${await boxText()}"`)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid="stats-view"]', { state: 'detached', timeout: 10000 })
    await listedSoon('green.jpg,red_a.jpg,red_b.jpg', 'on this day, back from the statistics')
    if ((await boxText()) !== named) fail(`back from the statistics the box says "${await boxText()}", not "${named}"`)

    // The best pick of the blue group keeps one, marks the other two and tells every reason.
    await openScannedDuplicates(page)
    const groups = await page.$$eval('[data-testid="dup-group"]', (gs) => gs.map((g) => [...g.querySelectorAll('[data-testid="dup-photo"]')].map((p) => p.dataset.path.split('/').pop()).sort().join(',')))
    const blue = groups.indexOf('blue_a.jpg,blue_b.jpg,blue_week.jpg')
    if (blue < 0) fail(`the duplicate groups are ${JSON.stringify(groups)}`)
    await page.click(`[data-testid="dup-group"] >> nth=${blue} >> [data-testid="dup-pick-best"]`)
    const picked = `[data-testid="dup-group"] >> nth=${blue} >> [data-testid="dup-best-badge"]`
    await page.waitForSelector(picked, { timeout: 20000 })
    const badge = (await page.textContent(picked)).trim()
    if (badge !== w.best) fail(`the best photo's badge reads "${badge}"`)
    const reasons = await page.$$eval('[data-testid="dup-group"]', (gs, at) => [...gs[at].querySelectorAll('[data-testid="dup-pick-reason"]')].map((e) => e.textContent.trim()), blue)
    if (reasons.length !== 3 || reasons.some((r) => !r || /[\u4e00-\u9fff]/.test(r) !== locale.startsWith('zh'))) fail(`the reasons read ${JSON.stringify(reasons)}`)
    const marked = await page.$$eval('[data-testid="dup-group"]', (gs, at) => gs[at].querySelectorAll('[data-testid="dup-photo"].marked').length, blue)
    if (marked !== 2) fail(`the pick marked ${marked} photos of the group, not the two others`)
    await shots(`dup-pick-${locale}`)
    await page.click('[data-testid="dup-close"]')
    await page.waitForSelector('[data-testid="dup-dialog"]', { state: 'detached', timeout: 10000 })

  }

  // The background tasks' panel over the statistics: the first Escape closes the panel and
  // leaves the statistics, the next closes them. A thumbnail run over an emptied cache is the
  // task that shows the bar (it stays a while after the run ends).
  await page.click('[data-testid="sidebar-stats"]')
  await page.waitForSelector('[data-testid="stats-total"]', { timeout: 20000 })
  await page.evaluate(async () => {
    await fetch('/ipc/clear_thumbnail_cache', { method: 'POST', body: '{}' })
    fetch('/ipc/start_thumbnail_generation', { method: 'POST', body: '{}' })
  })
  await page.waitForSelector('[data-test="activity-bar"]', { timeout: 30000 }).catch(() => fail('the thumbnail run showed no background-tasks bar'))
  await page.click('[data-test="activity-bar"]')
  await page.waitForSelector('[data-test="activity-panel"]', { timeout: 10000 })
  await shots('activity-over-stats-zh-TW')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="activity-panel"]', { state: 'detached', timeout: 10000 }).catch(() => fail('Escape left the background-tasks panel open'))
  if (!(await page.isVisible('[data-testid="stats-view"]'))) fail('the Escape that closed the background-tasks panel closed the statistics too')
  // Past the moment in which a second Escape counts as the same press.
  await page.waitForTimeout(300)
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-testid="stats-view"]', { state: 'detached', timeout: 10000 }).catch(() => fail('the second Escape left the statistics open'))
  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
