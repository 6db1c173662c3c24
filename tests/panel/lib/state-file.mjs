// The model kept in one file between runs: read once at start, written after every change
// (coalesced), always as a whole new file renamed over the old one, so a crash or a full disk
// leaves the previous state readable.
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeSync } from 'node:fs';
import { dirname } from 'node:path';

// The saved snapshot, or null when there is none yet. A file that cannot be read is an error:
// starting over would silently replace the accounts it holds.
export function readState(path) {
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new Error(`cannot read the panel state ${path}: ${err.message}`);
  }
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new Error(`the panel state ${path} is damaged (${err.message})`);
  }
}

// Private to the user: it holds password hashes, sessions and the servers' private keys.
export function writeState(path, snapshot) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  const temp = `${path}.tmp-${process.pid}`;
  const fd = openSync(temp, 'w', 0o600);
  try {
    writeSync(fd, `${JSON.stringify(snapshot)}\n`);
    fsyncSync(fd);
  } catch (err) {
    closeSync(fd);
    rmSync(temp, { force: true });
    throw err;
  }
  closeSync(fd);
  renameSync(temp, path);
}

// Saves the model shortly after it changed; flush() saves at once (on stop).
export class StateSaver {
  constructor(path, model) {
    this.path = path;
    this.model = model;
    this.timer = null;
  }

  schedule() {
    if (this.timer) return;
    this.timer = setTimeout(() => this.flush(), 50);
  }

  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    try {
      writeState(this.path, this.model.snapshot());
    } catch (err) {
      process.stderr.write(`panel: cannot save the state to ${this.path}: ${err.message}\n`);
    }
  }
}
