import './styles/global.css'
import './styles/onboarding.css'
import { createApp } from 'vue'
import App from './App.vue'
import { applyTheme, useTheme } from './stores/theme.js'

// The stored theme goes on before mounting, so the first frame already has its colours.
applyTheme(useTheme().theme.value)
createApp(App).mount('#app')
