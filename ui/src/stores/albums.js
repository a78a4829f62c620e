// The user's albums (sync_get_albums) and smart albums (get_smart_albums) as the sidebar and
// the album views show them. Loading replaces the lists; a failed load keeps the old ones and
// answers the error text, so a caller can toast it.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'

export const useAlbumsStore = defineStore('albums', () => {
  const albums = ref([]) // [{ id, name, cover?, photos: [path], createdAt }]
  const smartAlbums = ref([]) // [{ id, name, icon, ruleJson, ... }] as get_smart_albums answers

  async function loadAlbums() {
    try {
      const res = await commands.syncGetAlbums()
      albums.value = Array.isArray(res?.albums) ? res.albums : []
      return null
    } catch (e) {
      return errorText(e)
    }
  }

  async function loadSmartAlbums() {
    try {
      const res = await commands.getSmartAlbums()
      smartAlbums.value = Array.isArray(res) ? res : []
      return null
    } catch (e) {
      return errorText(e)
    }
  }

  return { albums, smartAlbums, loadAlbums, loadSmartAlbums }
})
