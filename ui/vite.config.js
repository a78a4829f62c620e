import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served under a content security policy without inline scripts, so the build
// must emit external module scripts only (no module-preload polyfill, no inlined assets).
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1000,
  },
  test: {
    environment: 'jsdom',
    environmentOptions: { jsdom: { pretendToBeVisual: true } },
    include: ['tests/**/*.test.js'],
    // Mounting thousands of cards in jsdom is slow on a loaded two-core machine.
    testTimeout: 30000,
  },
})
