// The photo viewer's main road: index a small generated folder through the UI, open a photo from
// the grid and see the display preview replace the thumbnail, flip with the keys without asking
// previews for the photos passed, rotate (the file stays byte-equal, viewer and grid card turn),
// open the recognised-text panel, and delete the photo: the viewer moves on and the file is in
// $XDG_DATA_HOME/Trash/files. Then the receipt among the photos: rated with the viewer's stars (stored,
// shown on its grid card) and its lines read in the text panel by on-demand recognition. Skips
// (exit 77) while a command it needs is not served.
import { existsSync, mkdirSync, copyFileSync, readdirSync, readFileSync, rmSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, shotsAtWidths, outDir, makeNoisyJpeg, mustBeCounted, indexThroughOnboarding, pollUntil } from './harness.mjs'

const NEEDED = ['get_preview_image', 'get_original_image', 'purge_missing_photo', 'delete_images', 'sync_set_rotations', 'get_recent_photos', 'set_photo_rating', 'get_photo_texts', 'extract_ocr_on_demand']
const TOTAL = 8
const RECEIPT = 'receipt.jpg'
const RECEIPT_LINES = ['扫描收据', 'Total 128.50', 'Hello World']

// Seven generated photos and the text fixture, dated an hour earlier so that it sorts at an end of
// the grid, away from the photos the flow opens first, rotates and deletes.
function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  const receipt = join(dir, RECEIPT)
  copyFileSync(join(import.meta.dirname, '..', 'fixtures', 'ocr', RECEIPT), receipt)
  mustBeCounted(receipt)
  const past = Date.now() / 1000 - 3600
  utimesSync(receipt, past, past)
  for (let i = 0; i < TOTAL - 1; i++) {
    const file = join(dir, `p_${String(i).padStart(2, '0')}.jpg`)
    makeNoisyJpeg(file, { size: '2400x1600', hue: Math.round((i * 360) / TOTAL), noise: 0.15, quality: 85 })
    mustBeCounted(file)
  }
}

// The Trash must be on the photos' file system: the data folder lies beside them.
await runFlow('viewer', async ({ work, photos, dataHome, start }) => {
  makePhotos(photos)
  const previews = []
  const { page, faults: pageFaults } = await start({
    tinyModels: true, env: { HOME: work }, viewport: { width: 1000, height: 700 }, needed: NEEDED,
    beforeLoad: (p) =>
      p.on('request', (r) => {
        if (!r.url().includes('/ipc/get_preview_image')) return
        const args = JSON.parse(r.postData() || '{}')
        if (args.path) previews.push(args)
      }),
  })
  await indexThroughOnboarding(page, photos, { expect: TOTAL })

  // Open the second photo: the preview (decoded at screen size) follows the thumbnail.
  const names = await page.$$eval('.result-card:not(.slot-empty)', (cs) => cs.map((c) => c.getAttribute('title')))
  if ([1, 6].some((i) => names[i] === RECEIPT)) fail(`the receipt would be rotated or deleted: ${names.join(', ')}`)
  await page.click('.result-card:not(.slot-empty) >> nth=1')
  await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
  await page.screenshot({ path: join(outDir, 'viewer-1-open.png') })
  const first = previews.filter((p) => !p.background).map((p) => p.path.split('/').pop())
  if (!first.includes(names[1])) fail(`no preview was asked for the photo opened (${names[1]}): ${first.join(', ')}`)
  // The preview is larger than the grid thumbnail it replaced.
  const thumbW = await page.$eval('.result-card:not(.slot-empty) >> nth=1', (c) => c.querySelector('img')?.naturalWidth || 0).catch(() => 0)
  const sizes = await page
    .waitForFunction((w) => {
      const v = Number(document.querySelector('[data-test="viewer-canvas"]').dataset.sourceWidth)
      return v > w && v
    }, thumbW, { timeout: 10000 })
    .then((h) => h.jsonValue())
    .catch(() => 0)
  if (!(thumbW > 0 && sizes > thumbW)) fail(`the canvas draws ${sizes} px wide, the thumbnail is ${thumbW} px`)
  const drawn = await page.evaluate(() => document.querySelector('[data-test="viewer-canvas"]').dataset.path)
  if (!drawn.endsWith(names[1])) fail(`the canvas shows ${drawn}`)

  // Flip five photos 100 ms apart: previews only for the photo where the flipping stops,
  // besides the neighbour preloads around the first and the last photo. The viewer acts on key
  // release; the times are taken in the page, where a starved machine stretches the gaps.
  const before = previews.length
  await page.evaluate(() => {
    window.__flipTimes = []
    window.addEventListener('keyup', () => window.__flipTimes.push(performance.now()), true)
  })
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('ArrowRight')
    await page.waitForTimeout(100)
  }
  await page.waitForFunction(() => /^7 \//.test(document.querySelector('[data-test="viewer-counter"]')?.textContent || ''), null, { timeout: 10000 })
  await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
  // The photo where the flipping stopped is drawn from its preview, larger than its thumbnail.
  const lastThumbW = await page.$eval(`.result-card[title="${names[6]}"] img`, (i) => i.naturalWidth || 0).catch(() => 0)
  await page
    .waitForFunction(([n, w]) => {
      const c = document.querySelector('[data-test="viewer-canvas"]')
      return !!c && c.dataset.path?.endsWith(`/${n}`) && Number(c.dataset.sourceWidth) > w
    }, [names[6], lastThumbW], { timeout: 60000 })
    .catch(() => {})
  const asked = previews.slice(before)
  const flipped = asked.filter((p) => !p.background).map((p) => p.path.split('/').pop())
  const t = await page.evaluate(() => window.__flipTimes)
  // Release k shows names[2 + k]. A photo counts as flipped past when the release before it came
  // less than the flip gap (400 ms) earlier and the next one less than the longest wait (220 ms)
  // later, and neither neighbour was stayed on for the neighbour preload's 300 ms (which asks
  // the photos beside it in the foreground); a starved machine stretches these gaps, and a photo
  // the page stayed on longer may rightly get its preview.
  for (const k of [1, 2]) {
    const passed = names[2 + k]
    const gapBefore = t[k] - t[k - 1]
    const stay = t[k + 1] - t[k]
    const stayAfter = t[k + 2] - t[k + 1]
    if (!(gapBefore < 300 && stay < 220 && stayAfter < 300))
      console.log(`note: ${passed} came ${Math.round(gapBefore)} ms after the one before, stayed ${Math.round(stay)} ms and the next ${Math.round(stayAfter)} ms, not a fast flip`)
    else if (flipped.includes(passed)) fail(`a preview was asked for ${passed}, flipped past (${flipped.join(', ')})`)
  }
  // Its preview may have come ahead, as a background preload beside a photo the page stayed on.
  const stopped = asked.filter((p) => p.path.endsWith(`/${names[6]}`))
  const drawnLast = await page.evaluate(() => {
    const c = document.querySelector('[data-test="viewer-canvas"]')
    return { path: c?.dataset.path || '', width: Number(c?.dataset.sourceWidth) || 0 }
  })
  if (!stopped.length || !drawnLast.path.endsWith(`/${names[6]}`) || !(drawnLast.width > lastThumbW))
    fail(`no preview for the photo where flipping stopped (${names[6]}; asked ${asked.map((p) => `${p.path.split('/').pop()}${p.background ? ' (background)' : ''}`).join(', ')}; drawn ${drawnLast.path.split('/').pop()} at ${drawnLast.width} px, its thumbnail ${lastThumbW} px)`)
  // Past the end: the boundary hint.
  await page.keyboard.press('ArrowRight')
  await page.keyboard.press('ArrowRight')
  await page.keyboard.press('ArrowRight')
  await page.waitForSelector('[data-test="boundary-hint"]', { timeout: 5000 })

  // Rotate: the file is unchanged, the store holds the turn, the grid card turns.
  await page.keyboard.press('ArrowLeft')
  await page.waitForFunction(() => /^7 \//.test(document.querySelector('[data-test="viewer-counter"]')?.textContent || ''), null, { timeout: 10000 })
  const target = join(photos, names[6])
  const bytes = readFileSync(target)
  await page.click('[data-test="rotate-right"]')
  const stored = await page.waitForFunction(
    async (p) => {
      const r = await fetch('/ipc/sync_get_rotations', { method: 'POST', body: '{}' })
      const v = await r.json()
      return v?.rotations?.[p] === 90
    },
    target,
    { timeout: 10000, polling: 200 },
  )
  void stored
  if (!readFileSync(target).equals(bytes)) fail('rotating changed the image file')
  // The grid card under the viewer turns with it (on its next render).
  const cardSel = `.result-card[title="${names[6]}"] .card-image`
  await page.waitForFunction((sel) => /--rot: 90deg/.test(document.querySelector(sel)?.getAttribute('style') || ''), cardSel, { timeout: 10000 }).catch(() => {})
  const cardStyle = await page.$eval(cardSel, (e) => e.getAttribute('style') || '')
  if (!/--rot: 90deg/.test(cardStyle)) fail(`the grid card did not turn: ${cardStyle}`)
  await page.screenshot({ path: join(outDir, 'viewer-2-rotated.png') })

  // The recognised-text panel answers: lines, the empty text or a clear error.
  await page.click('[data-test="toggle-text"]')
  await page.waitForSelector('[data-test="photo-text"] .skeleton', { state: 'detached', timeout: 60000 })
  await page.screenshot({ path: join(outDir, 'viewer-3-text.png') })
  await page.click('[data-test="toggle-text"]')

  // Delete: confirm, land on the next photo, the file is in the Trash.
  await page.keyboard.press('Delete')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction((n) => new RegExp(`^7 / ${n}$`).test(document.querySelector('[data-test="viewer-counter"]')?.textContent.trim() || ''), TOTAL - 1, { timeout: 30000 })
  const trash = join(dataHome, 'Trash', 'files')
  await pollUntil(() => existsSync(trash) && readdirSync(trash).includes(names[6]), { timeout: 20000, every: 200 })
  if (!existsSync(join(trash, names[6]))) fail(`${names[6]} is not in ${trash}`)
  if (existsSync(target)) fail('the deleted file is still in the photo folder')
  // The counter moves before the canvas has started on the next photo: the canvas is waited for
  // until it has drawn that one.
  await page
    .waitForFunction((n) => {
      const c = document.querySelector('[data-test="viewer-canvas"]:not(.loading)')
      return !!c && (c.dataset.path || '').endsWith(`/${n}`)
    }, names[7], { timeout: 60000 })
    .catch(() => {})
  const now = await page.evaluate(() => document.querySelector('[data-test="viewer-canvas"]').dataset.path)
  if (!now.endsWith(names[7])) fail(`after the delete the viewer shows ${now}, not ${names[7]}`)
  await page.screenshot({ path: join(outDir, 'viewer-4-deleted.png') })

  // Close: the grid card of the rotated photo is gone with it; the grid holds one photo fewer.
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL - 1, { timeout: 10000 })

  // The receipt: four stars from the viewer's bar are stored and shown, on the bar and the card.
  const receiptPath = join(photos, RECEIPT)
  await page.click(`.result-card[title="${RECEIPT}"]`)
  await page.waitForFunction((p) => document.querySelector('[data-test="viewer-canvas"]')?.dataset.path === p, receiptPath, { timeout: 60000 })
  await page.click('[data-test="viewer-rating"] [data-star="4"]')
  await page.mouse.move(5, 400)
  await page.waitForFunction(
    async (p) => {
      const r = await fetch('/ipc/get_recent_photos', { method: 'POST', body: JSON.stringify({ limit: 50, offset: 0 }) })
      const v = await r.json()
      return (v?.results || []).find((x) => x.path === p)?.rating === 4
    },
    receiptPath,
    { timeout: 10000, polling: 200 },
  ).catch(() => fail('the rating of 4 is not stored in the listing'))
  await page.waitForFunction(() => document.querySelectorAll('[data-test="viewer-rating"] button.on').length === 4, null, { timeout: 10000 }).catch(() => {})
  const lit = await page.$$eval('[data-test="viewer-rating"] button.on', (bs) => bs.length)
  if (lit !== 4) fail(`the viewer's bar lights ${lit} stars, not 4`)
  // Its lines come from recognition on demand (no stored text yet) and show in the panel.
  await page.click('[data-test="toggle-text"]')
  await page.waitForSelector('[data-test="photo-text"] .skeleton', { state: 'detached', timeout: 120000 })
  const read = await page.$$eval('[data-test="photo-text-line"] .line', (ls) => ls.map((l) => l.textContent))
  if (JSON.stringify(read) !== JSON.stringify(RECEIPT_LINES)) {
    const err = await page.$eval('[data-test="photo-text"]', (e) => e.textContent).catch(() => '')
    fail(`the text panel reads ${JSON.stringify(read)} (${err})`)
  }
  await page.screenshot({ path: join(outDir, 'viewer-5-receipt.png') })
  await page.click('[data-test="toggle-text"]')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
  const chipSel = `.result-card[title="${RECEIPT}"] .rating-chip`
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '4', chipSel, { timeout: 10000 }).catch(() => {})
  const chip = await page.$eval(chipSel, (e) => e.textContent.trim()).catch(() => '')
  if (chip !== '4') fail(`the receipt's grid card shows the rating "${chip}"`)

  // A double-click on a card opens the viewer zoomed to twice the fitted size; the label says
  // the scale against the photo (2400 px wide, fitted into the window at well under 100 %).
  await page.dblclick(`.result-card[title="${names[2]}"]`)
  await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
  const zoomed = parseInt(await page.textContent('[data-test="zoom-label"]'), 10)
  await page.keyboard.press('0')
  const fitted = parseInt(await page.textContent('[data-test="zoom-label"]'), 10)
  if (!(fitted > 0 && fitted < 100 && Math.abs(zoomed - 2 * fitted) <= 1)) fail(`the double-click shows ${zoomed} %, the fitted photo ${fitted} %`)
  // The slideshow's speeds answer clicks above the filmstrip's zone.
  await page.click('[data-test="more"]')
  await page.click('.more-menu button >> nth=0')
  await page.click('[data-test="slideshow-bar"] button:has-text("8s")', { timeout: 5000 })
  await page.waitForSelector('[data-test="slideshow-bar"] button.on:has-text("8s")', { timeout: 5000 })
  await page.click('[data-test="more"]')
  await page.click('.more-menu button >> nth=0')
  // I shows the photo's facts, as the help says.
  await page.keyboard.press('i')
  await page.waitForSelector('[data-test="viewer-info"]', { timeout: 5000 })
  const shotsDir = process.env.QM_SHOTS_DIR || ''
  const shots = (name) => shotsAtWidths(page, name)
  await shots('viewer-info-zh-CN')
  await page.keyboard.press('i')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
  // The card menu's rating row: its label and five stars.
  await page.click(`.result-card[title="${names[2]}"]`, { button: 'right' })
  await page.waitForSelector('[data-test="photo-menu"] .rating-row [data-star]', { timeout: 10000 })
  const stars = await page.$$eval('[data-test="photo-menu"] .rating-row [data-star]', (s) => s.length)
  if (stars !== 5) fail(`the card menu's rating row draws ${stars} stars`)
  await page.keyboard.press('Escape')
  await page.mouse.click(5, 400)
  if (shotsDir) {
    await page.evaluate(() => localStorage.setItem('app_settings', JSON.stringify({ ...JSON.parse(localStorage.getItem('app_settings') || '{}'), language: 'en-US' })))
    await page.reload()
    await page.waitForSelector(`.result-card[title="${names[2]}"]`, { timeout: 60000 })
    await page.click(`.result-card[title="${names[2]}"]`)
    await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
    await page.keyboard.press('i')
    await page.waitForSelector('[data-test="viewer-info"]', { timeout: 5000 })
    await shots('viewer-info-en-US')
  }
  // A photo whose file is away is in the library, only not there: a plain "not found" (404, and
  // the kind not_found beside a command's error), where a path outside the library is refused.
  const away = join(photos, names[3])
  const awayCopy = join(work, `away-${names[3]}`)
  copyFileSync(away, awayCopy)
  rmSync(away)
  const answers = await page.evaluate(async ([missing]) => {
    const asset = async (p) => (await fetch(`/asset?path=${encodeURIComponent(p)}`)).status
    const call = async (name, args) => {
      const r = await fetch(`/ipc/${name}`, { method: 'POST', body: JSON.stringify(args) })
      return `${r.status} ${r.headers.get('X-Error-Kind') || ''}`
    }
    return {
      asset: await asset(missing),
      outside: await asset('/etc/hostname'),
      preview: await call('get_preview_image', { path: missing, background: false, targetPx: 800 }),
      times: await call('get_photo_file_times', { path: missing }),
      previewOutside: await call('get_preview_image', { path: '/etc/hostname', background: false, targetPx: 800 }),
    }
  }, [away])
  const want = { asset: 404, outside: 403, preview: '422 not_found', times: '422 not_found', previewOutside: '422 out_of_scope' }
  if (JSON.stringify(answers) !== JSON.stringify(want)) fail(`a photo that is away answers ${JSON.stringify(answers)}, not ${JSON.stringify(want)}`)
  copyFileSync(awayCopy, away)
  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
