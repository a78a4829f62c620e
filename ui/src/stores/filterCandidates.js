// The camera and place choices the sidebar's filters offer, one set for the window: the
// sidebar reads them, and what changes the library (a finished run, a scan, a backup import)
// reloads them.
import { defineStore } from 'pinia'
import { createFilterCandidates } from '../composables/filterCandidates.js'

export const useFilterCandidatesStore = defineStore('filterCandidates', () => createFilterCandidates())
