// Talks to a live project server's /mcp endpoint the way an editor's agent does, with the
// official MCP client, and prints one JSON line with what it saw.
//   node check.mjs <endpoint url> <token> <annotation id that does not exist>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, missingId] = process.argv.slice(2);
if (!url || !token || !missingId) {
  console.error('usage: node check.mjs <url> <token> <missing annotation id>');
  process.exit(2);
}

const transportErrors = [];
const report = { transportErrors };

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'marlevon-check', version: '1.0.0' });
client.onerror = (e) => transportErrors.push(String(e?.message ?? e));

try {
  await client.connect(transport);
  report.protocolVersion = transport.protocolVersion ?? null;
  report.serverInfo = client.getServerVersion() ?? null;
  report.capabilities = client.getServerCapabilities() ?? null;

  const listed = await client.listTools();
  report.tools = listed.tools.map((t) => t.name);

  const unknown = await client.callTool({ name: 'get_annotation', arguments: { id: missingId } });
  report.unknown = { isError: unknown.isError === true, text: unknown.content?.[0]?.text ?? null };

  report.ping = await client.ping();
  await client.close();
  report.closed = true;
} catch (e) {
  report.failure = String(e?.stack ?? e);
}

// Errors raised on the transport after close (an aborted stream) would show up here too.
await new Promise((r) => setTimeout(r, 100));
console.log(JSON.stringify(report));
process.exit(report.failure ? 1 : 0);
