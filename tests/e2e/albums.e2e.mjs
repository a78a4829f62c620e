// Albums, smart albums and backups in the browser on one quillmere --serve with the tiny models
// and a generated folder: a smart album built in the editor from two conditions (the live count
// follows each, the album opens as the result list); an album made from the photo menu (holding
// the photo it was made for), viewed,
// exported to a ZIP at the scripted save-dialog answer and imported back as a new album; a backup
// exported from the privacy tab and restored by merge after an album was deleted; and the weekly
// automatic backup written at start into its folder; and an album made from the selection bar,
// holding the selected photos. Native dialogs answer from
// QUILLMERE_TEST_DIALOG, in order. Skips (exit 77) while a command it needs is not served.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, shotsAtWidths, switchLanguageLive } from './harness.mjs'

const NEEDED = ['get_smart_albums', 'preview_smart_album', 'create_smart_album', 'get_smart_album_photos', 'export_album_zip', 'import_album_zip', 'write_backup_to_file', 'write_backup_to_dir', 'sync_set_albums', 'set_photo_rating']
const ALPHA = 'QM Alpha'
const ALBUM = '海边 <b>旅行</b>'

// Eight photos, four from each of two cameras, all taken in 2024.
function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  const files = []
  for (let i = 0; i < 8; i++) {
    const file = join(dir, `p_${i}.jpg`)
    makeNoisyJpeg(file, { hue: Math.round((i * 360) / 8), noise: 0.3, quality: 90 })
    execFileSync('exiv2', [`-Mset Exif.Image.Model ${i % 2 ? 'QM Beta' : ALPHA}`, `-Mset Exif.Photo.DateTimeOriginal 2024:05:0${i + 1} 10:00:00`, file])
    mustBeCounted(file)
    files.push(file)
  }
  return files
}

await runFlow('albums', async ({ work, photos, start }) => {
  const files = makePhotos(photos)
  const out = join(work, 'out')
  const autoDir = join(work, 'auto')
  mkdirSync(out, { recursive: true })
  mkdirSync(autoDir, { recursive: true })
  const zip = join(out, 'album.zip')
  const backup = join(out, 'backup.json')
  const { page, faults: pageFaults } = await start({
    tinyModels: true, config: { image_dirs: [photos] }, viewport: { width: 1280, height: 860 },
    env: { HOME: work, QUILLMERE_TEST_DIALOG: JSON.stringify([zip, zip, backup]) },
    pastFirstStart: true, needed: NEEDED,
    beforeLoad: (p) =>
      p.addInitScript((dir) => {
        if (!localStorage.getItem('auto_backup_config')) localStorage.setItem('auto_backup_config', JSON.stringify({ enabled: true, dir, lastBackupAt: '' }))
      }, autoDir),
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })

  // The automatic backup ran once at start: a compact document in its folder, the time kept.
  const autoFile = await waitFor(() => readdirSync(autoDir).find((f) => /^quillmere-backup-\d{8}-\d{6}\.json$/.test(f)), 30000, 'no automatic backup in its folder')
  const autoText = readFileSync(join(autoDir, autoFile), 'utf8')
  if (/\n/.test(autoText) || JSON.parse(autoText).version !== 1) fail(`the automatic backup is not the compact document: ${autoText.slice(0, 80)}`)
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('auto_backup_config')).lastBackupAt !== '', null, { timeout: 10000 })

  // Index the folder the settings name; the grid follows the run.
  const indexed = await ipc('embed_images_stream', {})
  if (indexed.status !== 200) fail(`indexing failed: ${JSON.stringify(indexed)}`)
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 8, null, { timeout: 120000 })
  // Two of the Alpha photos get four stars.
  for (const f of [files[0], files[2]]) {
    const r = await ipc('set_photo_rating', { path: f, rating: 4 })
    if (r.status !== 200) fail(`rating ${f}: ${JSON.stringify(r)}`)
  }

  // Smart album: camera = QM Alpha (4 photos), then also at least four stars (2 photos).
  await page.click('[data-testid="sidebar-smart-create"]')
  await page.waitForSelector('[data-testid="smart-editor"]')
  const countIs = (n) => page.waitForFunction((want) => {
    const el = document.querySelector('[data-testid="smart-count"]')
    return el && el.dataset.state === 'ready' && el.dataset.count === String(want)
  }, n, { timeout: 20000 })
  await countIs(0) // the fresh row: the last 30 days
  await page.selectOption('[data-testid="smart-row-type"]', 'camera')
  await page.fill('[data-testid="smart-row-text"]', ALPHA)
  await countIs(4)
  await page.click('[data-testid="smart-add"]')
  await countIs(2)
  await page.fill('[data-testid="smart-name"]', 'Alpha 四星')
  await page.screenshot({ path: join(outDir, 'albums-1-smart-editor.png') })
  await page.click('[data-testid="smart-create"]')
  await page.waitForSelector('[data-testid="smart-editor"]', { state: 'detached' })
  const smartRow = page.locator('[data-testid="sidebar-smart-row"]', { hasText: 'Alpha 四星' })
  await smartRow.waitFor({ timeout: 10000 })
  await smartRow.click()
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 2, null, { timeout: 20000 })
  const shown = await page.$$eval('.result-card:not(.slot-empty)', (cs) => cs.map((c) => c.getAttribute('title')).sort())
  if (shown.join() !== 'p_0.jpg,p_2.jpg') fail(`the smart album shows ${shown.join(', ')}`)

  // Clearing the search box goes back to every photo.
  if ((await page.inputValue('[data-test="search-input"]')) !== 'Alpha 四星') fail('the search box does not name the smart album')
  await page.click('button[title="清除搜索"]')
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 8, null, { timeout: 20000 })

  // The camera filter saved as a smart album: the editor opens with it, named after it.
  await page.click('[data-testid="sidebar-dim-camera"]')
  await page.click(`[data-test="camera-option"]:has-text("${ALPHA}")`, { timeout: 30000 })
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 4, null, { timeout: 20000 })
  await page.click('[data-testid="sidebar-save-filters"]')
  await page.waitForSelector('[data-testid="smart-editor"]')
  if ((await page.inputValue('[data-testid="smart-name"]')) !== ALPHA) fail('the editor is not named after the camera filter')
  if ((await page.inputValue('[data-testid="smart-row-text"]')) !== ALPHA) fail('the editor has no camera row from the filter')
  await countIs(4)
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-testid="smart-editor"]', { state: 'detached' })
  await page.click('[data-testid="sidebar-reset-filters"]')
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 8, null, { timeout: 20000 })

  // An album made from the photo menu holds the photo it was made for; a second one is added.
  const cards = page.locator('.result-card:not(.slot-empty)')
  const firstPhoto = join(photos, await cards.nth(0).getAttribute('title'))
  await newAlbumFromTheMenu('zh-CN')
  await page.fill('[data-testid="album-create-name"]', ALBUM)
  await page.click('[data-testid="album-create-submit"]')
  const albumRow = page.locator('[data-testid="sidebar-album-row"]')
  await albumRow.first().waitFor({ timeout: 10000 })
  const first = await pollUntil(async () => (await ipc('sync_get_albums')).body?.albums?.[0], { timeout: 20000 })
  if (JSON.stringify(first?.photos) !== JSON.stringify([firstPhoto]) || first?.cover !== firstPhoto) fail(`the new album holds ${JSON.stringify(first)}, not the photo it was made for`)
  await cards.nth(1).click({ button: 'right' })
  await page.click('[data-testid="menu-add-to-album"]')
  await page.click('[data-testid="album-picker-row"]')
  // Each add is saved whole after the click: wait for the second save to land.
  const stored = await pollUntil(async () => {
    const a = await ipc('sync_get_albums')
    return a.body?.albums?.[0]?.photos?.length === 2 ? a : null
  }, { timeout: 20000 }) || (await ipc('sync_get_albums'))
  const made = stored.body.albums
  if (made.length !== 1 || made[0].name !== ALBUM || made[0].photos.length !== 2) fail(`the stored albums: ${JSON.stringify(stored.body)}`)
  // The name with markup shows as text.
  await albumRow.first().click()
  await page.waitForSelector('[data-testid="album-view"]')
  if ((await page.textContent('[data-testid="album-view-name"]')) !== ALBUM) fail('the album name is not shown as text')
  if ((await page.locator('[data-testid="album-view"] b').count()) !== 0) fail('markup in the album name made an element')
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="album-view-photo"] img').length === 2, null, { timeout: 20000 })
  await page.screenshot({ path: join(outDir, 'albums-2-album-view.png') })

  // Share: the ZIP goes to the first scripted dialog answer and opens in unzip.
  await page.click('[data-testid="album-view-share"]')
  await page.waitForSelector('[data-testid="album-share"]')
  await page.click('[data-testid="album-share-zip"]')
  await waitFor(() => existsSync(zip), 20000, 'the archive was not written')
  const listing = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n').sort()
  if (listing.length !== 3 || !listing.includes('manifest.json')) fail(`the archive holds ${listing.join(', ')}`)
  await page.click('[data-testid="album-share-close"]')

  // A photo of the album opens the album into the grid; back from the viewer its dock shows the
  // photo's date taken and camera, as for any listing, though the album lists bare paths.
  await page.locator('[data-testid="album-view-photo"]').nth(1).click()
  await page.waitForSelector('[data-test="image-viewer"]', { timeout: 20000 })
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', timeout: 10000 })
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 2, null, { timeout: 20000 })
  for (const path of made[0].photos) {
    const name = path.split('/').pop()
    const i = Number(name.match(/^p_(\d)\.jpg$/)[1])
    const want = { camera: i % 2 ? 'QM Beta' : ALPHA, date: `2024` }
    await page.locator(`.result-card[title="${name}"]`).hover()
    const seen = await pollUntil(async () => {
      const facts = await page.evaluate(() => {
        const dock = document.querySelector('[data-test="info-dock"]')
        const row = (k) => dock?.querySelector(`[data-row="${k}"]`)?.textContent.trim() || ''
        return { name: dock?.querySelector('.info-name')?.textContent, camera: row('app.infoCameraLabel'), date: row('app.infoDatetime') }
      })
      return facts.name === name && facts.camera === want.camera && facts.date.includes(want.date) ? facts : null
    }, { timeout: 10000 })
    if (!seen) fail(`the album's dock over ${name} shows ${await page.textContent('[data-test="info-dock"]').catch(() => '(no dock)')}`)
  }
  await page.screenshot({ path: join(outDir, 'albums-2-album-grid-dock.png') })
  await page.click('[data-testid="sidebar-all-photos"]')
  await page.waitForFunction(() => document.querySelectorAll('.result-card:not(.slot-empty)').length === 8, null, { timeout: 20000 })

  // Import it back: a second album whose photos were unpacked under imported_albums.
  await page.click('[data-testid="sidebar-album-import"]')
  await page.waitForSelector('[data-testid="album-import"]')
  await page.click('[data-testid="album-import-file"]')
  await page.waitForSelector('[data-testid="album-import"]', { state: 'detached', timeout: 20000 })
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="sidebar-album-row"]').length === 2, null, { timeout: 10000 })
  // The sidebar shows the album before its save lands: the stored list is asked until it has it.
  const storedAlbums = async (n) =>
    (await pollUntil(async () => {
      const a = (await ipc('sync_get_albums')).body?.albums
      return a?.length === n ? a : null
    }, { timeout: 20000 })) || (await ipc('sync_get_albums')).body?.albums || []
  const both = await storedAlbums(2)
  if (both.length !== 2) fail(`the stored albums after the import: ${JSON.stringify(both)}`)
  // The original album is still there: the import takes the next free name beside it.
  const imported = both[1]
  if (imported.name !== `${ALBUM} (2)` || imported.photos.length !== 2) fail(`the imported album: ${JSON.stringify(imported)}`)
  if (!imported.photos.every((p) => p.includes('/quillmere/imported_albums/') && existsSync(p))) fail(`imported photos are not under imported_albums: ${imported.photos.join(', ')}`)

  // Backup: exported from the privacy tab to the third dialog answer.
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-privacy"]')
  await page.click('[data-testid="backup-export"]')
  await waitFor(() => existsSync(backup), 20000, 'the backup file was not written')
  const doc = JSON.parse(readFileSync(backup, 'utf8'))
  if (doc.albums?.length !== 2 || Object.keys(doc)[0] !== 'version' || 'api_key' in (doc.settings || {})) fail(`the backup: ${readFileSync(backup, 'utf8').slice(0, 200)}`)
  await page.click('[data-test="settings-close"]')

  // Delete the imported album, then restore the backup by merge: both albums are back.
  await page.click(`[data-testid="sidebar-album-row"][data-id="${imported.id}"] [data-testid="sidebar-album-delete"]`)
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="sidebar-album-row"]').length === 1, null, { timeout: 10000 })
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-privacy"]')
  await page.setInputFiles('[data-testid="backup-file"]', backup)
  await page.waitForSelector('[data-testid="backup-preview"]')
  if ((await page.textContent('[data-testid="backup-preview-albums"]')).trim() !== '2') fail('the preview does not count two albums')
  await page.screenshot({ path: join(outDir, 'albums-3-backup-preview.png') })
  await page.click('[data-testid="backup-preview-confirm"]')
  await page.waitForSelector('[data-testid="backup-preview"]', { state: 'detached' })
  await page.click('[data-test="settings-close"]')
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="sidebar-album-row"]').length === 2, null, { timeout: 10000 })
  const restored = (await storedAlbums(2)).map((a) => a.id)
  if (restored.join() !== both.map((a) => a.id).join()) fail(`restored albums ${restored.join()} instead of ${both.map((a) => a.id).join()}`)
  await page.screenshot({ path: join(outDir, 'albums-4-restored.png') })

  // A new album from the selection bar holds the selected photos, and the selection ends.
  await cards.nth(2).click({ modifiers: ['Control'] })
  await cards.nth(3).click({ modifiers: ['Control'] })
  const selected = [await cards.nth(2).getAttribute('title'), await cards.nth(3).getAttribute('title')].map((n) => join(photos, n))
  await page.click('[data-test="sel-album"]')
  await page.waitForSelector('[data-test="sel-album-new"]')
  await shotsAtWidths(page, 'album-selection-menu-zh-CN')
  await page.click('[data-test="sel-album-new"]')
  await page.waitForSelector('[data-testid="album-create-for"]')
  await page.fill('[data-testid="album-create-name"]', '选中的')
  await page.click('[data-testid="album-create-submit"]')
  const three = await storedAlbums(3)
  if (JSON.stringify(three.at(-1)?.photos) !== JSON.stringify(selected)) fail(`the album made from the selection holds ${JSON.stringify(three.at(-1))}`)
  await page.waitForSelector('[data-test="selection-bar"]', { state: 'detached', timeout: 10000 })

  // The picker and the new album's dialog in English too, looked at when QM_SHOTS_DIR is set.
  if (process.env.QM_SHOTS_DIR) {
    await switchLanguageLive(page, 'en-US')
    await newAlbumFromTheMenu('en-US')
    await page.keyboard.press('Escape')
  }

  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)

  // The card menu's "Add to album…" and the picker's "New album…": the create dialog says it
  // will hold the photo.
  async function newAlbumFromTheMenu(locale) {
    await cards.nth(0).click({ button: 'right' })
    await page.click('[data-testid="menu-add-to-album"]')
    await page.waitForSelector('[data-testid="album-picker"]')
    await shotsAtWidths(page, `album-picker-${locale}`)
    await page.click('[data-testid="album-picker-create"]')
    await page.waitForSelector('[data-testid="album-create-for"]')
    await shotsAtWidths(page, `album-create-for-${locale}`)
  }
})

async function waitFor(probe, ms, message) {
  return (await pollUntil(probe, { timeout: ms })) || fail(message)
}
