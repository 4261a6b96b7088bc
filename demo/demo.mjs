// A scripted agent session: starts the local gateway on a free loopback port
// with a fresh data directory and a generated key, starts the real server
// against it through the official MCP TypeScript SDK client, loads the sample
// corpus and calls the tools an agent would, printing what the agent sees.
// Everything it started is stopped again, on failure too.
//
//   node demo.mjs --server PATH --gateway PATH [--short] [--raw] [--keep]
//
// --short prints one line per step (the form the test command runs);
// --raw prints, after each step's summary, the text each tool returned exactly
// as the agent reads it;
// --keep leaves the temporary directory in place for a look afterwards.
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startGateway, stopProcess } from './processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kRecordSeparator = '\u001e';

function parseArgs(argv) {
  const options = { short: false, raw: false, keep: false };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--short') options.short = true;
    else if (arg === '--raw') options.raw = true;
    else if (arg === '--keep') options.keep = true;
    else if (arg === '--server' || arg === '--gateway') options[arg.slice(2)] = path.resolve(argv[++i] ?? '');
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (!options.server || !options.gateway) {
    throw new Error('usage: node demo.mjs --server PATH --gateway PATH [--short] [--raw] [--keep]');
  }
  return options;
}

// ---------------------------------------------------------------------------
// The corpus: one row per paragraph, identified by document id, U+001E and a
// zero-filled sequence, with the metadata the search tool's chunk records read.

export function loadCorpus(dir) {
  const documents = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.txt')).sort()) {
    const content = readFileSync(path.join(dir, file), 'utf8');
    const [head, ...rest] = content.split(/\n\s*\n/);
    const fields = Object.fromEntries(
      head.split('\n').map((line) => {
        const colon = line.indexOf(':');
        return [line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()];
      }),
    );
    const documentId = file.replace(/\.txt$/, '');
    const paragraphs = rest.map((p) => p.replace(/\s+/g, ' ').trim()).filter(Boolean);
    const rows = paragraphs.map((text, index) => ({
      id: documentId + kRecordSeparator + String(index).padStart(4, '0'),
      text,
      metadata: {
        doc_name: fields.title,
        object_key: `corpus/${file}`,
        author: fields.author,
        year: Number(fields.year),
        page: index + 1,
      },
    }));
    documents.push({ file, documentId, title: fields.title, rows, bytes: Buffer.from(content) });
  }
  return documents;
}

// ---------------------------------------------------------------------------
// Printing what the agent sees

function clip(text, width = 100) {
  const flat = String(text).replace(/\s+/g, ' ').trim();
  return flat.length <= width ? flat : `${flat.slice(0, width - 3)}...`;
}

// Long row lists are shown by their size; U+001E in identifiers as "/".
function showArgs(args) {
  const shown = JSON.stringify(args, (key, value) => {
    if (Array.isArray(value) && value.length > 3) return `[${value.length} rows]`;
    return typeof value === 'string' ? value.replaceAll(kRecordSeparator, '/') : value;
  });
  return clip(shown, 200);
}

function payloadOf(result) {
  if (result.structuredContent) return result.structuredContent;
  const text = result.content?.find((c) => c.type === 'text')?.text ?? '';
  try {
    return JSON.parse(text);
  } catch {
    return { text };
  }
}

// The text blocks of a tool result as the server wrote them, indented under
// the step; a block that is no text is shown as the JSON it arrived as.
function rawLines(result) {
  return (result.content ?? []).flatMap((block) => {
    const text = block.type === 'text' ? block.text : JSON.stringify(block);
    return text.split('\n').map((line) => `       | ${line}`);
  });
}

class Session {
  constructor(client, { short, raw }) {
    this.client = client;
    this.short = short;
    this.raw = raw;
    this.step = 0;
  }

  log(line = '') {
    if (!this.short) console.log(line);
  }

  // Calls a tool, prints the call and a summary, and fails the demo when the
  // tool reports an error or `check` rejects the payload.
  async call(name, args, summarize, check = () => true) {
    this.step += 1;
    const started = Date.now();
    const result = await this.client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
    const payload = payloadOf(result);
    const ms = Date.now() - started;
    if (result.isError) {
      throw new Error(`${name} failed: ${payload.error ?? JSON.stringify(payload)}`);
    }
    const lines = summarize(payload);
    if (this.short) {
      console.log(`ok ${this.step} ${name}: ${lines[0]}`);
    } else {
      console.log(`\n[${this.step}] ${name} ${showArgs(args)}`);
      console.log(`    -> ${lines[0]}  (${ms} ms)`);
      for (const line of lines.slice(1)) console.log(`       ${line}`);
      if (this.raw) for (const line of rawLines(result)) console.log(line);
    }
    const verdict = check(payload);
    if (verdict !== true) throw new Error(`${name}: ${verdict || 'unexpected result'}`);
    return payload;
  }
}

function chunkLine(record) {
  const score = typeof record.score === 'number' ? ` score ${record.score.toFixed(4)}` : '';
  return `${record.document_id}/${record.chunk_sequence}${score} (${record.doc_name}): "${clip(record.text, 70)}"`;
}

// ---------------------------------------------------------------------------
// The session

async function runSession(client, documents, agentDir, { short, raw }) {
  const s = new Session(client, { short, raw });

  s.step += 1;
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name).sort();
  if (short) console.log(`ok ${s.step} tools/list: ${names.length} tools`);
  else {
    console.log(`\n[${s.step}] tools/list`);
    console.log(`    -> ${names.length} tools: ${names.join(', ')}`);
  }
  if (names.length !== 15) throw new Error(`tools/list: expected 15 tools, got ${names.length}`);

  const rows = documents.flatMap((d) => d.rows);
  await s.call(
    'insert_data',
    {
      data: rows,
      embedding_source: 'text',
      embedding_config: [
        { embedding_type: 'dense', embedding_target: 'dense_vector' },
        { embedding_type: 'sparse', embedding_target: 'sparse_vector' },
      ],
    },
    (p) => [`inserted_count ${p.inserted_count} (${documents.length} documents: ${documents.map((d) => d.documentId).join(', ')})`],
    (p) => p.inserted_count === rows.length || `inserted_count ${p.inserted_count}, expected ${rows.length}`,
  );

  const query = 'a white rabbit with pink eyes and a watch';
  const search = await s.call(
    'search',
    { query, search_mode: 'hybrid', top_k: 3 },
    (p) => [`${p.total_count} hits for "${p.query}" (${p.search_mode})`, ...p.results.map(chunkLine)],
    (p) => p.results[0]?.document_id === 'alice-chapter-1' || 'the best hit is not from Alice',
  );

  const best = search.results[0];
  await s.call(
    'get_adjacent_chunks',
    { document_id: best.document_id, chunk_sequence: best.chunk_sequence },
    (p) => [
      `around ${p.current_chunk_id.replaceAll(kRecordSeparator, '/')}: ${p.previous_chunk ? 'previous' : 'no previous'}, ${p.next_chunk ? 'next' : 'no next'}`,
      ...(p.previous_chunk ? [`previous ${chunkLine(p.previous_chunk)}`] : []),
      ...(p.next_chunk ? [`next     ${chunkLine(p.next_chunk)}`] : []),
    ],
    (p) => Boolean(p.previous_chunk || p.next_chunk) || 'no neighbour found',
  );

  const fables = documents.find((d) => d.documentId === 'aesop-fables');
  await s.call(
    'scan_data',
    { projection: 'id, text', filter: "metadata LIKE '%Aesop%'", limit: 3 },
    (p) => [
      `${p.rows.length} rows, total_count ${p.total_count}`,
      ...p.rows.map((r) => `${String(r.id).replaceAll(kRecordSeparator, '/')}: "${clip(r.text, 70)}"`),
    ],
    (p) => (p.rows.length === 3 && p.rows.every((r) => r.id.startsWith(fables.documentId))) || 'the scan did not return three fables',
  );

  // The agent's files live in its temp directory; uploads read from there and
  // downloads are written there.
  const alice = documents.find((d) => d.documentId === 'alice-chapter-1');
  writeFileSync(path.join(agentDir, alice.file), alice.bytes);
  const objectKey = `corpus/${alice.file}`;
  await s.call(
    'upload_object',
    { filename: alice.file, object_key: objectKey },
    (p) => [`uploaded ${alice.bytes.length} bytes as ${p.object_key ?? objectKey}`],
  );
  const notes = 'reading-notes.md';
  writeFileSync(path.join(agentDir, notes), '# Notes\n\nThe rabbit-hole went straight on like a tunnel.\n');
  await s.call('upload_object', { filename: notes, object_key: `notes/${notes}` }, () => [`uploaded notes/${notes}`]);

  await s.call(
    'list_objects',
    {},
    (p) => [`${p.total_count} objects`, ...p.objects.map((o) => `${o.key} (${o.size} bytes)`)],
    (p) => p.objects.length === 2 || `expected 2 objects, got ${p.objects.length}`,
  );
  await s.call(
    'search_objects',
    { pattern: 'corpus/*.txt' },
    (p) => [`${p.total_count} match ${p.pattern}: ${p.matches.map((o) => o.key).join(', ')}`],
    (p) => (p.matches.length === 1 && p.matches[0].key === objectKey) || 'expected only the uploaded corpus file',
  );

  const copyName = 'alice-downloaded.txt';
  await s.call(
    'download_object',
    { object_key: objectKey, filename: copyName },
    (p) => {
      const same = Buffer.compare(readFileSync(path.join(agentDir, copyName)), alice.bytes) === 0;
      return [`saved as ${copyName}; ${same ? 'bytes identical to the upload' : 'BYTES DIFFER from the upload'}`];
    },
    () => Buffer.compare(readFileSync(path.join(agentDir, copyName)), alice.bytes) === 0 || 'downloaded bytes differ',
  );
  return s.step;
}

// ---------------------------------------------------------------------------

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const started = Date.now();
  const documents = loadCorpus(path.join(here, 'corpus'));
  const workDir = mkdtempSync(path.join(tmpdir(), 'tarnwick-demo-'));
  const dataDir = path.join(workDir, 'gateway-data');
  const agentDir = path.join(workDir, 'agent-files');
  mkdirSync(dataDir);
  mkdirSync(agentDir);
  const apiKey = randomBytes(24).toString('hex');

  let gateway;
  let client;
  let transport;
  const cleanUp = async () => {
    await client?.close().catch(() => {});
    await stopProcess(gateway?.child);
    if (!options.keep) rmSync(workDir, { recursive: true, force: true });
  };
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      cleanUp().finally(() => process.exit(130));
    });
  }

  try {
    gateway = startGateway(options.gateway, dataDir, apiKey);
    const url = await gateway.url;
    if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(url)) throw new Error(`unexpected gateway URL line: ${url}`);
    if (!options.short) {
      console.log(`Local gateway: ${url} (data in ${dataDir})`);
      console.log(`Sample corpus: ${documents.length} documents, ${documents.reduce((n, d) => n + d.rows.length, 0)} chunks`);
    }

    // Every setting is given here, so neither the caller's environment nor a
    // .env file anywhere can send the server to another gateway.
    transport = new StdioClientTransport({
      command: options.server,
      args: [],
      cwd: workDir,
      env: {
        TARNWICK_API_KEY: apiKey,
        TARNWICK_TABLE_ENDPOINT: url,
        TARNWICK_STORAGE_ENDPOINT: url,
        TARNWICK_TEMP_DIR: agentDir,
        TARNWICK_MCP_LOG_LEVEL: 'warn',
        TARNWICK_VERIFY_SSL: 'true',
        TARNWICK_READ_ONLY: 'false',
      },
      stderr: 'pipe',
    });
    let serverStderr = '';
    transport.stderr?.on('data', (chunk) => { serverStderr += chunk; });
    client = new Client({ name: 'tarnwick-demo', version: '0.1.0' });
    try {
      await client.connect(transport);
    } catch (error) {
      throw new Error(`server did not start: ${error.message}\n${serverStderr}`);
    }
    const info = client.getServerVersion();
    if (!options.short) console.log(`MCP server:    ${info.name} ${info.version}, protocol via the official SDK client`);

    const steps = await runSession(client, documents, agentDir, options);
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    console.log(options.short ? `demo ok: ${steps} steps in ${seconds} s` : `\nDone: ${steps} steps in ${seconds} s; stopping the server and the gateway.`);
    await cleanUp();
    return 0;
  } catch (error) {
    console.error(`demo failed: ${error.message}`);
    if (gateway) console.error(gateway.stderr());
    await cleanUp();
    return 1;
  }
}

process.exitCode = await main();
