// The browser test: Debian's Chromium, driven through playwright-core, uploads
// three files with awkward names through the real upload page of the real
// binary, then follows the page links to the report and the inventory and
// checks what a person would read there. One screenshot per page is kept.
// Environment: see support.mjs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { assert_clean_stop, launch_chromium, md5_of, new_server_dir, screenshot_dir, start_server,
    stop_server, with_server_output } from './support.mjs';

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
    const dir = await new_server_dir('filedrop-browser-');
    await mkdir(screenshot_dir, { recursive: true });

    const server = start_server(dir);
    let browser;
    t.after(async () => {
        await browser?.close();
        await stop_server(server);
        await rm(dir, { recursive: true, force: true });
    });
    await with_server_output(server, async () => {
        const port = await server.port;
        const base = `http://127.0.0.1:${port}`;

        browser = await launch_chromium();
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
        await assert_clean_stop(server);
    });
});
