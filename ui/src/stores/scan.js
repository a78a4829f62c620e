// The one controller of full indexing runs: the scan phase derived from the folders' statuses,
// the embed run and thumbnail generation; start, stop, update and rebuild; speed and ETA; the
// whole library's thumbnail run asked for from the settings; and the run the activity centre shows. The folders and their statuses are the library store's,
// the thumbnails' progress the thumbnail store's; the run's progress events reach `handleProgress`
// through the backend store, which holds every back-end listener.
import { defineStore, storeToRefs } from 'pinia'
import { ref, computed, watch } from 'vue'
import { Channel, errorText } from '../ipc/ipc.js'
import { untilAnswered } from '../ipc/untilAnswered.js'
import { commands } from '../ipc/commands.js'
import { t } from '../i18n/index.js'
import { formatEta } from '../composables/format.js'
import { keyedText } from '../lib/pageText.js'
import { isScanningStatus, reconciledPhase, runHold, thumbStatusLine, scanStatusLine, scanStatusClass as statusClass } from '../lib/scanStatus.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useThumbnailStore } from './thumbnails.js'
import { useConfirmStore } from './confirm.js'
import { thumbnailRun } from './thumbnailRun.js'

const idleProgress = () => ({ current: 0, total: 0, status: '', phase: '' })

// The run's own state: its phase, its error, the page's embed call and its progress and speed.
function runState() {
  return {
    scanPhase: ref('idle'), // idle, thumb, embed, done, error
    scanError: ref(''),
    // This page has a running embed_images_stream call.
    isEmbedding: ref(false),
    embedProgress: ref(idleProgress()),
    embedSpeed: ref(0),
    embedEta: ref(''),
    thumbnailCount: ref(0),
    stoppedManually: ref(false),
    // The page's start got no answer and it is trying again to reach the back end.
    contactLost: ref(false),
  }
}

// What the pill, the settings and the activity centre read of the run.
function runGetters(state, { sourceStatuses, embedRunning }, { thumbProgress, thumbGenerating, thumbMessage, thumbReady }) {
  const { scanPhase, isEmbedding, embedProgress } = state
  const isScanning = computed(() => scanPhase.value === 'thumb' || scanPhase.value === 'embed')
  // A run the back end goes on with (the start-up resume, a run from before a reload, one waiting
  // for room on a full disk) is as active as the page's own: its events carry its status line.
  const isActivelyScanning = computed(() => thumbGenerating.value || isEmbedding.value || embedRunning.value)
  const isRecoveryState = computed(() => isScanning.value && !isActivelyScanning.value)
  const progressPercent = computed(() => {
    const p = embedProgress.value
    return p.total > 0 ? Math.round((p.current / p.total) * 100) : 0
  })
  const thumbPercent = computed(() => {
    const tp = thumbProgress.value || {}
    if (!tp.totalPhotos && !tp.total && !thumbGenerating.value) return 0
    return Math.min(100, Math.max(0, Math.round(tp.percent || 0)))
  })
  const overallPercent = computed(() => {
    if (scanPhase.value === 'thumb') return thumbPercent.value
    if (scanPhase.value === 'embed') return progressPercent.value
    return scanPhase.value === 'done' ? 100 : 0
  })
  const lastScanAt = computed(() => {
    let best = null
    for (const s of Object.values(sourceStatuses.value || {})) {
      if (s && typeof s.last_scan_at === 'number' && (best === null || s.last_scan_at > best)) best = s.last_scan_at
    }
    return best
  })
  const thumbStatusText = computed(() => thumbStatusLine({ generating: thumbGenerating.value, progress: thumbProgress.value || {}, message: thumbMessage.value }, t))
  const scanStatusText = computed(() =>
    scanStatusLine(
      {
        phase: scanPhase.value,
        recovery: isRecoveryState.value,
        stoppedManually: state.stoppedManually.value,
        thumbGenerating: thumbGenerating.value,
        thumbLine: thumbStatusText.value,
        thumbsReady: thumbReady.value || !!thumbProgress.value?.done,
        embedProgress: embedProgress.value,
        scanError: state.scanError.value,
        contactLost: state.contactLost.value,
      },
      t,
    ),
  )
  const scanStatusClass = computed(() => statusClass(scanPhase.value, isRecoveryState.value))
  // Why nothing moves: the disk is full, or the back end does not answer ('' when nothing holds it).
  const hold = computed(() => runHold({ activelyScanning: isActivelyScanning.value, contactLost: state.contactLost.value, progressError: embedProgress.value.error }))
  // The activity centre shows the full run while it has a total and is not finished, and a run
  // held with what holds it.
  const scanTask = computed(() => {
    const p = embedProgress.value
    if (!(p.total > 0 && p.current < p.total) && !hold.value) return null
    return { done: p.current, total: p.total, phase: p.phase, hold: hold.value }
  })
  return { isScanning, isActivelyScanning, isRecoveryState, progressPercent, thumbPercent, overallPercent, lastScanAt, thumbStatusText, scanStatusText, scanStatusClass, hold, scanTask }
}

// The folders' statuses as a run moves them, and the phase the back end's state gives.
function folderStatus({ folders, sourceStatuses, folderStatuses, embedRunning }, { thumbGenerating, thumbProgress }, { scanPhase, isEmbedding, stoppedManually }) {
  async function setSourceStatus(dir, status, error = null, stopped = undefined) {
    const cur = { ...((sourceStatuses.value || {})[dir] || { status: 'pending' }) }
    cur.status = status
    cur.error = error || null
    if (stopped !== undefined) cur.stopped_manually = stopped
    if (status === 'done') {
      cur.last_scan_at = Date.now()
      cur.stopped_manually = false
    }
    sourceStatuses.value = { ...(sourceStatuses.value || {}), [dir]: cur }
    try {
      await commands.updateSourceStatus({ dir, status, total: null, indexed: null, thumbnails: null, error: error || null, stoppedManually: stopped === undefined ? null : stopped })
    } catch (e) {
      console.warn('update_source_status failed:', e)
    }
  }

  function reconcileScanPhase() {
    const r = reconciledPhase(folders.value || [], folderStatuses.value, { thumbGenerating: thumbGenerating.value, embedding: isEmbedding.value || embedRunning.value, thumbsDone: !!thumbProgress.value?.done })
    if (r.stopped !== undefined) stoppedManually.value = r.stopped
    scanPhase.value = r.phase
  }
  return { setSourceStatus, reconcileScanPhase }
}

// The run's speed and time left, measured over its progress counts.
function speedMeter({ embedSpeed, embedEta }) {
  let samples = []
  function clearSpeed() {
    samples = []
    embedSpeed.value = 0
    embedEta.value = ''
  }
  // Speed over the last 20 s of samples, once they span 3 s; a count that drops by more than 50 is a new run.
  function sample(current, total) {
    const last = samples[samples.length - 1]
    if (last && last.current - current > 50) clearSpeed()
    const at = Date.now()
    samples.push({ at, current })
    while (samples.length > 2 && at - samples[0].at > 20000) samples.shift()
    const first = samples[0]
    if (at - first.at >= 3000 && current > first.current) {
      const rate = (current - first.current) / ((at - first.at) / 1000)
      embedSpeed.value = Math.round(rate * 10) / 10
      embedEta.value = formatEta((total - current) / rate)
    }
  }
  return { clearSpeed, sample }
}

// The page's embed call: its channel and its progress messages.
function embedCall(state) {
  const { scanError, isEmbedding, embedProgress, embedSpeed, embedEta, contactLost } = state
  const { clearSpeed, sample } = speedMeter(state)
  let channel = null
  // Called with the message that ends a run the page follows without its own call's answer.
  let runEnded = null
  function dropChannel() {
    if (channel) channel.close()
    channel = null
  }
  /** A message of the run's channel or an embed-progress event. */
  function handleProgress(msg) {
    if (!msg || typeof msg !== 'object') return
    // A run that goes on with an error (a full disk) shows it beside its progress.
    if (msg.error && msg.is_running !== true) {
      scanError.value = String(msg.error)
    } else {
      const current = Number(msg.current) || 0
      const total = Number(msg.total) || 0
      embedProgress.value = { current, total, status: msg.status || '', statusKey: 'scan.indexing', phase: msg.phase || '', error: msg.error ? String(msg.error) : '' }
      // While its writes fail (on a full disk it waits for room) the run writes nothing: a speed
      // or a time left would be the one from before, and the pause would lower the next one.
      if (msg.error) clearSpeed()
      else if (current > 0 && total > 0) sample(current, total)
    }
    // The channel stays open until the command answers: the run's closing message follows.
    if (msg.is_running === false) {
      isEmbedding.value = false
      embedSpeed.value = 0
      embedEta.value = ''
      if (runEnded) runEnded(msg)
    }
  }

  async function runEmbed() {
    isEmbedding.value = true
    scanError.value = ''
    embedProgress.value = { ...idleProgress(), statusKey: 'scan.startingIndex' }
    clearSpeed()
    dropChannel()
    // The command answers once its run ended, however it ended: the run's closing message (the
    // last that says it is not running) says whether it failed (photos it could not write, a
    // model that did not load).
    let endError = ''
    channel = new Channel((msg) => {
      if (msg && msg.is_running === false) endError = msg.error ? String(msg.error) : ''
      handleProgress(msg)
    })
    try {
      // A lost answer does not say whether the run began: asked again, a refusal as busy means
      // the first start runs, and its messages still reach the channel until its closing one.
      await untilAnswered(() => commands.embedImagesStream(channel), {
        reachable: () => commands.getDbCount(),
        going: () => isEmbedding.value,
        onContact: (lost) => (contactLost.value = lost),
        runEnd: () => new Promise((resolve) => (runEnded = resolve)),
      })
    } catch (e) {
      throw new Error(errorText(e) || t('scan.indexFailed'))
    } finally {
      isEmbedding.value = false
      contactLost.value = false
      runEnded = null
      dropChannel()
    }
    if (endError) throw new Error(endError)
  }
  return { clearSpeed, dropChannel, handleProgress, runEmbed }
}

// Starting a run over some folders (or all, with those left mid-run): `run.number` grows with
// every start or stop by the user, so a run that was superseded leaves the statuses alone.
function runStart({ folders, sourceStatuses }, state, run, { setSourceStatus }, { runEmbed }) {
  const { scanPhase, scanError, stoppedManually } = state
  // Runs with `run.starting` held by the caller; releases it once the run is asked for.
  async function launch(list) {
    let dirs
    let myRun
    let running
    try {
      const all = folders.value || []
      const base = list && list.length ? list : all
      const stuck = all.filter((d) => isScanningStatus((sourceStatuses.value || {})[d]?.status))
      dirs = [...new Set([...base, ...stuck])]
      if (dirs.length === 0) return
      scanError.value = ''
      stoppedManually.value = false
      await Promise.all(dirs.map((d) => setSourceStatus(d, 'scanning', null, false)))
      myRun = ++run.number
      scanPhase.value = 'embed'
      running = runEmbed()
    } finally {
      run.starting = false
    }
    try {
      await running
      if (myRun !== run.number) return
      scanPhase.value = 'done'
      await Promise.all(dirs.map((d) => setSourceStatus(d, 'done')))
    } catch (e) {
      if (myRun !== run.number) return
      const text = errorText(e) || t('scan.indexFailed')
      scanError.value = text
      scanPhase.value = 'error'
      await Promise.all(dirs.map((d) => setSourceStatus(d, 'error', text)))
    }
  }
  function startScan(list) {
    if (!run.mayStart()) return Promise.resolve()
    run.starting = true
    return launch(list)
  }
  return { launch, startScan, updateIndex: () => startScan(folders.value) }
}

// Stopping the run, and a rebuild: the index cleared, then a run over every folder.
function runStopAndRebuild({ folders, sourceStatuses }, state, run, ui, { setSourceStatus }, { clearSpeed, dropChannel }, { launch }) {
  const { scanPhase, scanError } = state
  async function stopScan() {
    const phase = scanPhase.value
    // The run is only shown stopped once the back end has stopped it: a refused stop leaves
    // it running, and saying "stopped" then would be untrue.
    try {
      if (phase === 'thumb') await commands.stopThumbnailGeneration()
      else if (phase === 'embed') await commands.stopEmbed()
    } catch (e) {
      console.warn(phase === 'thumb' ? 'Failed to stop thumbnail generation:' : 'Failed to stop embed:', e)
      ui.showToast(errorText(e) || keyedText('app.unknownError'), 'error')
      return
    }
    const myRun = ++run.number
    state.stoppedManually.value = true
    for (const d of folders.value || []) {
      const s = (sourceStatuses.value || {})[d]
      if (s && isScanningStatus(s.status)) setSourceStatus(d, s.status || 'scanning', s.error || null, true)
    }
    state.isEmbedding.value = false
    state.embedProgress.value = idleProgress()
    clearSpeed()
    dropChannel()
    if (myRun === run.number) scanPhase.value = 'idle'
  }

  async function rebuildIndex() {
    if (!run.mayStart()) return
    const ok = await useConfirmStore().confirm({
      title: t('scan.rebuildTitle'),
      desc: t('scan.rebuildDesc'),
      confirmText: t('scan.rebuildConfirm'),
      cancelText: t('common.cancel'),
      danger: true,
    })
    // A run may have begun while the question was open; clearing under it would be refused.
    if (!ok || !run.mayStart()) return
    run.starting = true
    try {
      await commands.clearAllIndex()
    } catch (e) {
      run.starting = false
      scanError.value = errorText(e) || t('scan.clearIndexFailed')
      scanPhase.value = 'error'
      return
    }
    await Promise.all((folders.value || []).map((d) => setSourceStatus(d, 'pending')))
    await launch(folders.value)
  }
  return { stopScan, rebuildIndex }
}

/** The window's start: a thumbnail run under way before it opened shows at once. */
async function resumeShown({ thumbGenerating, thumbProgress }, { scanPhase, thumbnailCount }, reconcileScanPhase) {
  try {
    const s = await commands.thumbnailGenStatus()
    if (s && typeof s.thumbnail_count === 'number') thumbnailCount.value = s.thumbnail_count
    if (s && s.running) {
      thumbGenerating.value = true
      scanPhase.value = 'thumb'
      const total = s.total || 0
      const generated = s.generated || 0
      thumbProgress.value = { ...thumbProgress.value, completed: generated, failed: 0, processing: s.processing || 0, percent: s.percent ?? (total > 0 ? Math.round((generated / total) * 100) : 0), speedPerSec: 0, totalPhotos: total, total }
    }
  } catch (e) {
    console.warn('Failed to check thumbnail gen status:', e)
  }
  reconcileScanPhase()
}

// Back-end driven phase changes, until the user starts or stops a run in this page.
function followBackend({ folders, folderStatuses, embedRunning }, { thumbGenerating, thumbProgress }, { scanPhase }, isScanning, run, reconcileScanPhase) {
  watch(thumbGenerating, (on) => {
    if (on && scanPhase.value === 'idle') scanPhase.value = 'thumb'
    if (!on && run.number === 0) reconcileScanPhase()
  })
  watch(folderStatuses, () => run.number === 0 && reconcileScanPhase(), { deep: true })
  watch(folders, () => run.number === 0 && reconcileScanPhase())
  watch(
    () => thumbProgress.value?.done,
    (d) => d && isScanning.value && run.number === 0 && reconcileScanPhase(),
  )
  watch(embedRunning, (on) => {
    if (run.number !== 0) return
    if (on) scanPhase.value = 'embed'
    else reconcileScanPhase()
  })
}

export const useScanStore = defineStore('scan', () => {
  const lib = storeToRefs(useLibraryStore())
  const thumbs = storeToRefs(useThumbnailStore())
  const ui = useUiStore()
  const state = runState()
  const getters = runGetters(state, lib, thumbs)
  // `number` grows with every start or stop by the user: the back end's state moves the phase
  // only before the first. A start holds `starting` from the click until the back end's run is
  // asked for: the folder statuses are written first, and a second start in that window (the
  // pill already offers "resume") would be refused as busy and mark the folders failed while
  // the first run goes on.
  const run = { number: 0, starting: false, mayStart: () => !run.starting && !getters.isActivelyScanning.value }
  const statuses = folderStatus(lib, thumbs, state)
  const embed = embedCall(state)
  const starts = runStart(lib, state, run, statuses, embed)
  const stops = runStopAndRebuild(lib, state, run, ui, statuses, embed, starts)
  followBackend(lib, thumbs, state, getters.isScanning, run, statuses.reconcileScanPhase)

  return {
    ...state,
    ...getters,
    ...statuses,
    handleProgress: embed.handleProgress,
    startScan: starts.startScan,
    updateIndex: starts.updateIndex,
    ...stops,
    ...thumbnailRun(thumbs, ui),
    start: () => resumeShown(thumbs, state, statuses.reconcileScanPhase),
    stop: embed.dropChannel,
    runNumber: () => run.number,
  }
})
