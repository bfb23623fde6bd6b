// What the browser tests share: the server binary started in a directory
// of its own and stopped with SIGTERM, Debian's Chromium launched through
// playwright-core, and a failure message that carries the server's output
// and event log.
//
// Environment:
//   FILEDROP_BINARY          server binary (default ../build/filedrop)
//   FILEDROP_CHROMIUM        browser binary (default: chromium on PATH)
//   FILEDROP_SCREENSHOT_DIR  where the PNGs go (default ../build/screenshots)

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary =
    path.resolve(process.env.FILEDROP_BINARY ?? path.join(here, '..', 'build', 'filedrop'));
export const screenshot_dir =
    path.resolve(process.env.FILEDROP_SCREENSHOT_DIR ?? path.join(here, '..', 'build', 'screenshots'));

// Upper bound for the banner line; start-up is milliseconds, a sanitizer build a bit more.
const banner_timeout_ms = 15_000;
// Upper bound for the server to exit after SIGTERM.
const stop_timeout_ms = 10_000;

export const md5_of = (bytes) => createHash('md5').update(bytes).digest('hex');

function find_chromium() {
    if (process.env.FILEDROP_CHROMIUM) return process.env.FILEDROP_CHROMIUM;
    try {
        return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
    } catch {
        throw new Error('chromium not found on PATH; install Debian\'s chromium or set FILEDROP_CHROMIUM');
    }
}

/// Headless Chromium with `extra_args` after the usual ones.
export function launch_chromium(extra_args = []) {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extra_args];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return chromium.launch({ executablePath: find_chromium(), headless: true, args });
}

/// A fresh working directory with a config.ini: store "drop", port 0, log "events.log".
export async function new_server_dir(prefix) {
    const dir = await mkdtemp(path.join(tmpdir(), prefix));
    await writeFile(path.join(dir, 'config.ini'),
        '[settings]\ntarget_dir = drop\nport = 0\nlog_file = events.log\n');
    return dir;
}

/// Starts the server in `dir`; `port` resolves once the banner is out.
export function start_server(dir) {
    const child = spawn(binary, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const output = { stdout: '', stderr: '' };
    child.stdout.setEncoding('utf8').on('data', (text) => { output.stdout += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { output.stderr += text; });
    const exited = new Promise((resolve) => {
        child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    const port = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no banner line within ' + banner_timeout_ms + ' ms')),
            banner_timeout_ms);
        const look = () => {
            const match = output.stdout.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
            if (match) {
                clearTimeout(timer);
                child.stdout.off('data', look);
                resolve(Number(match[1]));
            }
        };
        child.stdout.on('data', look);
        child.on('error', (error) => { clearTimeout(timer); reject(error); });
        exited.then(({ code, signal }) => {
            clearTimeout(timer);
            reject(new Error(`server exited before its banner (code ${code}, signal ${signal})`));
        });
    });
    return { child, output, exited, port, dir };
}

/// SIGTERM, then SIGKILL if it does not end in time; resolves with how it ended.
export async function stop_server(server) {
    if (server.child.exitCode !== null || server.child.signalCode !== null) return server.exited;
    server.child.kill('SIGTERM');
    let timer;
    const timeout = new Promise((resolve) => {
        timer = setTimeout(() => {
            server.child.kill('SIGKILL');
            resolve({ code: null, signal: 'timeout' });
        }, stop_timeout_ms);
    });
    const result = await Promise.race([server.exited, timeout]);
    clearTimeout(timer);
    return result;
}

/// Stops the server and checks that it ended as it should: on its own,
/// status 0, with no sanitizer report.
export async function assert_clean_stop(server) {
    const { code, signal } = await stop_server(server);
    assert.equal(signal, null, 'server should exit on its own after SIGTERM');
    assert.equal(code, 0, 'server exit code after SIGTERM');
    assert.doesNotMatch(server.output.stderr, /Sanitizer|runtime error:/);
}

/// Runs `body`; a failure gets the server's output and event log appended.
export async function with_server_output(server, body) {
    try {
        await body();
    } catch (error) {
        const log = await readFile(path.join(server.dir, 'events.log'), 'utf8').catch(() => '(no event log)');
        error.message += `\n--- server stdout ---\n${server.output.stdout}` +
            `\n--- server stderr ---\n${server.output.stderr}\n--- events.log ---\n${log}`;
        throw error;
    }
}
