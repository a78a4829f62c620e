// The photo viewer's main road: index a small generated folder through the UI, open a photo from
// the grid and see the display preview replace the thumbnail, flip with the keys without asking
// previews for the photos passed, rotate (the file stays byte-equal, viewer and grid card turn),
// open the recognised-text panel, and delete the photo: the viewer moves on and the file is in
// $XDG_DATA_HOME/Trash/files. Then the receipt among the photos: rated with the viewer's stars (stored,
// shown on its grid card and in the info panel) and its lines read in the text panel by on-demand
// recognition. Home and End go to the ends, closing puts the grid's focus and dock on the photo
// shown last, and a double-click on a card opens the viewer at the fitted size. Skips (exit 77)
// while a command it needs is not served.
import { existsSync, mkdirSync, copyFileSync, readdirSync, readFileSync, rmSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, shotsAtWidths, outDir, makeNoisyJpeg, mustBeCounted, indexThroughOnboarding, pollUntil, reloadInLanguage } from './harness.mjs'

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

  // Home and End go to the first and the last photo.
  const counterIs = (text) => page.waitForFunction((t) => document.querySelector('[data-test="viewer-counter"]')?.textContent.trim() === t, text, { timeout: 10000 })
  await page.keyboard.press('Home')
  await counterIs(`1 / ${TOTAL - 1}`).catch(() => fail('Home did not go to the first photo'))
  await page.keyboard.press('End')
  await counterIs(`${TOTAL - 1} / ${TOTAL - 1}`).catch(() => fail('End did not go to the last photo'))
  await page.keyboard.press('ArrowLeft')
  await counterIs(`${TOTAL - 2} / ${TOTAL - 1}`)
  const shownName = await page.evaluate(() => (document.querySelector('[data-test="viewer-canvas"]').dataset.path || '').split('/').pop())

  // Close: the grid card of the rotated photo is gone with it; the grid holds one photo fewer,
  // and the focus and the dock are on the photo shown last.
  await page.setViewportSize({ width: 1400, height: 860 })
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL - 1, { timeout: 10000 })
  await page
    .waitForFunction((n) => document.querySelector('.result-card.focused')?.getAttribute('title') === n && document.querySelector('[data-test="info-dock"] .info-name')?.textContent === n, shownName, { timeout: 10000 })
    .catch(async () => {
      const at = await page.evaluate(() => [document.querySelector('.result-card.focused')?.getAttribute('title'), document.querySelector('[data-test="info-dock"] .info-name')?.textContent])
      fail(`closed on ${shownName}, the focus and the dock are on ${JSON.stringify(at)}`)
    })
  await page.setViewportSize({ width: 1000, height: 700 })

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
  // The info panel shows the stars and the favourite.
  await page.click('[data-test="toggle-info"]')
  await page.waitForSelector('[data-test="viewer-info"] [data-row="rating"][data-value="4"]', { timeout: 10000 }).catch(() => fail("the viewer's info panel does not show the 4 stars"))
  await page.click('[data-test="viewer-favorite"]')
  await page.waitForSelector('[data-test="viewer-info"] [data-row="favorite"][data-value="true"]', { timeout: 10000 }).catch(() => fail("the viewer's info panel does not show the favourite"))
  await page.click('[data-test="toggle-info"]')
  await page.click('[data-test="toggle-text"]')
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
  const chipSel = `.result-card[title="${RECEIPT}"] .rating-chip`
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === '4', chipSel, { timeout: 10000 }).catch(() => {})
  const chip = await page.$eval(chipSel, (e) => e.textContent.trim()).catch(() => '')
  if (chip !== '4') fail(`the receipt's grid card shows the rating "${chip}"`)

  // A double-click on a card opens the viewer at the fitted size: its second click is no zoom.
  // The label says the scale against the photo (2400 px wide, fitted at well under 100 %); a
  // double-click on the photo itself zooms to twice that.
  await page.dblclick(`.result-card[title="${names[2]}"]`)
  await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
  await page.waitForTimeout(300)
  const opened = parseInt(await page.textContent('[data-test="zoom-label"]'), 10)
  await page.keyboard.press('0')
  const fitted = parseInt(await page.textContent('[data-test="zoom-label"]'), 10)
  if (!(fitted > 0 && fitted < 100 && opened === fitted)) fail(`the double-click on the card opens at ${opened} %, the fitted photo is ${fitted} %`)
  await page.dblclick('[data-test="viewer-canvas"]')
  const zoomed = parseInt(await page.textContent('[data-test="zoom-label"]'), 10)
  if (Math.abs(zoomed - 2 * fitted) > 1) fail(`a double-click on the photo shows ${zoomed} %, the fitted photo ${fitted} %`)
  await page.keyboard.press('0')
  // The slideshow's speeds answer clicks above the filmstrip's zone.
  await page.click('[data-test="more"]')
  await page.click('.more-menu button >> nth=0')
  await page.click('[data-test="slideshow-bar"] button:has-text("8s")', { timeout: 5000 })
  await page.waitForSelector('[data-test="slideshow-bar"] button.on:has-text("8s")', { timeout: 5000 })
  await shotsAtWidths(page, 'viewer-slideshow-zh-CN')
  // Space pauses and resumes it (once the speed button clicked last has let the focus go); one
  // Escape stops it and leaves the viewer open.
  await page.evaluate(() => document.activeElement?.blur())
  await page.keyboard.press('Space')
  await page.waitForSelector('[data-test="slideshow-bar"]', { state: 'detached', timeout: 5000 })
  await page.keyboard.press('Space')
  await page.waitForSelector('[data-test="slideshow-bar"]', { timeout: 5000 })
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="slideshow-bar"]', { state: 'detached', timeout: 5000 })
  if (!(await page.$('[data-test="image-viewer"]'))) fail('one Escape closed the viewer with the slideshow')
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
  // The receipt's stars and favourite in the viewer's info panel and the grid's dock, in each
  // language (the language stored as the settings page stores it, and the page loaded again).
  const receiptShots = async (locale) => {
    await page.click(`.result-card[title="${RECEIPT}"]`)
    await page.waitForSelector('[data-test="viewer-canvas"]:not(.loading)', { timeout: 60000 })
    await page.keyboard.press('i')
    await page.waitForSelector('[data-test="viewer-info"] [data-row="favorite"][data-value="true"]', { timeout: 10000 })
    await shots(`viewer-info-marks-${locale}`)
    await page.keyboard.press('i')
    // The delete question for one photo, then asked for nothing.
    await page.keyboard.press('Delete')
    await page.waitForSelector('[data-test="confirm-ok"]', { timeout: 10000 })
    await shots(`delete-dialog-${locale}`)
    await page.click('[data-test="confirm-cancel"]')
    await page.waitForSelector('[data-test="confirm-ok"]', { state: 'detached', timeout: 10000 })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
    await page.setViewportSize({ width: 1400, height: 860 })
    await page.locator(`.result-card[title="${RECEIPT}"]`).hover()
    await page.waitForSelector('[data-test="info-dock"] [data-row="rating"][data-value="4"]', { timeout: 10000 })
    // The path buttons stay on one line, also in a window short enough for the dock to scroll,
    // and in the dock dragged to its narrowest.
    for (const [height, narrow] of [[860, false], [480, false], [860, true]]) {
      await page.setViewportSize({ width: 1400, height })
      if (narrow) {
        const edge = await page.$eval('[data-test="info-dock"] .dock-edge', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + 200 } })
        await page.mouse.move(edge.x, edge.y)
        await page.mouse.down()
        await page.mouse.move(edge.x + 60, edge.y, { steps: 4 })
        await page.mouse.up()
        if ((await page.$eval('[data-test="info-dock"]', (d) => d.offsetWidth)) !== 220) fail('the dock did not narrow to 220 px')
      }
      await page.waitForTimeout(200)
      const rows = await page.$$eval('[data-test="info-dock"] .info-actions button', (bs) => bs.map((b) => [b.getBoundingClientRect().top, b.getBoundingClientRect().height]))
      if (rows.length !== 2 || rows[0][0] !== rows[1][0] || rows.some(([, h]) => h > 30)) fail(`${locale} at 1400 × ${height}: the dock's path buttons lie at ${JSON.stringify(rows)}`)
    }
    await page.setViewportSize({ width: 1000, height: 700 })
    await shotsAtWidths(page, `dock-marks-${locale}`)
  }
  if (shotsDir) {
    await receiptShots('zh-CN')
    for (const language of ['en-US', 'zh-TW']) {
      await reloadInLanguage(page, language)
      await page.waitForSelector(`.result-card[title="${RECEIPT}"]`, { timeout: 60000 })
      await receiptShots(language)
    }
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
