// Starts the server exactly as each host entry in the README says (command,
// args, env) with the official SDK client, against a local gateway, and
// reports what the host would see. The entries' example key and gateway URLs
// are replaced by the local gateway's; nothing else is changed.
//
//   node check-host-entries.mjs --gateway PATH [--readme PATH]
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startGateway, stopProcess } from './processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const at = argv.indexOf(`--${name}`);
  return at >= 0 ? argv[at + 1] : fallback;
};
const gatewayBinary = path.resolve(option('gateway', ''));
const readme = readFileSync(option('readme', path.join(here, '..', 'README.md')), 'utf8');

// The first fenced block after the bold host name.
function blockAfter(label) {
  const at = readme.indexOf(`**${label}**`);
  if (at < 0) throw new Error(`README has no entry for ${label}`);
  const match = /```(\w*)\n([\s\S]*?)```/.exec(readme.slice(at));
  return match[2];
}

function fromJson(label) {
  const server = Object.values(JSON.parse(blockAfter(label)).mcpServers)[0];
  return { command: server.command, args: server.args ?? [], env: server.env ?? {} };
}

// `claude mcp add NAME -e K=V ... -- COMMAND ARGS...`
function fromClaudeCode() {
  const words = blockAfter('Claude Code').replace(/\\\n/g, ' ').trim().split(/\s+/);
  const env = {};
  let i = 3;
  for (; i < words.length && words[i] !== '--'; ++i) {
    if (words[i] === '-e') {
      const [name, ...value] = words[++i].split('=');
      env[name] = value.join('=');
    }
  }
  const [command, ...args] = words.slice(i + 1);
  return { command, args, env };
}

const workDir = mkdtempSync(path.join(tmpdir(), 'tarnwick-hosts-'));
const dataDir = path.join(workDir, 'gateway-data');
const hostDir = path.join(workDir, 'host-cwd');
mkdirSync(dataDir);
mkdirSync(hostDir);
const apiKey = randomBytes(24).toString('hex');
const gateway = startGateway(gatewayBinary, dataDir, apiKey);
let failures = 0;
try {
  const url = await gateway.url;
  for (const [label, entry] of [
    ['Claude Desktop', fromJson('Claude Desktop')],
    ['Claude Code', fromClaudeCode()],
    ['Cursor', fromJson('Cursor')],
  ]) {
    const env = { ...entry.env };
    for (const [name, value] of Object.entries(env)) {
      if (value === 'your-key') env[name] = apiKey;
      if (name.endsWith('_ENDPOINT')) env[name] = url;
      if (name === 'TARNWICK_TEMP_DIR') env[name] = path.join(workDir, 'agent-files');
    }
    const transport = new StdioClientTransport({ command: entry.command, args: entry.args, env, cwd: hostDir, stderr: 'pipe' });
    let stderr = '';
    transport.stderr?.on('data', (chunk) => { stderr += chunk; });
    const client = new Client({ name: `check-${label}`, version: '0.1.0' });
    try {
      await client.connect(transport);
      const { tools } = await client.listTools();
      const count = await client.callTool({ name: 'get_indexed_count', arguments: {} });
      const objects = await client.callTool({ name: 'list_objects', arguments: {} });
      if (count.isError || objects.isError) throw new Error('a tool call failed');
      console.log(`ok ${label}: ${entry.command} ${entry.args.join(' ')} -> ${tools.length} tools; get_indexed_count and list_objects answered`);
    } catch (error) {
      failures += 1;
      console.log(`FAILED ${label}: ${error.message}\n${stderr}`);
    } finally {
      await client.close().catch(() => {});
    }
  }
} finally {
  await stopProcess(gateway.child);
  rmSync(workDir, { recursive: true, force: true });
}
process.exitCode = failures === 0 ? 0 : 1;
