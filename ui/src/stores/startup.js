// The window's start: which screen comes first (the first-run page or the main screen, by the
// model files and an installation the user skipped), the startup overlay's exit, the first
// default listing (and what waits for it), the change log after an update, and the one-time chores of a start (the
// version seen, the place names' migration, the known places for the query parser).
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { readText, writeText } from '../lib/storage.js'
import { useAppStore } from './app.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useBackendStore } from './backend.js'
import { useUpdateCheckStore } from './updateCheck.js'
import { useAutoBackupStore } from './autoBackup.js'
import { INSTALL_SKIPPED_KEY } from '../composables/modelInstall.js'
import { takeWhatsNew } from '../composables/settingsPanel.js'
import { setKnownPlaceProvider, ensureKnownPlaces, reloadKnownPlaces } from '../composables/queryParser.js'
import { keyedText } from '../lib/pageText.js'

/** Runs `fn` when the browser is idle (within 2 s), or after a short pause without that. */
export function whenIdle(fn) {
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(fn, { timeout: 2000 })
  else setTimeout(fn, 300)
}

function hideOverlay(fade) {
  const el = document.getElementById('startup-overlay')
  if (!el) return
  if (!fade) {
    el.remove()
    return
  }
  el.classList.add('fade-out')
  setTimeout(() => el.remove(), 300)
}

// The longest the start's heavier reads wait for the first listing (a listing that never comes).
export const FIRST_LISTING_WAIT_MS = 3000

// The first screen's listing goes before the start's heavier reads (the sidebar's lists, the
// place names, the smart albums' counts): the browser sends six requests at a time to one
// server, and a long one would hold a place in front of the listing.
function firstListingGate() {
  let release
  const firstListing = new Promise((done) => (release = done))
  const timer = setTimeout(() => release(), FIRST_LISTING_WAIT_MS)
  return {
    /** Runs `fn` once the first listing has answered (or the main screen is not the first). */
    afterFirstListing: (fn) => firstListing.then(fn),
    firstListingDone() {
      clearTimeout(timer)
      release()
    },
  }
}

// After an update, the first start shows the change log since the version seen last.
function whatsNew() {
  const whatsNewOpen = ref(false)
  const whatsNewSince = ref('')
  async function checkWhatsNew() {
    try {
      const since = takeWhatsNew(await commands.appVersion(), readText('onboarding_completed') === 'true')
      if (since) {
        whatsNewSince.value = since
        whatsNewOpen.value = true
      }
    } catch (e) {
      console.warn('whatsnew check failed:', e)
    }
  }
  return { whatsNewOpen, whatsNewSince, checkWhatsNew }
}

// The first screen: the first-run page or the main one, and the main screen's first listing.
// `counts` (when given) is the start's count read, which the first listing awaits instead of a
// read of its own: asked again behind the main screen's first render and the start's other
// reads, the counts held the listing back by about 120 ms at a million photos.
function firstScreen({ ui, library, search }, checkWhatsNew, firstListingDone) {
  const mainReady = ref(false)
  const firstRun = ref(false)
  let mainShownOnce = false

  function showMain(counts = null) {
    firstRun.value = false
    mainReady.value = true
    if (mainShownOnce) return
    mainShownOnce = true
    search.loading = true
    search.totalResults = 0
    ;(counts || library.refreshCounts())
      .then(search.loadDefaultPhotos)
      .finally(() => {
        // A search started meanwhile owns the loading flag.
        if (!search.hasSearched) search.loading = false
        firstListingDone()
      })
    if (readText('onboarding_completed') !== 'true') ui.onboardingOpen = true
    setTimeout(checkWhatsNew, 2500)
  }

  // The first photos of a new library appear as soon as the count rises from 0, unless the
  // user is already looking at something else.
  watch(
    () => library.listedCount,
    (n, before) => {
      if (mainShownOnce && before === 0 && n > 0 && search.idle() && !search.loading) search.loadDefaultPhotos()
    },
  )
  return { mainReady, firstRun, showMain }
}

// Which screen comes first, by the model files and an installation the user skipped;
// `startCounts()` answers the start's count read.
async function chooseFirstScreen({ app, backend }, { firstRun, showMain: show }, firstListingDone, startCounts) {
  const showMain = () => show(startCounts())
  try {
    const s = await commands.getModelState()
    if (s?.clip_ready) {
      app.aiReady = true
      hideOverlay(true)
      showMain()
      backend.runBackfillOnce()
    } else if (s?.exists) {
      app.aiReady = false
      hideOverlay(true)
      showMain()
      if (!s.loading) commands.loadModels().catch((e) => console.warn('[App] load_models failed:', e))
    } else if (readText(INSTALL_SKIPPED_KEY) === '1') {
      app.aiReady = false
      hideOverlay(true)
      showMain()
    } else {
      hideOverlay(false)
      firstRun.value = true
      firstListingDone()
    }
  } catch (e) {
    console.warn('[App] get_model_state failed:', e)
    hideOverlay(true)
    showMain()
  }
}

async function recordVersion() {
  try {
    const version = await commands.appVersion()
    if (typeof version === 'string' && version) writeText('app.last_version', version)
  } catch {
    /* no shell version in this build */
  }
}

async function knownPlaceNames() {
  try {
    const r = await commands.getCityFootprint()
    return Array.isArray(r) ? r.map((x) => x?.location).filter((x) => typeof x === 'string' && x) : []
  } catch {
    return []
  }
}

/** The chores of a start that come before the first screen is chosen; answers the start's count read. */
function beginChores({ ui, library }, afterFirstListing) {
  requestAnimationFrame(() => setTimeout(() => commands.notifyUiReady().catch(() => {}), 1000))
  setKnownPlaceProvider(knownPlaceNames)
  afterFirstListing(ensureKnownPlaces)
  afterFirstListing(() =>
    whenIdle(async () => {
      try {
        const changed = Number(await commands.migrateLocationsToDistrict()) || 0
        if (changed > 0) {
          reloadKnownPlaces()
          library.refreshCounts()
        }
      } catch (e) {
        console.warn('[App] 地名区县级迁移失败:', e)
      }
    }),
  )
  if (readText('analytics_notice_shown') === null) {
    writeText('analytics_notice_shown', '1')
    setTimeout(() => ui.showToast(keyedText('app.analyticsNotice'), 'info', { label: keyedText('app.analyticsNoticeOk'), onClick: () => {} }), 1500)
  }
  recordVersion()
  return library.refreshCounts()
}

// The background checks of an open window: the update check and the weekly automatic backup.
function backgroundChecks() {
  const updates = useUpdateCheckStore()
  const autoBackup = useAutoBackupStore()
  return {
    /** `openUpdates` leads to the update block, for a found version's toast. */
    startChecks(opts) {
      autoBackup.start()
      return updates.start(opts)
    },
    stopChecks() {
      updates.stop()
      autoBackup.stop()
    },
  }
}

export const useStartupStore = defineStore('startup', () => {
  const stores = { app: useAppStore(), ui: useUiStore(), library: useLibraryStore(), search: useSearchStore(), backend: useBackendStore() }
  const { whatsNewOpen, whatsNewSince, checkWhatsNew } = whatsNew()
  const { afterFirstListing, firstListingDone } = firstListingGate()
  const screen = firstScreen(stores, checkWhatsNew, firstListingDone)
  const { app, backend } = stores
  let startCounts = null

  // Without model files the badge leads back to the installation the user skipped.
  function onAiBadge() {
    if (!backend.aiLoading && !backend.modelState?.exists) screen.firstRun.value = true
  }
  function onModelsReady() {
    app.aiReady = !!backend.modelState?.clip_ready
    screen.showMain()
  }

  return {
    ...screen,
    whatsNewOpen,
    whatsNewSince,
    startupContract: () => chooseFirstScreen(stores, screen, firstListingDone, () => startCounts),
    beginChores: () => {
      startCounts = beginChores(stores, afterFirstListing)
    },
    afterFirstListing,
    onAiBadge,
    onModelsReady,
    ...backgroundChecks(),
  }
})
