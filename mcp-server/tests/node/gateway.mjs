// A small loopback stand-in for the gateway, shared by the real-client tests:
// a scan, a search, an object listing, and an object store kept in memory
// (multipart uploads in, raw bytes out). A download whose key starts with
// "hold/" sends its first bytes and then waits until the server hangs up.
import http from 'node:http';

// The `name` field values of a multipart/form-data body, as Buffers.
function multipartFields(body, contentType) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType);
  const delimiter = Buffer.from('--' + (boundary[1] ?? boundary[2]));
  const fields = {};
  let at = body.indexOf(delimiter);
  while (at !== -1) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') break;
    const headEnd = body.indexOf('\r\n\r\n', start);
    const next = body.indexOf(delimiter, headEnd);
    const head = body.subarray(start, headEnd).toString();
    const name = /name="([^"]*)"/.exec(head)[1];
    fields[name] = body.subarray(headEnd + 4, next - 2);  // without the CRLF before the delimiter
    at = next;
  }
  return fields;
}

export function startGateway() {
  const seen = [];
  const objects = new Map();
  const held = [];  // {key, closed: Promise} of downloads waiting for the server to hang up
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://gateway');
      seen.push({ method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body });
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const route = `${req.method} ${url.pathname}`;
      if (route === 'POST /v2/data/scan') {
        json(200, { success: true, data: { data: [{ id: 'doc\u001e0001', text: '안녕' }], total_count: 1 } });
      } else if (route === 'POST /v2/data/search') {
        json(200, { data: { results: [{ id: 'doc\u001e0002', text: 'found', score: 0.5 }] } });
      } else if (route === 'GET /v1/storage/objects') {
        json(200, { success: true, data: { object_list: [...objects.keys()].map((key) => ({ key, size: objects.get(key).length })) } });
      } else if (route === 'POST /v1/storage/object') {
        const fields = multipartFields(body, req.headers['content-type']);
        objects.set(fields.path.toString(), fields.file);
        json(200, { success: true });
      } else if (route === 'GET /v1/storage/object') {
        const key = url.searchParams.get('object_key');
        if (key.startsWith('hold/')) {
          res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 20 });
          res.write(Buffer.alloc(64 * 1024, 0x61));
          held.push({ key, closed: new Promise((resolve) => res.on('close', resolve)) });
        } else if (objects.has(key)) {
          res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
          res.end(objects.get(key));
        } else {
          json(404, { detail: 'not found' });
        }
      } else {
        json(404, { detail: 'no route' });
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      server, seen, objects, held, url: `http://127.0.0.1:${server.address().port}`,
      close: () => { server.closeAllConnections(); server.close(); },
    }));
  });
}

// Resolves once `predicate` holds, polling every 10 ms (the test's own
// timeout bounds the wait).
export async function until(predicate) {
  while (!predicate()) await new Promise((r) => setTimeout(r, 10));
}
