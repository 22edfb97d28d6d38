// Makes signed Nostr events with nostr-tools, a library this project did not write, and prints each as
// one JSON line.
//
//   node make-event.mjs SECRET_HEX KIND [TAGS_JSON [CONTENT [CREATED_AT]]]
//   node make-event.mjs < template.json
//
// With no arguments standard input holds one JSON template, or an array of them (one event per
// template, in order):
//   {"secret":"<64 hex>","kind":38501,"tags":[["d","x"]],"content":"...","created_at":1700000000}
// tags default to [], content to "" and created_at to now. Content that a command line cannot carry
// (a NUL byte) goes through standard input. Exits 2 with a message on bad input, printing nothing.
import { finalizeEvent } from 'nostr-tools/pure';
import { hexToBytes } from 'nostr-tools/utils';

function fail(message) {
  process.stderr.write(`make-event: ${message}\n`);
  process.exit(2);
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

let templates;
const args = process.argv.slice(2);
try {
  if (args.length === 0) {
    const input = JSON.parse(await readStdin());
    templates = Array.isArray(input) ? input : [input];
  } else {
    if (args.length < 2 || args.length > 5) fail('usage: SECRET_HEX KIND [TAGS_JSON [CONTENT [CREATED_AT]]]');
    const template = { secret: args[0], kind: Number(args[1]) };
    if (args.length > 2) template.tags = JSON.parse(args[2]);
    if (args.length > 3) template.content = args[3];
    if (args.length > 4) template.created_at = Number(args[4]);
    templates = [template];
  }
} catch (err) {
  fail(`cannot read the template: ${err.message}`);
}

function makeEvent(template) {
  if (typeof template !== 'object' || template === null) fail('a template must be a JSON object');
  const { secret, kind, tags = [], content = '', created_at = Math.floor(Date.now() / 1000) } = template;
  if (typeof secret !== 'string' || !/^[0-9a-fA-F]{64}$/.test(secret)) fail('secret must be 64 hex digits');
  if (!Number.isInteger(kind) || kind < 0 || kind > 65535) fail('kind must be an integer 0..65535');
  if (!Array.isArray(tags) || !tags.every(t => Array.isArray(t) && t.every(s => typeof s === 'string')))
    fail('tags must be an array of arrays of strings');
  if (typeof content !== 'string') fail('content must be a string');
  if (!Number.isInteger(created_at) || created_at < 0) fail('created_at must be a non-negative integer');
  let event;
  try {
    event = finalizeEvent({ kind, tags, content, created_at }, hexToBytes(secret));
  } catch (err) {
    fail(`cannot sign: ${err.message}`);
  }
  // Only the seven members of the event; finalizeEvent's own markers are not JSON anyway.
  const { id, pubkey, sig } = event;
  return JSON.stringify({ id, pubkey, created_at, kind, tags, content, sig }) + '\n';
}

// All events are made before any is printed, so bad input prints nothing at all.
process.stdout.write(templates.map(makeEvent).join(''));
