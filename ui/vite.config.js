import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Several build folders may build the interface at once: each passes its own output and cache folder.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  cacheDir: process.env.MARLEVON_VITE_CACHE || 'node_modules/.vite',
  build: {
    outDir: process.env.MARLEVON_UI_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        // The fonts keep their family and subset in the name, without the package's axis suffix.
        assetFileNames: (asset) => {
          const name = (asset.names?.[0] ?? asset.name ?? 'asset').replace(/-wght-normal(?=\.woff2$)/, '')
          return `assets/${name.replace(/\.[^.]+$/, '')}-[hash][extname]`
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    cacheDir: process.env.MARLEVON_VITE_CACHE || 'node_modules/.vite',
  },
})
