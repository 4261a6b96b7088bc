// Runs the local gateway in the foreground with a persistent data directory and
// prints the mcpServers entry a host needs to start the server against it.
// Ctrl-C (or SIGTERM) stops the gateway; this script exits with its status.
//
//   node local-gateway.mjs --server PATH --gateway PATH [--listen HOST:PORT] [--data-dir DIR]
//
// The key is TARNWICK_API_KEY when that is set (so the printed entry stays
// valid across restarts); otherwise a fresh one is generated for this run and
// shown only in the entry, never written to disk.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

const options = { listen: '127.0.0.1:8787', 'data-dir': 'tarnwick-local-data' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const name = argv[i].replace(/^--/, '');
  if (!['server', 'gateway', 'listen', 'data-dir'].includes(name) || argv[i + 1] === undefined) {
    console.error('usage: node local-gateway.mjs --server PATH --gateway PATH [--listen HOST:PORT] [--data-dir DIR]');
    process.exit(2);
  }
  options[name] = argv[i + 1];
}

const dataDir = path.resolve(options['data-dir']);
mkdirSync(dataDir, { recursive: true });
const fromEnvironment = Boolean(process.env.TARNWICK_API_KEY);
const apiKey = process.env.TARNWICK_API_KEY || randomBytes(24).toString('hex');

// The key goes through the environment, not the command line, so that other
// users of this machine cannot read it from the process list.
const gateway = spawn(path.resolve(options.gateway), ['--listen', options.listen, '--data-dir', dataDir], {
  env: { PATH: process.env.PATH ?? '/usr/bin:/bin', TARNWICK_API_KEY: apiKey },
  stdio: ['ignore', 'pipe', 'inherit'],
});

let out = '';
gateway.stdout.on('data', (chunk) => {
  if (out === null) return;
  out += chunk;
  const newline = out.indexOf('\n');
  if (newline < 0) return;
  const url = out.slice(0, newline).trim();
  out = null;
  const entry = {
    mcpServers: {
      tarnwick: {
        command: path.resolve(options.server),
        args: [],
        env: {
          TARNWICK_API_KEY: apiKey,
          TARNWICK_TABLE_ENDPOINT: url,
          TARNWICK_STORAGE_ENDPOINT: url,
        },
      },
    },
  };
  console.log(`Local gateway listening on ${url}, data in ${dataDir}`);
  console.log('Paste this entry into your MCP host (see the README for where each host keeps it):\n');
  console.log(JSON.stringify(entry, null, 2));
  console.log(
    fromEnvironment
      ? '\nThe key comes from TARNWICK_API_KEY, so this entry stays valid after a restart.'
      : '\nThe key was generated for this run; set TARNWICK_API_KEY to keep the same entry across restarts.',
  );
  console.log('Press Ctrl-C to stop the gateway.');
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => gateway.kill('SIGTERM'));
}
gateway.on('exit', (code, signal) => {
  // Before its URL line the gateway has only failed to start; its reason is
  // on stderr above. A taken address is the usual one under make.
  if (out !== null && code === 1) {
    console.error(
      `the gateway did not start on ${options.listen}; if the address is in use, choose another: ` +
        'make local-gateway LOCAL_GATEWAY_LISTEN=127.0.0.1:8788',
    );
  }
  process.exit(code ?? (signal ? 1 : 0));
});
gateway.on('error', (error) => {
  console.error(`cannot start the gateway: ${error.message}`);
  process.exit(1);
});
