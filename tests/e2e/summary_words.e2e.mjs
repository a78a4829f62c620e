// The words over the results and in the sidebar, in basic mode (no CLIP model): a library one
// page larger than the first page reads "110 photos, 100 loaded" with the loaded part's comma
// right after the count (no gap before it, in every language); a place chosen in the place
// filter shows in the sidebar's active filters by its name in the UI's language ("Place:
// Hangzhou" in English, 杭州市 in Chinese). Each screen in en-US, zh-CN and zh-TW at 760 and
// 1400 px (QM_SHOTS_DIR).
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, shotsAtWidths, reloadInLanguage } from './harness.mjs'

const LOCALES = ['en-US', 'zh-CN', 'zh-TW']
// More photos than the first page of a 1400 px window holds (100), two of them in Hangzhou.
const TOTAL = 110
const IN_HANGZHOU = 2
const gps = (lat, lon) => {
  const dms = (v) => `${Math.floor(v)}/1 ${Math.round((v - Math.floor(v)) * 60 * 10000)}/10000 0/1`
  return ['-M', `set Exif.GPSInfo.GPSLatitude Rational ${dms(lat)}`, '-M', 'set Exif.GPSInfo.GPSLatitudeRef Ascii N',
    '-M', `set Exif.GPSInfo.GPSLongitude Rational ${dms(lon)}`, '-M', 'set Exif.GPSInfo.GPSLongitudeRef Ascii E']
}
const WORDS = {
  'en-US': { summary: '110 photos, 100 loaded', hangzhou: 'Hangzhou', chip: 'Place: Hangzhou' },
  'zh-CN': { summary: '110 张照片，已加载 100 张', hangzhou: '杭州市', chip: '地点：杭州市' },
  'zh-TW': { summary: '110 張照片，已載入 100 張', hangzhou: '杭州市', chip: '地點：杭州市' },
}

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  for (let i = 0; i < TOTAL; i++) {
    const file = join(dir, `photo_${String(i).padStart(3, '0')}.jpg`)
    makeNoisyJpeg(file, { size: '640x480', hue: (i * 37) % 360, noise: 0.5, quality: 95, seed: i })
    const day = String((i % 28) + 1).padStart(2, '0')
    execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal 2024:02:${day} 10:00:00`, ...(i < IN_HANGZHOU ? gps(30.25, 120.15) : []), file])
    mustBeCounted(file)
  }
}

await runFlow('summary_words', async ({ photos, start }) => {
  makePhotos(photos)
  const { page, faults: pageFaults } = await start({
    config: { image_dirs: [photos] }, env: { QUILLMERE_MODEL_DIR: '' }, faults: { ui: false }, pastFirstStart: true, viewport: { width: 1400, height: 860 },
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="skip-basic"]', { timeout: 120000 })
  await page.click('[data-test="skip-basic"]')
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  if ((await ipc('embed_images_stream')).text !== '{"status":"started"}') fail('the index run did not start')
  await page.waitForFunction((n) => document.querySelector('[data-test="browse-count"]')?.textContent.includes(String(n)), TOTAL, { timeout: 300000 })
    .catch(async () => fail(`the summary never counted ${TOTAL}: ${await page.textContent('[data-test="results-summary"]').catch(() => '(none)')}`))

  for (const locale of LOCALES) {
    const w = WORDS[locale]
    await page.setViewportSize({ width: 1400, height: 860 })
    await reloadInLanguage(page, locale)
    await page.waitForSelector('[data-test="loaded-count"]', { timeout: 60000 })
      .catch(async () => fail(`${locale}: the summary reads ${await page.textContent('[data-test="results-summary"]')}`))

    // The count and what is loaded: one phrase, the comma right after the count.
    const line = await page.evaluate(() => {
      const count = document.querySelector('[data-test="browse-count"]').getBoundingClientRect()
      const loaded = document.querySelector('[data-test="loaded-count"]').getBoundingClientRect()
      return { text: document.querySelector('.summary-counts').textContent.trim(), gap: loaded.left - count.right, sameLine: Math.abs(loaded.top - count.top) < 2 }
    })
    if (line.text !== w.summary) fail(`${locale}: the summary reads "${line.text}", not "${w.summary}"`)
    if (line.sameLine && Math.abs(line.gap) > 0.5) fail(`${locale}: ${line.gap} px stand between the count and its loaded part`)
    await shotsAtWidths(page, `summary-${locale}`)

    // A place chosen in the place filter: the active filters name it in the UI's language.
    await page.click('[data-testid="sidebar-dim-location"]')
    await page.waitForSelector('[data-test="location-option"]', { timeout: 20000 })
    await page.locator('[data-test="location-option"]', { hasText: w.hangzhou }).first().click()
    await page.waitForSelector('[data-testid="sidebar-chip"][data-kind="location"]', { timeout: 20000 })
    const chip = (await page.textContent('[data-testid="sidebar-chip"][data-kind="location"] .sb-chip-label'))?.trim()
    if (chip !== w.chip) fail(`${locale}: the place chip reads "${chip}", not "${w.chip}"`)
    await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty):not(.skeleton)').length === n, IN_HANGZHOU, { timeout: 60000 })
      .catch(() => fail(`${locale}: the place filter does not list the ${IN_HANGZHOU} photos taken there`))
    await shotsAtWidths(page, `place-chip-${locale}`)
    await page.click('[data-testid="sidebar-reset-filters"]')
    await page.waitForSelector('[data-testid="sidebar-chip"]', { state: 'detached', timeout: 20000 })
  }
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
})
