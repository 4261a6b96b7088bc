// The official MCP TypeScript SDK client spawns the server, lists its tools
// and calls scan_data against a small loopback gateway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.TARNWICK_SERVER_BINARY;

function startGateway() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method === 'POST' && req.url.startsWith('/v2/data/scan')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ success: true, data: { data: [{ id: 'doc\u001e0001', text: '안녕' }], total_count: 1 } }));
      } else {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ detail: 'no route' }));
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

test('SDK client lists tools and calls scan_data', { skip: !binary && 'TARNWICK_SERVER_BINARY not set' }, async () => {
  const gateway = await startGateway();
  // The SDK passes only a few variables to the child, so ours go in `env`.
  const transport = new StdioClientTransport({
    command: binary,
    args: [],
    cwd: mkdtempSync(path.join(tmpdir(), 'tarnwick-sdk-')),
    env: {
      PATH: process.env.PATH ?? '',
      TARNWICK_API_KEY: 'sdk-key',
      TARNWICK_TABLE_ENDPOINT: gateway.url + '/',
      TARNWICK_MCP_LOG_LEVEL: 'warn',
    },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  try {
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, 'tarnwick-mcp-server');

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name).sort();
    assert.ok(names.includes('scan_data'));
    assert.ok(names.includes('get_schema'));
    assert.ok(!names.includes('list_objects'), 'storage tools need the STORAGE endpoint');

    const result = await client.callTool({ name: 'scan_data', arguments: { limit: 5, filter: "id = 'a'" } });
    assert.equal(result.isError, false);
    assert.equal(result.structuredContent.success, true);
    assert.equal(result.structuredContent.total_count, 1);
    assert.equal(result.structuredContent.rows[0].text, '안녕');
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);

    const scan = gateway.seen.find((r) => r.url.startsWith('/v2/data/scan'));
    assert.equal(scan.url, '/v2/data/scan?include_metrics=false');
    assert.equal(scan.headers['api-key'], 'sdk-key');
    assert.deepEqual(JSON.parse(scan.body), { filter: "id = 'a'", limit: 5, projection: 'id, text, metadata' });
  } finally {
    await client.close();
    gateway.server.close();
  }
});
