// A NIP-01 Nostr relay for the node's tests, built from @nostr-relay/core with its sqlite event store and
// the ws WebSocket server: an implementation this project did not write, so the node's client is checked
// against someone else's reading of the protocol. Listens on 127.0.0.1 only.
//
//   node relay.mjs [--port N] [--data-dir DIR] [--cert FILE --key FILE]
//
//   --port N       port on 127.0.0.1; 0 (the default) lets the system choose
//   --data-dir DIR keeps the events in DIR/events.sqlite; without it they live in memory
//   --cert, --key  PEM certificate chain and private key: serves wss:// instead of ws://
//
// Prints "nostr-relay listening on ws://127.0.0.1:PORT" (or wss://) once it accepts connections, and
// exits 0 on SIGTERM or SIGINT after closing every connection and the store.
import { readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { LogLevel } from '@nostr-relay/common';
import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { WebSocketServer } from 'ws';

const HOST = '127.0.0.1';
// The node's own limit on one received message; a client message of the node is far smaller.
const MAX_MESSAGE_BYTES = 4 * 1024 * 1024;

function fail(message) {
  process.stderr.write(`nostr-relay: ${message}\n`);
  process.exit(2);
}

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      'data-dir': { type: 'string' },
      cert: { type: 'string' },
      key: { type: 'string' },
    },
    strict: true,
  }));
} catch (err) {
  fail(err.message);
}

const port = Number(options.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad port "${options.port}"`);
if (!!options.cert !== !!options.key) fail('--cert and --key go together');
const tls = !!options.cert;

const repository = new EventRepositorySqlite(
  options['data-dir'] ? join(options['data-dir'], 'events.sqlite') : ':memory:',
);
await repository.init();
// No result caches: a test that publishes and then asks must see what it published at once.
const relay = new NostrRelay(repository, {
  logLevel: LogLevel.WARN,
  filterResultCacheTtl: 0,
  eventHandlingResultCacheTtl: 0,
});

const server = tls
  ? createHttpsServer({ cert: readFileSync(options.cert), key: readFileSync(options.key) })
  : createHttpServer();
// Plain HTTP requests (a NIP-11 probe, a browser) get a short answer; only upgrades reach the relay.
server.on('request', (req, res) => {
  res.writeHead(426, { 'Content-Type': 'text/plain' });
  res.end('nostr relay: WebSocket only\n');
});
// A failed TLS handshake (a client that does not trust the certificate) ends that socket only.
server.on('tlsClientError', (err, socket) => socket.destroy());

const wss = new WebSocketServer({ server, maxPayload: MAX_MESSAGE_BYTES });

// The relay core expects each message already checked to be a client message: an array whose first
// element names its type. Anything else is answered with a NOTICE and goes no further.
function parseClientMessage(data) {
  let message;
  try {
    message = JSON.parse(data.toString('utf8'));
  } catch {
    return null;
  }
  if (!Array.isArray(message) || typeof message[0] !== 'string') return null;
  if (message[0] === 'EVENT' && (typeof message[1] !== 'object' || message[1] === null)) return null;
  if ((message[0] === 'REQ' || message[0] === 'CLOSE') && typeof message[1] !== 'string') return null;
  return message;
}

async function handleData(ws, data, isBinary) {
  const message = isBinary ? null : parseClientMessage(data);
  if (!message) {
    ws.send(JSON.stringify(['NOTICE', 'invalid: not a client message']));
    return;
  }
  try {
    await relay.handleMessage(ws, message);
  } catch (err) {
    ws.send(JSON.stringify(['NOTICE', `error: ${err.message}`]));
  }
}

wss.on('connection', (ws, req) => {
  relay.handleConnection(ws, req.socket.remoteAddress);
  // One connection's messages are handled one after the other, in the order they came: a REQ sent
  // after an EVENT sees that event stored.
  let queue = Promise.resolve();
  ws.on('message', (data, isBinary) => {
    queue = queue.then(() => handleData(ws, data, isBinary));
  });
  ws.on('close', () => relay.handleDisconnect(ws));
  ws.on('error', () => ws.terminate());
});

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  for (const client of wss.clients) client.terminate();
  await new Promise(resolve => wss.close(() => resolve()));
  await new Promise(resolve => server.close(() => resolve()));
  await relay.destroy();
  await repository.destroy();
  process.stderr.write(`nostr-relay: stopped on ${signal}\n`);
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

server.on('error', err => fail(err.message));
server.listen(port, HOST, () => {
  const { port: actualPort } = server.address();
  process.stdout.write(`nostr-relay listening on ${tls ? 'wss' : 'ws'}://${HOST}:${actualPort}\n`);
});
