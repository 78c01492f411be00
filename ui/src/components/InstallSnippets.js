// The embed code the installation page offers, one per kind of site.
import { scriptTag } from '../lib/format.js'

export const SITE_KINDS = [
  { id: 'html', label: 'HTML' },
  { id: 'vue', label: 'Vue / Nuxt' },
  { id: 'react', label: 'React / Next' },
  { id: 'wordpress', label: 'WordPress' },
]

export function snippet(kind, port, token) {
  port = port || 0
  token = token || ''
  const src = `http://localhost:${port}/widget.js`
  const tag = scriptTag(port, token)
  switch (kind) {
    case 'vue':
      return {
        file: 'nuxt.config.ts',
        code: [
          'app: {',
          '  head: {',
          '    script: [{',
          `      src: '${src}',`,
          `      'data-port': '${port}',`,
          `      'data-token': '${token}',`,
          '    }],',
          '  },',
          '},',
        ].join('\n'),
      }
    case 'react':
      return {
        file: 'app/layout.tsx',
        code: [
          "import Script from 'next/script';",
          '',
          "{process.env.NODE_ENV === 'development' && (",
          '  <Script',
          `    src="${src}"`,
          `    data-port="${port}"`,
          `    data-token="${token}"`,
          '  />',
          ')}',
        ].join('\n'),
      }
    case 'wordpress':
      return {
        file: 'functions.php',
        code: [
          "add_action('wp_footer', function () {",
          "  if (wp_get_environment_type() !== 'local') return;",
          `  echo '${tag}';`,
          '});',
        ].join('\n'),
      }
    default:
      return { file: 'index.html', code: tag }
  }
}

export function setupOutcome(answer) {
  const modified = answer?.modified ?? []
  const manual = answer?.manual ?? []
  const lines = [
    ...modified.map((file) => `Modified ${file} (backup: ${file}.marlevon.bak)`),
    ...manual,
  ]
  // The script tag carries the project token, whether setup wrote it into a page or left it to do.
  if (modified.some((file) => file.endsWith('.html')) || manual.some((step) => step.includes('data-token'))) {
    lines.push('The script tag contains your project token. Keep it out of version control.')
  }
  if (answer?.install) lines.push(`Install the plugin: ${answer.install}`)
  // A project whose kind was not detected has no name to show.
  const kind = answer.framework && answer.framework !== 'unknown' ? answer.framework : 'this project'
  const title = lines.length > 0 ? `Set up for ${kind}` : 'Marlevon is already set up in this project'
  return { ok: true, title, lines }
}

export function editorsOutcome(paths) {
  return {
    ok: true,
    title: 'Editors connected over MCP',
    lines: [
      ...(paths ?? []).map((path) => `Wrote ${path}`),
      'These files contain your project token. Keep them out of version control.',
    ],
  }
}
