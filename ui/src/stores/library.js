// The library as the UI knows it: the source folders and their scan statuses (as the back end
// sends them after every change, whoever made it), the indexed and total photo counts, whether
// an embed run is adding photos, the automatic indexer's progress, and the folders that cannot be
// reached now (their records say so; the page asks nothing of their photos). A folder of the settings
// without a status record (a library made or restored by other means) counts as indexed when
// the library holds photos of it, and waits for its first run otherwise.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { commands, awayPhotos } from '../ipc/commands.js'
import { latestOnly } from '../lib/latestOnly.js'
import { awayFolders as awayOf, heldFolders, shownStatuses, sourceRecords, unrecordedFolders } from '../lib/folderRecords.js'

// The indexed and total photo counts, and what moves them.
function photoCounts() {
  const dbCount = ref(0)
  const photoTotal = ref(0)
  // Photos the library can list, sort, filter and show: every row, with a search vector or
  // not. Without a CLIP model no photo gets a vector (dbCount stays 0), yet every indexed
  // photo is there to browse.
  const listedCount = computed(() => Math.max(dbCount.value, photoTotal.value))

  async function readCounts() {
    // Both counts are asked at once and awaited: what follows a refresh (the default listing)
    // decides by the total, which is all there is without a model.
    const total = commands.getPhotoTotal().then(
      (n) => Number(n) || 0,
      () => null,
    )
    try {
      dbCount.value = Number(await commands.getDbCount()) || 0
    } catch (e) {
      console.warn('[App] get_db_count failed:', e)
    }
    // The total counts photos not yet indexed too, so it is never below the indexed count.
    const n = await total
    if (n !== null) photoTotal.value = Math.max(n, dbCount.value)
  }
  // One read at a time: the events of a run come faster than the answers, and an older
  // answer landing last would put an older count back. Requests made meanwhile share one more.
  const refreshCounts = latestOnly(readCounts)
  function indexCleared() {
    dbCount.value = 0
    photoTotal.value = 0
  }
  // Photos left the library (the photos-removed event, with the count left): the count shows
  // at once, and the refresh that follows brings the indexed count along.
  function photosLeft(total) {
    const n = Number(total)
    if (Number.isFinite(n) && n >= 0) {
      photoTotal.value = n
      dbCount.value = Math.min(dbCount.value, n)
    }
    return refreshCounts()
  }
  // Photos this window deleted: the counts drop at once, then the back end's counts are read.
  // The photos-removed event of the same delete may have come first and set them already; the
  // read, asked after the delete was answered, is the one that stays.
  function photosDeleted(n) {
    dbCount.value = Math.max(0, dbCount.value - n)
    photoTotal.value = Math.max(0, photoTotal.value - n)
    return refreshCounts()
  }
  // A run's events (embed-progress, the IndexState watch) count the rows written, with a
  // search vector or not: without a model that is every photo and no vector. They only say
  // that the counts moved; the two commands say by how much, so a reload shows the same.
  function indexGrew() {
    return refreshCounts()
  }
  return { dbCount, photoTotal, listedCount, refreshCounts, indexCleared, photosLeft, photosDeleted, indexGrew }
}

// The folders of the settings.
function sourceFolders() {
  const folders = ref([])
  async function loadFolders() {
    try {
      const s = await commands.syncGetSettings()
      folders.value = Array.isArray(s?.image_dirs) ? s.image_dirs : []
    } catch (e) {
      console.warn('Failed to load config:', e)
    }
  }
  return { folders, loadFolders }
}

// The back end's records after a change (the sources' change event, the same form as
// sync_get_sources): a run the window did not start shows its outcome too.
// The read and the events reach the window by two roads: an event that lands while a read is
// out is newer than the read's answer, which then is dropped. The listener is bound before
// the read is asked (see the backend store), so no change falls between the two.
function sourceStatusRecords() {
  const sourceStatuses = ref({})
  let sourcesSeen = 0
  // Whether the records were read or sent once: before that every folder would read as unrecorded.
  const sourcesRead = ref(false)
  const takeSources = (payload) => {
    const sources = sourceRecords(payload)
    if (!sources) return false
    sourceStatuses.value = sources
    sourcesRead.value = true
    return true
  }
  function sourcesChanged(payload) {
    if (takeSources(payload)) sourcesSeen++
  }
  async function readSources() {
    const seen = sourcesSeen
    try {
      const answer = await commands.syncGetSources()
      if (seen === sourcesSeen) takeSources(answer)
    } catch (e) {
      console.warn('sync_get_sources failed:', e)
    }
  }
  // The folders that cannot be reached now: the page's commands ask nothing of their photos.
  const awayFolders = computed(() => awayOf(sourceStatuses.value))
  watch(awayFolders, (dirs) => awayPhotos.setFolders(dirs), { immediate: true })
  return { sourceStatuses, sourcesRead, sourcesChanged, readSources, awayFolders }
}

// The folders without a record that the library holds photos of, as get_dir_stats counts
// them; asked again whenever the folders without a record change. Only the newest answer lands.
function unrecordedHeld({ folders }, { sourceStatuses, sourcesRead }) {
  const heldUnrecorded = ref(new Set())
  // The folders without a record of the newest answer (a failed read counts as answered: they wait).
  const unrecordedAnswered = ref('')
  let unrecordedAsks = 0
  const unrecorded = () => unrecordedFolders(folders.value, sourceStatuses.value)
  async function readUnrecorded() {
    const dirs = unrecorded()
    const mine = ++unrecordedAsks
    if (!dirs.length) {
      heldUnrecorded.value = new Set()
      unrecordedAnswered.value = ''
      return
    }
    try {
      const stats = await commands.getDirStats(dirs)
      if (mine !== unrecordedAsks) return
      heldUnrecorded.value = heldFolders(stats)
    } catch (e) {
      console.warn('get_dir_stats failed:', e)
    }
    if (mine === unrecordedAsks) unrecordedAnswered.value = dirs.join('\n')
  }
  watch(() => unrecorded().join('\n'), readUnrecorded, { immediate: true })
  /** Whether folderStatuses says what is stored: the records read, and the unrecorded folders' photos counted. */
  const statusesKnown = computed(() => sourcesRead.value && unrecordedAnswered.value === unrecorded().join('\n'))
  /** The statuses as the views show them: the records, and "done" for an unrecorded folder the library holds. */
  const folderStatuses = computed(() => shownStatuses(sourceStatuses.value, heldUnrecorded.value))
  return { statusesKnown, folderStatuses }
}

export const useLibraryStore = defineStore('library', () => {
  const counts = photoCounts()
  const sources = sourceFolders()
  const { sourcesRead, ...records } = sourceStatusRecords()
  const { statusesKnown, folderStatuses } = unrecordedHeld(sources, { sourceStatuses: records.sourceStatuses, sourcesRead })
  const embedRunning = ref(false)
  // The automatic indexer while it works: {status, current, total}.
  const autoIndex = ref(null)
  return { ...sources, ...records, folderStatuses, statusesKnown, ...counts, embedRunning, autoIndex }
})
