// Every back-end and shell command the page calls, named once. The argument keys are the
// back end's own (camelCase, as the dispatcher reads them); callers never spell a command
// name. Flows that tests drive without a network take `createCommands(fakeInvoke)`.
import { invoke as ipcInvoke } from './ipc.js'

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
    getCityFootprint: () => invoke('get_city_footprint', {}),
    migrateLocationsToDistrict: () => invoke('migrate_locations_to_district', {}),

    // Source folders.
    suggestImageDirs: () => invoke('suggest_image_dirs', {}),
    prescanDir: (dir) => invoke('prescan_dir', { dir }),
    getDirStats: (dirs) => invoke('get_dir_stats', { dirs }),
    getSubdirs: (dir) => invoke('get_subdirs', { dir }),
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
    emitEvent: (event, payload = null) => invoke('plugin:event|emit', { event, payload }),
  }
}

export const commands = createCommands()
