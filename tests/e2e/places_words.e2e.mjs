// Places and the words beside them, in basic mode (no CLIP model): photos taken in Hangzhou and
// Beijing are indexed with their places; the sidebar's place filter names the cities in the UI's
// language (the place tables' English names) and the districts by today's map (Wulin Square is
// 拱墅区, no longer 下城区); a search of a place and a word that the place's photos do not hold
// says which half found nothing (the place in the UI's language); without the model a word finds
// photos by file name within the place too, and the summary says it found them (ranked none);
// the search settings' auto-categorise card says it writes tags;
// the blurry-photo view proposes the blurred copy and not the sharp photo.
// Each screen in en-US, zh-CN and zh-TW at 760 and 1400 px (QM_SHOTS_DIR).
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, shotsAtWidths, openCleanupTool, reloadInLanguage } from './harness.mjs'

const LOCALES = ['en-US', 'zh-CN', 'zh-TW']
const gps = (lat, lon) => {
  const dms = (v) => `${Math.floor(v)}/1 ${Math.round((v - Math.floor(v)) * 60 * 10000)}/10000 0/1`
  return ['-M', `set Exif.GPSInfo.GPSLatitude Rational ${dms(lat)}`, '-M', 'set Exif.GPSInfo.GPSLatitudeRef Ascii N',
    '-M', `set Exif.GPSInfo.GPSLongitude Rational ${dms(lon)}`, '-M', 'set Exif.GPSInfo.GPSLongitudeRef Ascii E']
}
// name, colour, position (null: none)
const PHOTOS = [
  ['wulin.jpg', '#6a8a5a', [30.2741, 120.1551]],
  ['lake.jpg', '#5a7a9a', [30.25, 120.15]],
  ['shunyi.jpg', '#9a6a5a', [40.13, 116.65]],
  ['street.jpg', '#7a7a7a', null],
]
const WORDS = {
  'en-US': { hangzhou: 'Hangzhou', oneThere: 'No photo in Beijing matches “猫” (1 photo there)', noneMatch: 'No photo in Hangzhou matches “猫” (2 photos there)', tags: /Tag photos by their text/, foundOne: 'Found 1 photo' },
  'zh-CN': { hangzhou: '杭州市', oneThere: '北京有 1 张照片，但没有与「猫」相符的', noneMatch: '杭州有 2 张照片，但没有与「猫」相符的', tags: /自动打上分类标签/, foundOne: '找到 1 张照片' },
  'zh-TW': { hangzhou: '杭州市', oneThere: '北京有 1 張照片，但沒有與「猫」相符的', noneMatch: '杭州有 2 張照片，但沒有與「猫」相符的', tags: /自動加上分類標籤/, foundOne: '找到 1 張照片' },
}

await runFlow('places_words', async ({ photos, start }) => {
  mkdirSync(photos, { recursive: true })
  for (const [name, colour, at] of PHOTOS) {
    const file = join(photos, name)
    makeNoisyJpeg(file, { colour, noise: 0.4, quality: 92 })
    if (at) execFileSync('exiv2', [...gps(at[0], at[1]), file])
    mustBeCounted(file)
  }
  // A blurred copy of the street: the clean-up proposes it, never the sharp photos.
  execFileSync('convert', [join(photos, 'street.jpg'), '-blur', '0x6', '-attenuate', '0.05', '+noise', 'Gaussian', '-quality', '98', join(photos, 'street_blurred.jpg')])
  mustBeCounted(join(photos, 'street_blurred.jpg'))
  const TOTAL = PHOTOS.length + 1
  const { page, faults: pageFaults } = await start({
    config: { image_dirs: [photos] }, env: { QUILLMERE_MODEL_DIR: '' }, faults: { ui: false }, pastFirstStart: true, viewport: { width: 1400, height: 860 },
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="skip-basic"]', { timeout: 120000 })
  await page.click('[data-test="skip-basic"]')
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  if ((await ipc('embed_images_stream')).text !== '{"status":"started"}') fail('the index run did not start')
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL, { timeout: 240000 })
  const tree = JSON.parse((await ipc('get_filter_candidates')).text).locationTree
  const hz = tree.find((c) => c.city === '杭州市')
  if (!hz || hz.count !== 2 || !hz.districts.some((d) => d.name === '拱墅区') || hz.districts.some((d) => d.name === '下城区'))
    fail(`the places read ${JSON.stringify(tree)}`)

  for (const locale of LOCALES) {
    const w = WORDS[locale]
    await reloadInLanguage(page, locale)
    await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL, { timeout: 60000 })

    // The place filter: cities in the UI's language, districts as today's map names them.
    await page.click('[data-testid="sidebar-dim-location"]')
    await page.waitForSelector('[data-test="location-option"]', { timeout: 20000 })
    const options = await page.$$eval('[data-test="location-option"] .fd-text', (os) => os.map((o) => o.textContent.trim()))
    if (!options.includes(w.hangzhou) || !options.includes('拱墅区')) fail(`${locale}: the place filter offers ${options.join(', ')}`)
    await shotsAtWidths(page, `place-filter-${locale}`)
    await page.click('[data-testid="sidebar-dim-location"]')

    // A place and a word: which half found nothing.
    for (const [query, said] of [['北京 猫', w.oneThere], ['杭州 猫', w.noneMatch]]) {
      await page.fill('[data-test="search-input"]', query)
      await page.press('[data-test="search-input"]', 'Enter')
      await page.waitForFunction((s) => document.querySelector('[data-test="empty-reason"]')?.textContent.trim() === s, said, { timeout: 60000 })
        .catch(async () => fail(`${locale}: "${query}" says ${await page.textContent('.empty-results').catch(() => '(nothing)')}`))
    }
    await shotsAtWidths(page, `place-words-${locale}`)

    // Without the model a search finds by file name and text, within the place too: it finds
    // photos, it ranks none.
    for (const [query, name] of [['lake', 'lake.jpg'], ['杭州 wulin', 'wulin.jpg']]) {
      await page.fill('[data-test="search-input"]', query)
      await page.press('[data-test="search-input"]', 'Enter')
      await page.waitForFunction((n) => {
        const cards = [...document.querySelectorAll('.result-card:not(.slot-empty)')]
        return cards.length === 1 && cards[0].getAttribute('title') === n
      }, name, { timeout: 60000 })
        .catch(async () => fail(`${locale}: "${query}" lists ${await page.$$eval('.result-card:not(.slot-empty)', (cs) => cs.map((c) => c.getAttribute('title')).join(', '))}`))
      const said = (await page.textContent('[data-test="found-count"]'))?.trim()
      if (said !== w.foundOne) fail(`${locale}: "${query}" is summed up as "${said}", not "${w.foundOne}"`)
    }
    await shotsAtWidths(page, `place-words-found-${locale}`)
    await page.fill('[data-test="search-input"]', '')
    await page.press('[data-test="search-input"]', 'Escape')

    // Auto-categorise says what it writes.
    await page.click('[data-test="open-folders"]')
    await page.waitForSelector('[data-test="settings-panel"]', { timeout: 10000 })
    await page.click('[data-test="settings-tab-search"]')
    await page.waitForSelector('[data-testid="auto-categorize"]', { timeout: 20000 })
    const card = await page.textContent('[data-testid="auto-categorize"]')
    if (!w.tags.test(card)) fail(`${locale}: the auto-categorise card reads ${card}`)
    await shotsAtWidths(page, `auto-categorize-${locale}`)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test="settings-panel"]', { state: 'detached', timeout: 10000 }).catch(() => {})

    // The blurry photos: the blurred copy, not the sharp ones.
    await openCleanupTool(page, 'blurry')
    await page.waitForSelector('[data-testid="blur-dialog"]', { timeout: 10000 })
    await page.waitForFunction(() => !document.querySelector('[data-testid="blur-progress"], [data-testid="blur-loading"]') && document.querySelectorAll('[data-testid="blur-photo"]').length > 0, null, { timeout: 120000 })
      .catch(() => fail(`${locale}: the blurry view lists nothing`))
    const listed = await page.$$eval('[data-testid="blur-photo"]', (ps) => ps.map((p) => p.dataset.path.split('/').pop()))
    if (listed.join() !== 'street_blurred.jpg') fail(`${locale}: the blurry view lists ${listed.join(', ')}`)
    const named = await page.$$eval('[data-testid="blur-name"]', (ns) => ns.map((n) => n.textContent.trim()))
    if (named.join() !== 'street_blurred.jpg') fail(`${locale}: the blurry tiles are named ${named.join(', ')}`)
    await shotsAtWidths(page, `blurry-${locale}`)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid="blur-dialog"]', { state: 'detached', timeout: 10000 }).catch(() => {})
  }
  if (pageFaults.length) fail(`the page reported faults:\n${pageFaults.join("\n")}`)
})
