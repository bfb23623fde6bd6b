// The browser test: Debian's Chromium, driven through playwright-core, uploads
// three files with awkward names through the real upload page of the real
// binary, then follows the page links to the report and the inventory and
// checks what a person would read there. One screenshot per page is kept.
//
// Environment:
//   FILEDROP_BINARY          server binary (default ../build/filedrop)
//   FILEDROP_CHROMIUM        browser binary (default: chromium on PATH)
//   FILEDROP_SCREENSHOT_DIR  where the PNGs go (default ../build/screenshots)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.env.FILEDROP_BINARY ?? path.join(here, '..', 'build', 'filedrop'));
const screenshot_dir =
    path.resolve(process.env.FILEDROP_SCREENSHOT_DIR ?? path.join(here, '..', 'build', 'screenshots'));

// Upper bound for the banner line; start-up is milliseconds, a sanitizer build a bit more.
const banner_timeout_ms = 15_000;
// Upper bound for the server to exit after SIGTERM.
const stop_timeout_ms = 10_000;

function find_chromium() {
    if (process.env.FILEDROP_CHROMIUM) return process.env.FILEDROP_CHROMIUM;
    try {
        return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
    } catch {
        throw new Error('chromium not found on PATH; install Debian\'s chromium or set FILEDROP_CHROMIUM');
    }
}

const md5_of = (bytes) => createHash('md5').update(bytes).digest('hex');

// Starts the server in `dir`, resolves with its port once the banner is out.
function start_server(dir) {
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
    return { child, output, exited, port };
}

async function stop_server(server) {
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

// The file names of the parts of a multipart body, as the browser wrote them.
function sent_file_names(body) {
    const text = body.toString('latin1');
    return [...text.matchAll(/Content-Disposition: form-data; name="files"; filename="([^"\r\n]*)"/gi)]
        .map((match) => Buffer.from(match[1], 'latin1').toString('utf8'));
}

const uploads = [
    { name: 'résumé.PDF', mime: 'application/pdf', folder: 'pdf',
      content: Buffer.from('%PDF-1.4\n% résumé of a test\n%%EOF\n', 'utf8') },
    { name: 'my "quoted" file.txt', mime: 'text/plain', folder: 'txt',
      content: Buffer.from('a line with <tags> & "quotes"\n'.repeat(40)) },
    { name: 'Makefile', mime: 'application/octet-stream', folder: 'noext',
      content: Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7 + 3) & 0xff)) },
];

test('upload through the browser, then report and inventory', { timeout: 120_000 }, async (t) => {
    const dir = await mkdtemp(path.join(tmpdir(), 'filedrop-browser-'));
    await writeFile(path.join(dir, 'config.ini'),
        '[settings]\ntarget_dir = drop\nport = 0\nlog_file = events.log\n');
    await mkdir(screenshot_dir, { recursive: true });

    const server = start_server(dir);
    let browser;
    t.after(async () => {
        await browser?.close();
        await stop_server(server);
        await rm(dir, { recursive: true, force: true });
    });
    const dump_on_failure = async (body) => {
        try {
            await body();
        } catch (error) {
            const log = await readFile(path.join(dir, 'events.log'), 'utf8').catch(() => '(no event log)');
            error.message += `\n--- server stdout ---\n${server.output.stdout}` +
                `\n--- server stderr ---\n${server.output.stderr}\n--- events.log ---\n${log}`;
            throw error;
        }
    };

    await dump_on_failure(async () => {
        const port = await server.port;
        const base = `http://127.0.0.1:${port}`;

        const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync'];
        if (process.getuid?.() === 0) args.push('--no-sandbox');
        browser = await chromium.launch({ executablePath: find_chromium(), headless: true, args });
        const page = await browser.newPage();
        page.setDefaultTimeout(15_000);

        // The upload page.
        await page.goto(`${base}/`);
        assert.equal(await page.title(), 'Upload to Quenbrook');
        assert.equal(await page.locator('h1').innerText(), 'Upload files');
        assert.match(await page.locator('body').innerText(), /Files will be saved to: drop/);

        await page.locator('input[type="file"][name="files"]').setInputFiles(
            uploads.map(({ name, mime, content }) => ({ name, mimeType: mime, buffer: content })));
        await page.screenshot({ path: path.join(screenshot_dir, 'upload-page.png'), fullPage: true });
        // Chromium writes a double quote in a multipart file name as %22 and
        // leaves UTF-8 as it is; the server keeps the name exactly as sent.
        // The posted body of blob-backed files is not visible to the driver,
        // so the form is serialized in the page by the same encoder.
        const sent_as = (name) => name.replaceAll('"', '%22');
        const serialized = await page.evaluate(async () => {
            const body = new Response(new FormData(document.querySelector('form')));
            return Array.from(new Uint8Array(await body.arrayBuffer()));
        });
        assert.deepEqual(sent_file_names(Buffer.from(serialized)), uploads.map(({ name }) => sent_as(name)));

        await Promise.all([
            page.waitForURL(`${base}/upload`, { waitUntil: 'load' }),
            page.getByRole('button', { name: 'Upload' }).click(),
        ]);

        // The upload report, as rendered.
        assert.equal(await page.locator('h2').innerText(), 'Upload Report');
        const report_items = await page.locator('li').allInnerTexts();
        assert.deepEqual(report_items, uploads.map(({ name, folder, content }) => {
            const sent = sent_as(name);
            return `SUCCESS: ${sent} → drop/${folder}/${sent} (from 127.0.0.1, MD5=${md5_of(content)})`;
        }));
        await page.screenshot({ path: path.join(screenshot_dir, 'upload-report.png'), fullPage: true });

        for (const { name, folder, content } of uploads) {
            const stored = await readFile(path.join(dir, 'drop', folder, sent_as(name)));
            assert.ok(stored.equals(content), `stored bytes of ${name} differ from the uploaded ones`);
        }

        // Back to the upload page, then on to the inventory.
        await Promise.all([
            page.waitForURL(`${base}/`),
            page.getByRole('link', { name: 'Back to upload' }).click(),
        ]);
        assert.equal(await page.locator('h1').innerText(), 'Upload files');
        await Promise.all([
            page.waitForURL(`${base}/report`),
            page.getByRole('link', { name: 'View current folder inventory' }).click(),
        ]);
        assert.equal(await page.locator('h2').innerText(), 'Folder Inventory');
        const inventory_items = await page.locator('li').allInnerTexts();
        const expected_inventory = uploads.map(({ name, folder, content }) => {
            const sent = sent_as(name);
            return `${sent} (${content.length} bytes, MD5=${md5_of(content)}) → drop/${folder}/${sent}`;
        });
        // The walk order is the file system's: compare as sets.
        assert.deepEqual([...inventory_items].sort(), [...expected_inventory].sort());
        await page.screenshot({ path: path.join(screenshot_dir, 'inventory.png'), fullPage: true });

        await browser.close();
        browser = undefined;

        const { code, signal } = await stop_server(server);
        assert.equal(signal, null, 'server should exit on its own after SIGTERM');
        assert.equal(code, 0, 'server exit code after SIGTERM');
        assert.doesNotMatch(server.output.stderr, /Sanitizer|runtime error:/);
    });
});
