// Every back-end and shell command the page calls, named once: a table of the page's name for
// each command, its wire name and how its parameters become the argument record. The argument
// keys are the back end's own (camelCase, as the dispatcher reads them); callers never spell a
// command name. Flows that tests drive without a network take `createCommands(fakeInvoke)`.
import { invoke as ipcInvoke, isNotFound } from './ipc.js'
import { createAwayPhotos } from '../lib/awayPhotos.js'

// Each builder makes `(invoke) => the command's function`.

// A parameter sent as `fallback()` when left out (a fresh value each call, as a default does).
const orElse = (key, fallback) => ({ key, fallback })
function keyed(keys, values) {
  return Object.fromEntries(keys.map((k, i) => (typeof k === 'string' ? [k, values[i]] : [k.key, values[i] === undefined ? k.fallback() : values[i]])))
}
// The parameters, in order, under these keys (none: an empty record).
const args = (command, ...keys) => (invoke) => (...values) => invoke(command, keyed(keys, values))
// One record parameter, of which these keys are sent in this order (left out: all unset).
const fields = (command, ...keys) => (invoke) => (values = {}) => invoke(command, Object.fromEntries(keys.map((k) => [k, values[k]])))
// One record parameter sent as it is.
const record = (command) => (invoke) => (values) => invoke(command, values)
// A shell command of no argument record.
const shell = (command) => (invoke) => () => invoke(command)
// A command whose failure carries the server's kind (see CommandError).
const withKinds = (make) => (invoke) => make((command, values) => invoke(command, values, { kinds: true }))
// A photo whose file is away has no preview and no file times: an answer of none, not a fault.
// The first such answer is remembered (`away`, keyed by the path, the first parameter), and the
// photo is not asked again while it holds.
function noneWhenAway(make) {
  return (invoke, away) => {
    const call = make(invoke)
    return (...values) => {
      if (away.has(values[0])) return Promise.resolve(null)
      return call(...values).catch((e) => {
        if (!isNotFound(e)) throw e
        away.mark(values[0])
        return null
      })
    }
  }
}

// A photo under a source folder that cannot be reached is not asked about at all: none at once.
function skippedWhenAway(make) {
  return (invoke, away) => {
    const call = make(invoke)
    return (...values) => (away.inAwayFolder(values[0]) ? Promise.resolve(null) : call(...values))
  }
}

// A batch of photos leaves out those under an away folder; with none left it is not sent and
// answers `none()`.
function awayLeftOut(make, none) {
  return (invoke, away) => {
    const call = make(invoke)
    return (paths, ...rest) => {
      if (!Array.isArray(paths) || paths.length === 0) return call(paths, ...rest)
      const kept = paths.filter((p) => !away.inAwayFolder(p))
      return kept.length ? call(kept, ...rest) : Promise.resolve(none())
    }
  }
}

const COMMANDS = {
  // Models.
  getModelState: args('get_model_state'),
  getMlConfig: args('get_ml_config'),
  loadModels: args('load_models'),
  downloadModel: args('download_model', 'onProgress', 'force'),
  cancelDownload: args('cancel_download'),
  backfillEmbeddings: args('backfill_embeddings'),

  // Library counts and settings.
  getDbCount: args('get_db_count'),
  getPhotoTotal: args('get_photo_total'),
  syncGetSettings: args('sync_get_settings'),
  syncSetSettings: args('sync_set_settings', 'data'),
  syncGetRotations: args('sync_get_rotations'),
  syncSetRotations: args('sync_set_rotations', 'data'),
  syncGetTags: args('sync_get_tags'),
  // `auto`: the pairs among them to store as automatic ({ tags: path -> names }), or null.
  syncSetTags: (invoke) => (data, auto = null) => invoke('sync_set_tags', auto ? { data, auto } : { data }),
  syncGetFavorites: args('sync_get_favorites'),
  syncSetFavorites: args('sync_set_favorites', 'data'),
  syncGetAlbums: args('sync_get_albums'),
  // The page's remembered storage keys ({ values }); a change sends key -> text, or null to forget.
  syncGetPageMemory: args('sync_get_page_memory'),
  syncSetPageMemory: args('sync_set_page_memory', 'data'),
  syncSetAlbums: args('sync_set_albums', 'data'),
  getCityFootprint: args('get_city_footprint'),
  migrateLocationsToDistrict: args('migrate_locations_to_district'),

  // Source folders.
  suggestImageDirs: args('suggest_image_dirs'),
  prescanDir: args('prescan_dir', 'dir'),
  getDirStats: args('get_dir_stats', 'dirs'),
  getSubdirs: withKinds(args('get_subdirs', 'dir')),
  // The starting places of the folder browser that stands in for the native dialog in a browser.
  getFolderRoots: args('get_folder_roots'),
  getDirExclusions: args('get_dir_exclusions', 'dir'),
  setDirExclusions: args('set_dir_exclusions', 'dir', 'excluded'),
  deleteDirIndex: args('delete_dir_index', 'dir'),
  syncGetSources: args('sync_get_sources'),
  updateSourceStatus: fields('update_source_status', 'dir', 'status', 'total', 'indexed', 'thumbnails', 'error', 'stoppedManually'),

  // Indexing runs.
  // Kinds: a start asked again after a lost answer is refused busy while the first one runs.
  embedImagesStream: withKinds(args('embed_images_stream', 'onProgress')),
  stopEmbed: args('stop_embed'),
  // The whole library's missing thumbnails in one run; answers [generated, failed] once it ends.
  startThumbnailGeneration: args('start_thumbnail_generation'),
  stopThumbnailGeneration: args('stop_thumbnail_generation'),
  clearAllIndex: args('clear_all_index'),

  // Thumbnails.
  thumbnailGenStatus: args('thumbnail_gen_status'),
  getImagesBatch: awayLeftOut(args('get_images_batch', 'paths', 'existingOnly'), () => ({})),
  ensureBlurhashes: awayLeftOut(args('ensure_blurhashes', 'paths'), () => ({})),
  prefetchThumbnails: awayLeftOut(args('prefetch_thumbnails', 'paths'), () => null),

  // Search and listing.
  search: fields('search', 'keyword', 'topK', 'offset', 'pageSize'),
  compositeSearch: fields('composite_search', 'query', 'topK', 'offset', 'pageSize'),
  searchByText: args('search_by_text', 'keyword'),
  searchNextPage: args('search_next_page', 'searchId', 'page'),
  searchSuggest: args('search_suggest', 'prefix', 'limit'),
  getRecentPhotos: fields('get_recent_photos', 'limit', 'offset', 'sort', 'dir', 'pageSize'),

  // Smart albums, album archives and backups.
  getSmartAlbums: args('get_smart_albums'),
  createSmartAlbum: fields('create_smart_album', 'name', 'ruleJson', 'icon'),
  deleteSmartAlbum: args('delete_smart_album', 'id'),
  getSmartAlbumPhotos: fields('get_smart_album_photos', 'id', 'offset', 'limit'),
  previewSmartAlbum: args('preview_smart_album', 'ruleJson'),
  exportAlbumZip: fields('export_album_zip', 'path', 'albumName', 'photoPaths', 'cover'),
  importAlbumZip: args('import_album_zip', 'path'),
  loadAlbumImport: args('load_album_import', 'path'),
  writeBackupToFile: args('write_backup_to_file', 'path', 'content'),
  writeBackupToDir: args('write_backup_to_dir', 'dir', 'content'),
  // Browsing by date, ratings, colours and search by a pasted image.
  searchByDate: fields('search_by_date', 'year', 'month', 'day', 'limit', 'offset', 'pageSize'),
  getTimeline: args('get_timeline'),
  getPhotoDates: args('get_photo_dates'),
  setPhotoRating: args('set_photo_rating', 'path', 'rating'),
  batchSetRating: args('batch_set_rating', 'paths', 'rating'),
  searchByColor: fields('search_by_color', 'r', 'g', 'b', 'limit'),
  backfillColors: args('backfill_colors', 'batchSize'),
  getFilterCandidates: args('get_filter_candidates'),
  getPhotosByTag: fields('get_photos_by_tag', 'tag', 'pageSize'),
  getPhotosByPaths: args('get_photos_by_paths', 'paths'),
  getOnThisDayPhotos: args('get_on_this_day_photos'),
  // Memories (this day and this week in earlier years), moments (stored until generated again)
  // and the library statistics.
  getMemories: args('get_memories'),
  getMoments: args('get_moments'),
  getPhotoStats: args('get_photo_stats'),
  // Every argument left out takes the back end's default.
  generateMoments: fields('generate_moments', 'timeGapSecs', 'vectorSimThreshold', 'minPhotos', 'maxPhotos'),
  getAllImagePaths: args('get_all_image_paths'),
  searchSimilarFromBase64: fields('search_similar_from_base64', 'data', 'topK', 'pageSize'),
  // Clean-up: duplicates, blurry photos, the best-photo pick.
  findDuplicatesAll: args('find_duplicates_all', 'threshold', 'scope', 'onProgress'),
  cancelDedupScan: args('cancel_dedup_scan'),
  verifyDedupDeletions: args('verify_dedup_deletions', 'intents'),
  getBlurScanStatus: args('get_blur_scan_status'),
  scanBlurScores: args('scan_blur_scores', 'onProgress'),
  getBlurryPhotos: args('get_blurry_photos', 'threshold', 'limit'),
  smartPick: args('smart_pick', 'paths'),
  deleteImages: args('delete_images', 'paths'),
  openRecycleBin: args('open_recycle_bin'),

  // Live states: the hydrate fetch of each watch channel.
  getIndexState: args('get_index_state'),
  getMemoryPressure: args('get_memory_pressure'),
  getPowerState: args('get_power_state'),
  getThumbnailGenState: args('get_thumbnail_gen_state'),
  getBackfillState: args('get_backfill_state'),
  getOcrBackfillState: args('get_ocr_backfill_state'),
  getSystemLoadState: args('get_system_load_state'),
  getAutoCategorizeState: args('get_auto_categorize_state'),

  // The page's life.
  notifyUiReady: args('notify_ui_ready'),
  reportUserActivity: args('report_user_activity'),
  resolveCloseBehavior: args('resolve_close_behavior', 'minimize', 'remember'),

  // Settings panel: close behaviour, caches, behaviour records, usage files, updates.
  syncGetBehavior: args('sync_get_behavior'),
  syncSetBehavior: args('sync_set_behavior', 'data'),
  getThumbnailCacheStats: args('get_thumbnail_cache_stats'),
  clearThumbnailCache: args('clear_thumbnail_cache'),
  recordBehaviorEvents: args('record_behavior_events', 'events'),
  clearBehaviorData: args('clear_behavior_data'),
  saveAnalyticsEvents: args('save_analytics_events', 'events'),
  listAnalyticsEvents: args('list_analytics_events', 'days'),
  clearAnalytics: args('clear_analytics'),
  submitFeedback: fields('submit_feedback', 'category', 'message', 'screenshot', 'appVersion'),
  listFeedback: args('list_feedback'),
  clearFeedback: args('clear_feedback'),
  getChangelog: args('get_changelog'),
  checkForUpdates: args('check_for_updates'),
  hasUpdateFeed: args('has_update_feed'),
  downloadAndInstallUpdate: args('download_and_install_update', 'onProgress'),

  // Shell commands ("plugin:<group>|<command>").
  appVersion: shell('plugin:app|version'),
  windowMinimize: shell('plugin:window|minimize'),
  windowToggleMaximize: shell('plugin:window|toggle_maximize'),
  windowClose: shell('plugin:window|close'),
  windowIsMaximized: shell('plugin:window|is_maximized'),
  windowStartDragging: shell('plugin:window|start_dragging'),
  windowInnerSize: shell('plugin:window|inner_size'),
  // The native folder or file picker (answers null when dismissed).
  openDialog: record('plugin:dialog|open'),
  saveDialog: record('plugin:dialog|save'),
  // The page's own open and save dialogs where no native one exists (a browser on --serve).
  browseDialogFolder: withKinds(args('plugin:dialog|browse', 'dir', orElse('extensions', () => []))),
  chooseDialogPath: args('plugin:dialog|choose', 'kind', 'path', orElse('extensions', () => [])),
  emitEvent: args('plugin:event|emit', 'event', orElse('payload', () => null)),
  // Start at login, links in the system browser, the application data folder.
  autostartIsEnabled: shell('plugin:autostart|is_enabled'),
  autostartEnable: shell('plugin:autostart|enable'),
  autostartDisable: shell('plugin:autostart|disable'),
  openUrl: args('plugin:opener|open_url', 'url'),
  appDataDir: shell('plugin:path|app_data_dir'),

  // The photo viewer, its inspector and the photo actions.
  getPreviewImage: noneWhenAway(withKinds(args('get_preview_image', 'path', 'background', 'targetPx'))),
  getOriginalImage: skippedWhenAway(args('get_original_image', 'path')),
  purgeMissingPhoto: skippedWhenAway(args('purge_missing_photo', 'path')),
  getPhotoFileSize: args('get_photo_file_size', 'path'),
  getPhotoFileTimes: noneWhenAway(withKinds(args('get_photo_file_times', 'path'))),
  getPhotoDisplaySize: skippedWhenAway(args('get_photo_display_size', 'path')),
  // Its failure carries the kind: not_ready means no file manager could be opened.
  openInExplorer: withKinds(args('open_in_explorer', 'path')),
  searchSimilarImages: args('search_similar_images', 'imagePath', 'topK', 'pageSize'),
  getPhotoTexts: args('get_photo_texts', 'path'),
  extractOcrOnDemand: args('extract_ocr_on_demand', 'path'),

  // Automatic tags, auto-categorising, text-recognition backfill and the AI-engine tab.
  autoTag: args('auto_tag', 'topK', 'threshold'),
  getAutoTags: args('get_auto_tags'),
  forgetAutoTag: args('forget_auto_tag', 'name', orElse('path', () => null)),
  syncGetClassificationTags: args('sync_get_classification_tags'),
  autoCategorizePreview: args('auto_categorize_preview', 'sampleLimit'),
  autoCategorizeApply: args('auto_categorize_apply', 'sampleLimit'),
  undoAutoCategorize: args('undo_auto_categorize'),
  startAutoCategorize: args('start_auto_categorize'),
  getOcrStatus: args('get_ocr_status'),
  startOcrBackfill: args('start_ocr_backfill'),
  cancelOcrBackfill: args('cancel_ocr_backfill'),
  getInferenceInfo: args('get_inference_info'),
  getEmbedBatch: args('get_embed_batch'),
  setEmbedBatch: args('set_embed_batch', 'value'),
}

export function createCommands(invoke = ipcInvoke, away = createAwayPhotos()) {
  return Object.fromEntries(Object.entries(COMMANDS).map(([name, make]) => [name, make(invoke, away)]))
}

/** What the page's commands know to be away; the library store tells it the away folders. */
export const awayPhotos = createAwayPhotos()
export const commands = createCommands(ipcInvoke, awayPhotos)
