// Checks Nostr events with nostr-tools, a library this project did not write: reads one JSON event per
// line on standard input and prints "valid" or "invalid" for each, in order. A line that is not a JSON
// object is "invalid"; empty lines are skipped. Exits 0 once the input ends.
//
//   node verify-event.mjs < events.jsonl
import { createInterface } from 'node:readline';

import { verifyEvent } from 'nostr-tools/pure';

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === '') continue;
  let valid = false;
  try {
    const event = JSON.parse(line);
    // A fresh object per line: verifyEvent caches its answer on the object it was given.
    valid = typeof event === 'object' && event !== null && !Array.isArray(event) && verifyEvent(event);
  } catch {
    valid = false;
  }
  process.stdout.write(valid ? 'valid\n' : 'invalid\n');
}
