// The MCP Inspector CLI spawns the server, lists its tools and calls one tool
// of each family (search, table, storage) against the loopback gateway: the
// pinned 0.15.0, and the current release (installed as `inspector-current`),
// whose schema checks must report exactly the findings listed below.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startGateway } from './gateway.mjs';

const binary = process.env.TARNWICK_SERVER_BINARY;
const here = path.dirname(fileURLToPath(import.meta.url));
const inspector = path.join(here, 'node_modules', '.bin', 'mcp-inspector');
const currentDir = path.join(here, 'node_modules', 'inspector-current');
const nodeMajor = Number(process.versions.node.split('.')[0]);

// The current Inspector's launcher, run with this Node (its .bin name is the
// pinned one's too).
function currentInspector() {
  const manifest = JSON.parse(readFileSync(path.join(currentDir, 'package.json'), 'utf8'));
  return path.join(currentDir, manifest.bin['mcp-inspector']);
}

async function inspect(gateway, args, { current = false, exitCodes = [0] } = {}) {
  const cwd = mkdtempSync(path.join(tmpdir(), 'tarnwick-inspector-'));
  const env = [
    '-e', 'TARNWICK_API_KEY=inspector-key',
    '-e', `TARNWICK_TABLE_ENDPOINT=${gateway.url}`,
    '-e', `TARNWICK_STORAGE_ENDPOINT=${gateway.url}`,
    '-e', `TARNWICK_TEMP_DIR=${cwd}`,
    '-e', 'TARNWICK_MCP_LOG_LEVEL=warn',
  ];
  const command = current ? process.execPath : inspector;
  const prefix = current ? [currentInspector()] : [];
  // The current Inspector keeps a catalog of servers (in the home folder by
  // default): give it one in the temporary folder.
  const childEnv = { ...process.env, MCP_CATALOG_PATH: path.join(cwd, 'catalog.json') };
  let stdout;
  try {
    ({ stdout } = await promisify(execFile)(command, [...prefix, '--cli', ...env, binary, ...args], {
      cwd, timeout: 60000, env: childEnv, maxBuffer: 16 * 1024 * 1024,
    }));
  } catch (error) {
    if (!exitCodes.includes(error.code)) throw error;
    stdout = error.stdout;
  }
  return JSON.parse(stdout);
}

const kToolNames = [
  'delete_data', 'delete_object', 'delete_objects', 'download_object', 'get_adjacent_chunks',
  'get_indexed_count', 'get_object_info', 'get_schema', 'insert_data', 'list_objects',
  'scan_data', 'search', 'search_objects', 'update_data', 'upload_object',
];

// What the current Inspector's schema check reports, each accepted on purpose:
// the nullable parameters are typed ["string","null"] and the rows of
// insert_data are `items: true`, as the tools' published schemas fix them.
// Any other finding fails the test.
const kAcceptedSchemaFindings = [
  'delete_data inputSchema.properties.delete_condition: warning type-union',
  'download_object inputSchema.properties.filename: warning type-union',
  'insert_data inputSchema.properties.data.items: error boolean-schema',
  'scan_data inputSchema.properties.filter: warning type-union',
  'search inputSchema.properties.dense_column: warning type-union',
  'search inputSchema.properties.filter: warning type-union',
  'search inputSchema.properties.metadata_filter: warning type-union',
  'search inputSchema.properties.sparse_column: warning type-union',
  'update_data inputSchema.properties.update_condition: warning type-union',
  'upload_object inputSchema.properties.object_key: warning type-union',
];

// One call of each family, checked the same way for both Inspector versions.
async function callOnePerFamily(gateway, options) {
  const call = (name, ...toolArgs) => inspect(gateway, [
    '--method', 'tools/call', '--tool-name', name, ...toolArgs.flatMap((a) => ['--tool-arg', a]),
  ], options);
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
}

test('Inspector CLI lists the tools and calls one of each family', { skip: !binary && 'TARNWICK_SERVER_BINARY not set', timeout: 240000 }, async () => {
  const gateway = await startGateway();
  try {
    const listed = await inspect(gateway, ['--method', 'tools/list']);
    assert.deepEqual(listed.tools.map((t) => t.name).sort(), kToolNames);
    assert.ok(listed.tools.every((t) => t.inputSchema.type === 'object'));
    await callOnePerFamily(gateway);
  } finally {
    gateway.close();
  }
});

const currentSkip = (!binary && 'TARNWICK_SERVER_BINARY not set')
  || (nodeMajor < 20 && `the current Inspector needs Node 20 or later, this is ${process.version}`);

test('the current Inspector CLI lists the tools with only the accepted schema findings and calls one of each family', { skip: currentSkip, timeout: 240000 }, async () => {
  const gateway = await startGateway();
  try {
    // --strict adds the findings to the answer and exits with 6 because of
    // the accepted error.
    const listed = await inspect(gateway, ['--method', 'tools/list', '--format', 'json', '--strict'],
      { current: true, exitCodes: [0, 6] });
    assert.deepEqual(listed.result.tools.map((t) => t.name).sort(), kToolNames);
    assert.ok(listed.result.tools.every((t) => t.inputSchema.type === 'object'));
    const findings = (listed.schemaFindings ?? []).flatMap(({ toolName, findings: found }) =>
      found.map((f) => `${toolName} ${f.schema}.${f.path}: ${f.severity} ${f.rule}`));
    assert.deepEqual(findings.sort(), kAcceptedSchemaFindings);
    await callOnePerFamily(gateway, { current: true });
  } finally {
    gateway.close();
  }
});
