// Every back-end and shell command the page calls, named once. The argument keys are the
// back end's own (camelCase, as the dispatcher reads them); callers never spell a command
// name. Flows that tests drive without a network take `createCommands(fakeInvoke)`.
import { invoke as ipcInvoke, isNotFound } from './ipc.js'

// A photo whose file is away has no preview and no file times: an answer of none, not a fault.
const noneWhenAway = (e) => {
  if (isNotFound(e)) return null
  throw e
}

export function createCommands(invoke = ipcInvoke) {
  return {
    // Models.
    getModelState: () => invoke('get_model_state', {}),
    loadModels: () => invoke('load_models', {}),
    downloadModel: (onProgress, force) => invoke('download_model', { onProgress, force }),
    cancelDownload: () => invoke('cancel_download', {}),
    backfillEmbeddings: () => invoke('backfill_embeddings', {}),

    // Library counts and settings.
    getDbCount: () => invoke('get_db_count', {}),
    getPhotoTotal: () => invoke('get_photo_total', {}),
    syncGetSettings: () => invoke('sync_get_settings', {}),
    syncSetSettings: (data) => invoke('sync_set_settings', { data }),
    syncGetRotations: () => invoke('sync_get_rotations', {}),
    syncSetRotations: (data) => invoke('sync_set_rotations', { data }),
    syncGetTags: () => invoke('sync_get_tags', {}),
    // `auto`: the pairs among them to store as automatic ({ tags: path -> names }), or null.
    syncSetTags: (data, auto = null) => invoke('sync_set_tags', auto ? { data, auto } : { data }),
    syncGetFavorites: () => invoke('sync_get_favorites', {}),
    syncSetFavorites: (data) => invoke('sync_set_favorites', { data }),
    syncGetAlbums: () => invoke('sync_get_albums', {}),
    // The page's remembered storage keys ({ values }); a change sends key -> text, or null to forget.
    syncGetPageMemory: () => invoke('sync_get_page_memory', {}),
    syncSetPageMemory: (data) => invoke('sync_set_page_memory', { data }),
    syncSetAlbums: (data) => invoke('sync_set_albums', { data }),
    getCityFootprint: () => invoke('get_city_footprint', {}),
    migrateLocationsToDistrict: () => invoke('migrate_locations_to_district', {}),

    // Source folders.
    suggestImageDirs: () => invoke('suggest_image_dirs', {}),
    prescanDir: (dir) => invoke('prescan_dir', { dir }),
    getDirStats: (dirs) => invoke('get_dir_stats', { dirs }),
    getSubdirs: (dir) => invoke('get_subdirs', { dir }, { kinds: true }),
    // The starting places of the folder browser that stands in for the native dialog in a browser.
    getFolderRoots: () => invoke('get_folder_roots', {}),
    getDirExclusions: (dir) => invoke('get_dir_exclusions', { dir }),
    setDirExclusions: (dir, excluded) => invoke('set_dir_exclusions', { dir, excluded }),
    deleteDirIndex: (dir) => invoke('delete_dir_index', { dir }),
    syncGetSources: () => invoke('sync_get_sources', {}),
    updateSourceStatus: ({ dir, status, total, indexed, thumbnails, error, stoppedManually }) =>
      invoke('update_source_status', { dir, status, total, indexed, thumbnails, error, stoppedManually }),

    // Indexing runs.
    embedImagesStream: (onProgress) => invoke('embed_images_stream', { onProgress }),
    stopEmbed: () => invoke('stop_embed', {}),
    // The whole library's missing thumbnails in one run; answers [generated, failed] once it ends.
    startThumbnailGeneration: () => invoke('start_thumbnail_generation', {}),
    stopThumbnailGeneration: () => invoke('stop_thumbnail_generation', {}),
    clearAllIndex: () => invoke('clear_all_index', {}),

    // Thumbnails.
    thumbnailGenStatus: () => invoke('thumbnail_gen_status', {}),
    getImagesBatch: (paths, existingOnly) => invoke('get_images_batch', { paths, existingOnly }),
    ensureBlurhashes: (paths) => invoke('ensure_blurhashes', { paths }),
    prefetchThumbnails: (paths) => invoke('prefetch_thumbnails', { paths }),

    // Search and listing.
    search: ({ keyword, topK, offset, pageSize }) => invoke('search', { keyword, topK, offset, pageSize }),
    compositeSearch: ({ query, topK, offset, pageSize }) => invoke('composite_search', { query, topK, offset, pageSize }),
    searchByText: (keyword) => invoke('search_by_text', { keyword }),
    searchNextPage: (searchId, page) => invoke('search_next_page', { searchId, page }),
    searchSuggest: (prefix, limit) => invoke('search_suggest', { prefix, limit }),
    getRecentPhotos: ({ limit, offset, sort, dir, pageSize }) => invoke('get_recent_photos', { limit, offset, sort, dir, pageSize }),

    // Smart albums, album archives and backups.
    getSmartAlbums: () => invoke('get_smart_albums', {}),
    createSmartAlbum: ({ name, ruleJson, icon }) => invoke('create_smart_album', { name, ruleJson, icon }),
    deleteSmartAlbum: (id) => invoke('delete_smart_album', { id }),
    getSmartAlbumPhotos: ({ id, offset, limit }) => invoke('get_smart_album_photos', { id, offset, limit }),
    previewSmartAlbum: (ruleJson) => invoke('preview_smart_album', { ruleJson }),
    exportAlbumZip: ({ path, albumName, photoPaths, cover }) => invoke('export_album_zip', { path, albumName, photoPaths, cover }),
    importAlbumZip: (path) => invoke('import_album_zip', { path }),
    loadAlbumImport: (path) => invoke('load_album_import', { path }),
    writeBackupToFile: (path, content) => invoke('write_backup_to_file', { path, content }),
    writeBackupToDir: (dir, content) => invoke('write_backup_to_dir', { dir, content }),
    // Browsing by date, ratings, colours and search by a pasted image.
    searchByDate: ({ year, month, day, limit, offset, pageSize }) => invoke('search_by_date', { year, month, day, limit, offset, pageSize }),
    getTimeline: () => invoke('get_timeline', {}),
    getPhotoDates: () => invoke('get_photo_dates', {}),
    setPhotoRating: (path, rating) => invoke('set_photo_rating', { path, rating }),
    batchSetRating: (paths, rating) => invoke('batch_set_rating', { paths, rating }),
    searchByColor: ({ r, g, b, limit }) => invoke('search_by_color', { r, g, b, limit }),
    backfillColors: (batchSize) => invoke('backfill_colors', { batchSize }),
    getFilterCandidates: () => invoke('get_filter_candidates', {}),
    getPhotosByTag: ({ tag, pageSize }) => invoke('get_photos_by_tag', { tag, pageSize }),
    getPhotosByPaths: (paths) => invoke('get_photos_by_paths', { paths }),
    getOnThisDayPhotos: () => invoke('get_on_this_day_photos', {}),
    // Memories (this day and this week in earlier years), moments (stored until generated again)
    // and the library statistics.
    getMemories: () => invoke('get_memories', {}),
    getMoments: () => invoke('get_moments', {}),
    getPhotoStats: () => invoke('get_photo_stats', {}),
    // Every argument left out takes the back end's default.
    generateMoments: ({ timeGapSecs, vectorSimThreshold, minPhotos, maxPhotos } = {}) =>
      invoke('generate_moments', { timeGapSecs, vectorSimThreshold, minPhotos, maxPhotos }),
    getAllImagePaths: () => invoke('get_all_image_paths', {}),
    searchSimilarFromBase64: ({ data, topK, pageSize }) => invoke('search_similar_from_base64', { data, topK, pageSize }),
    // Clean-up: duplicates, blurry photos, the best-photo pick.
    findDuplicatesAll: (threshold, scope, onProgress) => invoke('find_duplicates_all', { threshold, scope, onProgress }),
    cancelDedupScan: () => invoke('cancel_dedup_scan', {}),
    verifyDedupDeletions: (intents) => invoke('verify_dedup_deletions', { intents }),
    getBlurScanStatus: () => invoke('get_blur_scan_status', {}),
    scanBlurScores: (onProgress) => invoke('scan_blur_scores', { onProgress }),
    getBlurryPhotos: (threshold, limit) => invoke('get_blurry_photos', { threshold, limit }),
    smartPick: (paths) => invoke('smart_pick', { paths }),
    deleteImages: (paths) => invoke('delete_images', { paths }),
    openRecycleBin: () => invoke('open_recycle_bin', {}),

    // Live states: the hydrate fetch of each watch channel.
    getIndexState: () => invoke('get_index_state', {}),
    getMemoryPressure: () => invoke('get_memory_pressure', {}),
    getPowerState: () => invoke('get_power_state', {}),
    getThumbnailGenState: () => invoke('get_thumbnail_gen_state', {}),
    getBackfillState: () => invoke('get_backfill_state', {}),
    getOcrBackfillState: () => invoke('get_ocr_backfill_state', {}),
    getSystemLoadState: () => invoke('get_system_load_state', {}),
    getAutoCategorizeState: () => invoke('get_auto_categorize_state', {}),

    // The page's life.
    notifyUiReady: () => invoke('notify_ui_ready', {}),
    reportUserActivity: () => invoke('report_user_activity', {}),
    resolveCloseBehavior: (minimize, remember) => invoke('resolve_close_behavior', { minimize, remember }),

    // Settings panel: close behaviour, caches, behaviour records, usage files, updates.
    syncGetBehavior: () => invoke('sync_get_behavior', {}),
    syncSetBehavior: (data) => invoke('sync_set_behavior', { data }),
    getThumbnailCacheStats: () => invoke('get_thumbnail_cache_stats', {}),
    clearThumbnailCache: () => invoke('clear_thumbnail_cache', {}),
    recordBehaviorEvents: (events) => invoke('record_behavior_events', { events }),
    clearBehaviorData: () => invoke('clear_behavior_data', {}),
    saveAnalyticsEvents: (events) => invoke('save_analytics_events', { events }),
    listAnalyticsEvents: (days) => invoke('list_analytics_events', { days }),
    clearAnalytics: () => invoke('clear_analytics', {}),
    submitFeedback: ({ category, message, screenshot, appVersion }) =>
      invoke('submit_feedback', { category, message, screenshot, appVersion }),
    listFeedback: () => invoke('list_feedback', {}),
    clearFeedback: () => invoke('clear_feedback', {}),
    getChangelog: () => invoke('get_changelog', {}),
    checkForUpdates: () => invoke('check_for_updates', {}),
    hasUpdateFeed: () => invoke('has_update_feed', {}),
    downloadAndInstallUpdate: (onProgress) => invoke('download_and_install_update', { onProgress }),

    // Shell commands ("plugin:<group>|<command>").
    appVersion: () => invoke('plugin:app|version'),
    windowMinimize: () => invoke('plugin:window|minimize'),
    windowToggleMaximize: () => invoke('plugin:window|toggle_maximize'),
    windowClose: () => invoke('plugin:window|close'),
    windowIsMaximized: () => invoke('plugin:window|is_maximized'),
    windowStartDragging: () => invoke('plugin:window|start_dragging'),
    windowInnerSize: () => invoke('plugin:window|inner_size'),
    // The native folder or file picker (answers null when dismissed).
    openDialog: (options) => invoke('plugin:dialog|open', options),
    saveDialog: (options) => invoke('plugin:dialog|save', options),
    // The page's own open and save dialogs where no native one exists (a browser on --serve).
    browseDialogFolder: (dir, extensions = []) => invoke('plugin:dialog|browse', { dir, extensions }, { kinds: true }),
    chooseDialogPath: (kind, path, extensions = []) => invoke('plugin:dialog|choose', { kind, path, extensions }),
    emitEvent: (event, payload = null) => invoke('plugin:event|emit', { event, payload }),
    // Start at login, links in the system browser, the application data folder.
    autostartIsEnabled: () => invoke('plugin:autostart|is_enabled'),
    autostartEnable: () => invoke('plugin:autostart|enable'),
    autostartDisable: () => invoke('plugin:autostart|disable'),
    openUrl: (url) => invoke('plugin:opener|open_url', { url }),
    appDataDir: () => invoke('plugin:path|app_data_dir'),

    // The photo viewer, its inspector and the photo actions.
    getPreviewImage: (path, background, targetPx) => invoke('get_preview_image', { path, background, targetPx }, { kinds: true }).catch(noneWhenAway),
    getOriginalImage: (path) => invoke('get_original_image', { path }),
    purgeMissingPhoto: (path) => invoke('purge_missing_photo', { path }),
    getPhotoFileSize: (path) => invoke('get_photo_file_size', { path }),
    getPhotoFileTimes: (path) => invoke('get_photo_file_times', { path }, { kinds: true }).catch(noneWhenAway),
    getPhotoDisplaySize: (path) => invoke('get_photo_display_size', { path }),
    // Its failure carries the kind: not_ready means no file manager could be opened.
    openInExplorer: (path) => invoke('open_in_explorer', { path }, { kinds: true }),
    searchSimilarImages: (imagePath, topK, pageSize) => invoke('search_similar_images', { imagePath, topK, pageSize }),
    getPhotoTexts: (path) => invoke('get_photo_texts', { path }),
    extractOcrOnDemand: (path) => invoke('extract_ocr_on_demand', { path }),

    // Automatic tags, auto-categorising, text-recognition backfill and the AI-engine tab.
    autoTag: (topK, threshold) => invoke('auto_tag', { topK, threshold }),
    getAutoTags: () => invoke('get_auto_tags', {}),
    forgetAutoTag: (name, path = null) => invoke('forget_auto_tag', { name, path }),
    syncGetClassificationTags: () => invoke('sync_get_classification_tags', {}),
    autoCategorizePreview: (sampleLimit) => invoke('auto_categorize_preview', { sampleLimit }),
    autoCategorizeApply: (sampleLimit) => invoke('auto_categorize_apply', { sampleLimit }),
    undoAutoCategorize: () => invoke('undo_auto_categorize', {}),
    startAutoCategorize: () => invoke('start_auto_categorize', {}),
    getOcrStatus: () => invoke('get_ocr_status', {}),
    startOcrBackfill: () => invoke('start_ocr_backfill', {}),
    cancelOcrBackfill: () => invoke('cancel_ocr_backfill', {}),
    getInferenceInfo: () => invoke('get_inference_info', {}),
    getEmbedBatch: () => invoke('get_embed_batch', {}),
    setEmbedBatch: (value) => invoke('set_embed_batch', { value }),
  }
}

export const commands = createCommands()
