// The results' selection in the browser on one quillmere --serve with the tiny models and six
// generated photos: a ctrl-click and a shift-click select three cards and show the toolbar; its
// rating and favourite reach the back end (the rating chips come back after a reload, the
// favourites answer from the bridge); Escape leaves the selection; two photos deleted from the
// toolbar go to $XDG_DATA_HOME/Trash/files and leave the grid. "Show in folder" on a selection,
// where no file manager opens, says where the photos are in one toast; a right-click moves the
// one focus outline to its card; a small transparent PNG shows its original over the
// checkerboard in its card and the dock, and a transparent TIFF (no original in the page) its
// thumbnail, which holds the checkerboard itself. Skips (exit 77) while a command it needs is
// not served.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, shotsAtWidths } from './harness.mjs'

const NEEDED = ['batch_set_rating', 'sync_set_favorites', 'sync_get_favorites', 'delete_images']
const COUNT = 8
const CLEAR = 'clear_logo.png'
const CLEAR_TIFF = 'clear_logo.tiff'
// The flows share a loaded CI machine: every wait is on a condition, with room to spare.
const SLOW = { timeout: 60000 }

// Six dated photos and a white drawing on a clear ground, as PNG and as TIFF, which a white
// thumbnail would hide.
function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  for (const name of [CLEAR, CLEAR_TIFF]) {
    const clear = join(dir, name)
    execFileSync('convert', ['-size', '640x480', 'xc:none', '-fill', 'white', '-draw', 'circle 320,240 320,60', '-seed', '5', '-attenuate', '0.3', '+noise', 'Gaussian', clear])
    mustBeCounted(clear)
  }
  for (let i = 0; i < COUNT - 2; i++) {
    const file = join(dir, `s_${i}.jpg`)
    makeNoisyJpeg(file, { hue: i * 60, noise: 0.3, quality: 90 })
    execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal 2024:06:0${i + 1} 10:00:00`, file])
    mustBeCounted(file)
  }
}

const CARDS = '.result-card:not(.slot-empty)'
const cardCount = (page, n) => page.waitForFunction(([sel, want]) => document.querySelectorAll(sel).length === want, [CARDS, n], SLOW)

// One temporary folder holds the photos and the data folder: the Trash is on their file system.
await runFlow('selection', async ({ work, photos, dataHome, start }) => {
  makePhotos(photos)
  // The listings the page has asked for and not yet had answered. A listing that lands starts the
  // list over, and the selection with it (the page asks one for each count that reaches an empty
  // grid): the flow selects once none is on its way. No automatic indexing: the flow indexes once
  // itself, and a batch beside it would list again when it ends.
  const listings = new Set()
  const { page, faults: pageFaults } = await start({
    tinyModels: true, config: { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true },
    env: { HOME: work }, viewport: { width: 1280, height: 860 }, pastFirstStart: true, needed: NEEDED,
    beforeLoad: (p) => {
      p.on('request', (r) => r.url().endsWith('/ipc/get_recent_photos') && listings.add(r))
      for (const end of ['requestfinished', 'requestfailed']) p.on(end, (r) => listings.delete(r))
    },
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  const indexed = await ipc('embed_images_stream', {})
  if (indexed.status !== 200) fail(`indexing failed: ${JSON.stringify(indexed)}`)
  const listed = async (n) => {
    await cardCount(page, n)
    if (!(await pollUntil(() => listings.size === 0, { timeout: SLOW.timeout }))) fail(`${listings.size} listing(s) still unanswered`)
    await cardCount(page, n)
  }
  await listed(COUNT)

  // Ctrl-click the first card, shift-click the third: three selected, the toolbar counts them.
  const cards = page.locator(CARDS)
  const names = await cards.evaluateAll((cs) => cs.map((c) => c.getAttribute('title')))
  await cards.nth(0).click({ modifiers: ['Control'] })
  await cards.nth(2).click({ modifiers: ['Shift'] })
  await page.waitForSelector('[data-test="selection-bar"]', SLOW)
  if ((await page.textContent('[data-test="sel-hide"]')).trim() !== '隐藏 (3)') fail(`the toolbar counts ${await page.textContent('[data-test="sel-hide"]')}`)
  if (await page.$('[data-test="viewer"]')) fail('a selecting click opened the viewer')
  const chosen = names.slice(0, 3)
  const chosenPaths = chosen.map((n) => join(photos, n))

  // Show in folder on the selection: no file manager opens on --serve, and one toast says where
  // the three photos are.
  await page.click('[data-test="sel-open"]')
  await page.waitForSelector('.toast-message', SLOW)
  await page.waitForTimeout(1500)
  const whereToasts = await page.$$eval('.toast-message', (ts) => ts.map((t) => t.textContent).filter((t) => t.includes('文件管理器')))
  if (whereToasts.length !== 1 || !whereToasts[0].includes('3 张照片')) fail(`show in folder on three photos gave the toasts ${JSON.stringify(whereToasts)}`)
  await page.screenshot({ path: join(outDir, 'selection-0-show-in-folder.png') })
  await page.$$eval('.toast-close', (bs) => bs.forEach((b) => b.click()))
  await cards.nth(0).click({ modifiers: ['Control'] })
  await cards.nth(2).click({ modifiers: ['Shift'] })
  await page.waitForSelector('[data-test="selection-bar"]', SLOW)

  // Rate them 4 stars and make them favourites.
  await page.click('[data-test="sel-rating"]')
  await page.click('[data-test="sel-rating-menu"] [data-stars="4"]')
  await page.waitForFunction(() => document.querySelectorAll('.result-card .rating-chip').length === 3, null, SLOW)
  await page.click('[data-test="sel-favorite"]')
  await page.waitForFunction(() => document.querySelector('[data-test="sel-favorite"]')?.textContent.trim() === '取消收藏', null, SLOW)
  await page.screenshot({ path: join(outDir, 'selection-1-toolbar.png') })
  const favourites = async () => (await ipc('sync_get_favorites')).body?.favorites || []
  const allChosen = (got) => got.length === chosenPaths.length && chosenPaths.every((p) => got.includes(p))
  let got = []
  await pollUntil(async () => allChosen((got = await favourites())), { timeout: SLOW.timeout, every: 200 })
  if (!allChosen(got)) fail(`the favourites are not the three selected photos: ${JSON.stringify(got)}`)

  // Escape leaves the selection.
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="selection-bar"]', { state: 'detached', ...SLOW })

  // The ratings were stored: after a reload the listing shows them again.
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  await cardCount(page, COUNT)
  await page
    .waitForFunction(
      (want) => {
        const rated = [...document.querySelectorAll('.result-card')].filter((c) => c.querySelector('.rating-chip')?.textContent.trim() === '4').map((c) => c.getAttribute('title'))
        return rated.length === want.length && want.every((n) => rated.includes(n))
      },
      chosen,
      SLOW,
    )
    .catch(() => fail('the stored ratings do not come back after a reload'))

  // One card carries the focus outline: a click focuses one, a right-click another, and the
  // pointer moves on to a third.
  const outlined = () => page.$$eval(CARDS, (cs) => cs.filter((c) => getComputedStyle(c, '::after').boxShadow !== 'none' && !/ 0px 0px 0px 0px/.test(getComputedStyle(c, '::after').boxShadow)).map((c) => c.getAttribute('title')))
  await page.locator(CARDS).nth(3).click({ modifiers: ['Control'] })
  await page.locator(CARDS).nth(3).click({ modifiers: ['Control'] })
  await page.locator(CARDS).nth(1).click({ button: 'right' })
  await page.waitForSelector('[data-test="photo-menu"]', SLOW)
  // The menu closes on a press outside it.
  await page.evaluate(() => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })))
  await page.waitForSelector('[data-test="photo-menu"]', { state: 'detached', ...SLOW })
  await page.locator(CARDS).nth(5).hover()
  await page.waitForTimeout(400)
  const rings = await outlined()
  const second = await page.locator(CARDS).nth(1).getAttribute('title')
  if (rings.length !== 1 || rings[0] !== second) fail(`after a right-click and a move the outlined cards are ${JSON.stringify(rings)}, not ${second}`)

  // The clear drawing shows its original over the checkerboard, in its card and in the dock.
  const clearCard = `${CARDS}[title="${CLEAR}"]`
  const clearSrc = await page.$eval(`${clearCard} img.thumb`, (i) => i.getAttribute('src'))
  if (!clearSrc.includes(encodeURIComponent(join(photos, CLEAR)))) fail(`the clear drawing's card shows ${clearSrc}`)
  await page.locator(clearCard).hover()
  await page.waitForFunction((n) => document.querySelector('[data-test="info-dock"] .info-name')?.textContent === n, CLEAR, SLOW)
  await page.waitForFunction(() => document.querySelector('[data-test="dock-image"] img')?.complete, null, SLOW)
  const dockBg = await page.$eval('[data-test="dock-image"] img', (i) => getComputedStyle(i).backgroundImage)
  if (!/conic-gradient/.test(dockBg)) fail(`the dock draws the clear drawing on ${dockBg}`)
  await shotsAtWidths(page, 'selection-clear-png-zh-CN')
  await page.mouse.move(5, 5)

  // The clear TIFF shows its thumbnail in its card and in the dock: the white drawing over the
  // dark checkerboard the thumbnail holds (squares of 16 px, dark behind light content), not a
  // white square.
  const tiffCard = `${CARDS}[title="${CLEAR_TIFF}"]`
  await page.waitForFunction((sel) => {
    const img = document.querySelector(`${sel} img.thumb`)
    return img?.complete && img.naturalWidth === 400 && !img.src.includes('clear_logo.tiff')
  }, tiffCard, SLOW)
  const corner = await page.$eval(`${tiffCard} img.thumb`, (img) => {
    const canvas = document.createElement('canvas')
    canvas.width = img.naturalWidth
    canvas.height = img.naturalHeight
    const g = canvas.getContext('2d')
    g.drawImage(img, 0, 0)
    return [[8, 8], [24, 8]].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)))
  })
  const near = (px, want) => px.every((v, k) => Math.abs(v - want[k]) <= 10)
  if (!near(corner[0], [58, 58, 66]) || !near(corner[1], [38, 38, 44])) fail(`the clear TIFF's thumbnail corner is ${JSON.stringify(corner)}, not the checkerboard`)
  await page.locator(tiffCard).hover()
  await page.waitForFunction((n) => document.querySelector('[data-test="info-dock"] .info-name')?.textContent === n, CLEAR_TIFF, SLOW)
  await page.waitForFunction(() => document.querySelector('[data-test="dock-image"] img')?.complete, null, SLOW)
  await shotsAtWidths(page, 'selection-clear-tiff-zh-CN')
  await page.mouse.move(5, 5)

  // Two photos deleted from the toolbar: confirmed, moved to the Trash, gone from the grid.
  await listed(COUNT)
  const doomed = names.slice(4, 6)
  await page.locator(`${CARDS}[title="${doomed[0]}"]`).click({ modifiers: ['Control'] })
  await page.locator(`${CARDS}[title="${doomed[1]}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]', SLOW)
  await cardCount(page, COUNT - 2)
  // The grid drops the cards before the back end has answered: the move to the Trash may still be under way.
  const trash = join(dataHome, 'Trash', 'files')
  const trashed = (n) => !existsSync(join(photos, n)) && existsSync(join(trash, n))
  await pollUntil(async () => doomed.every(trashed), { timeout: SLOW.timeout, every: 100 })
  for (const n of doomed) if (!trashed(n)) fail(`${n} did not go to the Trash`)
  await page.waitForSelector('[data-test="selection-bar"]', { state: 'detached', ...SLOW })
  await page.screenshot({ path: join(outDir, 'selection-2-deleted.png') })

  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
