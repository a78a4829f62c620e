// Text hits in the browser: a library of the receipt fixture and blank pages without any CLIP
// model, the real text-recognition models of the build. The receipt is read on demand, then a
// word printed on it, typed into the header search, brings the receipt up among the results as
// a text hit, its recognised line shown as text (never as markup); so do two of its words typed
// apart, in another order. Meeting notes without a position whose text names Hangzhou, beside
// photos taken in Hangzhou and Beijing: a place word counts the photos whose text names it, and
// an empty answer never says that no photo matches words a photo's text holds (en-US and zh-CN,
// at 760 and 1400 px into QM_SHOTS_DIR).
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg, shotsAtWidths, reloadInLanguage } from './harness.mjs'

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'ocr')
const BLANKS = 3
const gps = (lat, lon) => {
  const dms = (v) => `${Math.floor(v)}/1 ${Math.round((v - Math.floor(v)) * 60 * 10000)}/10000 0/1`
  return ['-M', `set Exif.GPSInfo.GPSLatitude Rational ${dms(lat)}`, '-M', 'set Exif.GPSInfo.GPSLatitudeRef Ascii N',
    '-M', `set Exif.GPSInfo.GPSLongitude Rational ${dms(lon)}`, '-M', 'set Exif.GPSInfo.GPSLongitudeRef Ascii E']
}
const PLACED = [['wulin.jpg', '#6a8a5a', [30.2741, 120.1551]], ['lake.jpg', '#5a7a9a', [30.25, 120.15]], ['shunyi.jpg', '#9a6a5a', [40.13, 116.65]]]
const WORDS = {
  'en-US': { noInvoice: 'No photo in Hangzhou matches “发票” (3 photos there)', notInBeijing: '“会议” is in the text of 1 photo, not one in Beijing' },
  'zh-CN': { noInvoice: '杭州有 3 张照片，但没有与「发票」相符的', notInBeijing: '有 1 张照片的文字含「会议」，但不在北京' },
}

await runFlow('ocr', async ({ photos, start }) => {
  mkdirSync(photos, { recursive: true })
  const receipt = join(photos, 'receipt.jpg')
  copyFileSync(join(fixtures, 'receipt.jpg'), receipt)
  for (let i = 1; i <= BLANKS; i++) copyFileSync(join(fixtures, 'blank.jpg'), join(photos, `blank_${i}.jpg`))
  const meeting = join(photos, 'meeting.jpg')
  copyFileSync(join(fixtures, 'meeting.jpg'), meeting)
  for (const [name, colour, at] of PLACED) {
    makeNoisyJpeg(join(photos, name), { colour, noise: 0.4, quality: 92 })
    execFileSync('exiv2', [...gps(at[0], at[1]), join(photos, name)])
  }
  const CARDS = BLANKS + 2 + PLACED.length
  const { page, faults: pageFaults } = await start({
    // No automatic indexing: the flow indexes once itself, and no batch starts recognition beside it.
    config: { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true },
    env: { QUILLMERE_MODEL_DIR: '' },
    faults: { ui: false },
    pastFirstStart: true,
  })
  await page.waitForSelector('[data-test="skip-basic"]', { timeout: 120000 })
  await page.click('[data-test="skip-basic"]')
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  const ipc = ipcCaller(page)
  const started = await ipc('embed_images_stream')
  if (started.text !== '{"status":"started"}') fail(`embed_images_stream answered ${started.text}`)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, CARDS, {
    timeout: 240000,
  })

  // The first answer waits for a worker to load the real models; on a loaded machine a reading
  // may pass the worker's time limit, and a replaced worker is asked again (bounded).
  const readLines = async (path) => {
    let read = null
    for (let attempt = 1; attempt <= 4; attempt++) {
      read = await ipc('extract_ocr_on_demand', { path })
      if (read.status === 200 || !/超时|timed out/.test(read.text)) break
      console.log(`attempt ${attempt}: ${read.text}`)
    }
    if (read.status !== 200) fail(`extract_ocr_on_demand answered ${read.status} ${read.text}`)
    return read.body.map((l) => l.text)
  }
  const lines = await readLines(receipt)
  if (!lines.includes('Total 128.50')) fail(`the receipt was read as ${JSON.stringify(lines)}`)
  const notes = (await readLines(meeting)).join(' ')
  if (!/会议/.test(notes) || !/杭州/.test(notes)) fail(`the meeting notes were read as ${notes}`)

  // Types the query into the header search and waits for the receipt as a text hit showing `line`.
  const searchShows = async (query, line) => {
    await page.fill('[data-test="search-input"]', query)
    await page.press('[data-test="search-input"]', 'Enter')
    await page.waitForFunction(
      (want) =>
        [...document.querySelectorAll('.result-card:not(.slot-empty)')].some(
          (c) => c.getAttribute('title') === 'receipt.jpg' && c.querySelector('.card-ocr')?.textContent === want,
        ),
      line,
      { timeout: 60000 },
    )
  }
  await page.click('[data-test="search-input"]')
  await searchShows('Total', 'Total 128.50')
  const shown = await page.$$eval('.result-card:not(.slot-empty)', (cards) =>
    cards.map((c) => ({ name: c.getAttribute('title'), badge: !!c.querySelector('.ocr-badge') })),
  )
  if (shown.some((c) => c.name !== 'receipt.jpg')) fail(`the blank pages came up for "Total": ${JSON.stringify(shown)}`)
  if (!shown[0]?.badge) fail('the text hit carries no text badge')
  const toasts = await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent))
  if (toasts.some((t) => /搜索失败|Search failed/.test(t))) fail(`the search showed an error: ${toasts.join(' | ')}`)
  await page.screenshot({ path: join(outDir, 'ocr-search-text-hit.png') })

  // Several words, in another order and letter case than printed: each is found on its own and
  // the hit shows the line that holds them both.
  await searchShows('world hello', 'Hello World')

  // Meeting notes that name Hangzhou, in each language: found by their words, by their words and
  // the place, and counted among the place's photos; words held elsewhere are said to be elsewhere.
  const names = () => page.$$eval('.result-card:not(.slot-empty)', (cs) => cs.map((c) => c.getAttribute('title')).sort().join())
  const search = async (query) => {
    await page.fill('[data-test="search-input"]', query)
    await page.press('[data-test="search-input"]', 'Enter')
  }
  for (const locale of Object.keys(WORDS)) {
    await reloadInLanguage(page, locale)
    await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, CARDS, { timeout: 60000 })
    for (const [query, want] of [['会议', 'meeting.jpg'], ['会议 杭州', 'meeting.jpg'], ['杭州', 'lake.jpg,meeting.jpg,wulin.jpg']]) {
      await search(query)
      await page.waitForFunction((w) => [...document.querySelectorAll('.result-card:not(.slot-empty)')].map((c) => c.getAttribute('title')).sort().join() === w && !document.querySelector('[data-test="empty-reason"]'), want, { timeout: 60000 })
        .catch(async () => fail(`${locale}: "${query}" lists ${await names()}`))
      if (query === '会议 杭州') await shotsAtWidths(page, `place-text-found-${locale}`)
    }
    for (const [query, said] of [['杭州 发票', WORDS[locale].noInvoice], ['会议 北京', WORDS[locale].notInBeijing]]) {
      await search(query)
      await page.waitForFunction((s) => document.querySelector('[data-test="empty-reason"]')?.textContent.trim() === s, said, { timeout: 60000 })
        .catch(async () => fail(`${locale}: "${query}" says ${await page.textContent('.empty-results').catch(() => '(nothing)')}`))
      await shotsAtWidths(page, `place-text-empty-${query.replace(' ', '-')}-${locale}`)
    }
  }
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join('\n')}`)
})
