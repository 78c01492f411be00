// The coding agents the interface knows, in the order the screens list and detect them.
export const agentCatalogue = [
  {
    id: 'claude',
    name: 'Claude Code',
    icon: 'asterisk',
    color: '#D97757',
    requirement: 'Needs a Claude Pro or Max plan, or an API key',
    methods: [
      { label: 'Installer', command: 'curl -fsSL https://claude.ai/install.sh | bash' },
      { label: 'npm', command: 'npm install -g @anthropic-ai/claude-code' },
    ],
    signIn: { bin: 'claude', text: 'once and sign in' },
    guideUrl: 'https://docs.anthropic.com/en/docs/claude-code/setup',
  },
  {
    id: 'codex',
    name: 'Codex',
    icon: 'hexagon',
    color: 'currentColor',
    requirement: null,
    methods: [
      { label: 'npm', command: 'npm install -g @openai/codex' },
      { label: 'Homebrew', command: 'brew install codex' },
    ],
    signIn: { bin: 'codex', text: 'once and sign in with your ChatGPT account' },
    guideUrl: 'https://github.com/openai/codex',
  },
  {
    id: 'gemini',
    name: 'Gemini CLI',
    icon: 'sparkle',
    color: '#4C8BF5',
    requirement: null,
    methods: [
      { label: 'npm', command: 'npm install -g @google/gemini-cli' },
      { label: 'Homebrew', command: 'brew install gemini-cli' },
    ],
    signIn: { bin: 'gemini', text: 'once and sign in with Google' },
    guideUrl: 'https://github.com/google-gemini/gemini-cli',
  },
]

export const agentIds = agentCatalogue.map((a) => a.id)

export function agentInfo(id) {
  return agentCatalogue.find((a) => a.id === id) ?? null
}
