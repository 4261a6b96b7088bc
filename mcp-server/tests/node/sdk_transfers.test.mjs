// The official SDK client against the storage tools: a cancelled download
// (AbortSignal) closes its gateway connection and leaves no file behind, and
// bytes uploaded through the server come back unchanged from a download.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startGateway, until } from './gateway.mjs';

const binary = process.env.TARNWICK_SERVER_BINARY;
const skip = !binary && 'TARNWICK_SERVER_BINARY not set';

async function connect(gateway) {
  const temp = mkdtempSync(path.join(tmpdir(), 'tarnwick-sdk-temp-'));
  const transport = new StdioClientTransport({
    command: binary,
    args: [],
    cwd: temp,
    env: {
      PATH: process.env.PATH ?? '',
      TARNWICK_API_KEY: 'sdk-key',
      TARNWICK_STORAGE_ENDPOINT: gateway.url,
      TARNWICK_TEMP_DIR: temp,
      TARNWICK_MCP_LOG_LEVEL: 'warn',
    },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'sdk-transfers', version: '1.0.0' });
  await client.connect(transport);
  return { client, temp };
}

test('an aborted download closes the gateway connection and leaves no file', { skip, timeout: 60000 }, async () => {
  const gateway = await startGateway();
  const { client, temp } = await connect(gateway);
  try {
    const controller = new AbortController();
    const call = client.callTool(
      { name: 'download_object', arguments: { object_key: 'hold/big.bin' } },
      undefined,
      { signal: controller.signal },
    );
    await until(() => gateway.held.length === 1);
    controller.abort(new Error('user gave up'));
    await assert.rejects(call, /user gave up/);
    await gateway.held[0].closed;

    // The server serves on, and the temp directory holds nothing of the download.
    const listed = await client.callTool({ name: 'list_objects', arguments: {} });
    assert.equal(listed.isError, false);
    await until(() => readdirSync(temp).length === 0);
  } finally {
    await client.close();
    gateway.close();
  }
});

test('uploaded bytes come back unchanged from a download', { skip, timeout: 60000 }, async () => {
  const gateway = await startGateway();
  const { client, temp } = await connect(gateway);
  try {
    // Every byte value, then random bytes, with no line structure to rely on.
    const bytes = Buffer.concat([Buffer.from([...Array(256).keys()]), randomBytes(3 << 20)]);
    writeFileSync(path.join(temp, 'in.bin'), bytes);

    const uploaded = await client.callTool({
      name: 'upload_object', arguments: { filename: 'in.bin', object_key: 'rt/in.bin' },
    });
    assert.equal(uploaded.isError, false, uploaded.content[0].text);
    assert.equal(uploaded.structuredContent.file_size, bytes.length);
    assert.ok(gateway.objects.get('rt/in.bin').equals(bytes));

    const downloaded = await client.callTool({
      name: 'download_object', arguments: { object_key: 'rt/in.bin', filename: 'out/copy.bin' },
    });
    assert.equal(downloaded.isError, false, downloaded.content[0].text);
    assert.equal(downloaded.structuredContent.file_size, bytes.length);
    assert.ok(readFileSync(path.join(temp, 'out', 'copy.bin')).equals(bytes));
  } finally {
    await client.close();
    gateway.close();
  }
});
