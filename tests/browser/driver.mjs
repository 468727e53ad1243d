// A test driver process that takes one JSON command per line on stdin and answers "ok"
// for each; its first line names what it serves.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export class Driver {
  // Starts `program` (with `env` added to this process's environment) and returns it with
  // the matches of `firstLine` against its first line.
  static async start(program, args, firstLine, timeout = 10000, env = {}) {
    const d = new Driver();
    d.proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
    d.lines = [];
    d.waiters = [];
    createInterface({ input: d.proc.stdout }).on('line', (line) => {
      const w = d.waiters.shift();
      if (w) w(line); else d.lines.push(line);
    });
    const first = await d.nextLine(timeout);
    const m = firstLine.exec(first);
    if (!m) throw new Error(`driver did not start: ${first}`);
    return [d, m];
  }

  nextLine(timeout = 10000) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('driver silent')), timeout);
      this.waiters.push((line) => { clearTimeout(timer); resolve(line); });
    });
  }

  async send(command) {
    this.proc.stdin.write(JSON.stringify(command) + '\n');
    const answer = await this.nextLine();
    assert.equal(answer, 'ok', `driver answered ${answer}`);
  }

  // Asks the driver to quit; resolves to its exit status.
  async stop() {
    if (this.proc.exitCode !== null) return this.proc.exitCode;
    const exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.stdin.write('{"cmd":"quit"}\n');
    return exited;
  }
}
