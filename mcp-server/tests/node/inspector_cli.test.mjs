// The MCP Inspector CLI (pinned 0.15.0) spawns the server, lists its tools and
// calls one tool of each family (search, table, storage) against the loopback
// gateway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startGateway } from './gateway.mjs';

const binary = process.env.TARNWICK_SERVER_BINARY;
const here = path.dirname(fileURLToPath(import.meta.url));
const inspector = path.join(here, 'node_modules', '.bin', 'mcp-inspector');

async function inspect(gateway, args) {
  const cwd = mkdtempSync(path.join(tmpdir(), 'tarnwick-inspector-'));
  const env = [
    '-e', 'TARNWICK_API_KEY=inspector-key',
    '-e', `TARNWICK_TABLE_ENDPOINT=${gateway.url}`,
    '-e', `TARNWICK_STORAGE_ENDPOINT=${gateway.url}`,
    '-e', `TARNWICK_TEMP_DIR=${cwd}`,
    '-e', 'TARNWICK_MCP_LOG_LEVEL=warn',
  ];
  const { stdout } = await promisify(execFile)(inspector, ['--cli', ...env, binary, ...args], {
    cwd, timeout: 60000,
  });
  return JSON.parse(stdout);
}

test('Inspector CLI lists the tools and calls one of each family', { skip: !binary && 'TARNWICK_SERVER_BINARY not set', timeout: 240000 }, async () => {
  const gateway = await startGateway();
  try {
    const listed = await inspect(gateway, ['--method', 'tools/list']);
    assert.deepEqual(listed.tools.map((t) => t.name).sort(), [
      'delete_data', 'delete_object', 'delete_objects', 'download_object', 'get_adjacent_chunks',
      'get_indexed_count', 'get_object_info', 'get_schema', 'insert_data', 'list_objects',
      'scan_data', 'search', 'search_objects', 'update_data', 'upload_object',
    ]);
    assert.ok(listed.tools.every((t) => t.inputSchema.type === 'object'));

    const call = (name, ...toolArgs) => inspect(gateway, [
      '--method', 'tools/call', '--tool-name', name, ...toolArgs.flatMap((a) => ['--tool-arg', a]),
    ]);
    const searched = await call('search', 'query=hello', 'search_mode=sparse');
    assert.equal(searched.isError, false);
    assert.equal(searched.structuredContent.results[0].text, 'found');
    assert.equal(searched.structuredContent.search_mode, 'sparse');

    const scanned = await call('scan_data', 'limit=5');
    assert.equal(scanned.isError, false);
    assert.equal(scanned.structuredContent.rows[0].text, '안녕');
    assert.deepEqual(JSON.parse(scanned.content[0].text), scanned.structuredContent);

    gateway.objects.set('pdf/a.pdf', Buffer.from('abc'));
    const listedObjects = await call('list_objects');
    assert.equal(listedObjects.isError, false);
    assert.equal(listedObjects.structuredContent.objects[0].key, 'pdf/a.pdf');

    const keys = gateway.seen.map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(keys, ['POST /v2/data/search', 'POST /v2/data/scan', 'GET /v1/storage/objects']);
    assert.ok(gateway.seen.every((r) => r.headers['api-key'] === 'inspector-key'));
  } finally {
    gateway.close();
  }
});
