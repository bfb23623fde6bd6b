// Benchmark peer for the upload intake: POST /upload takes a multipart body,
// streams every part named "files" to <target>/<ext folder>/<name> on disk,
// then reads the stored copy back for its MD5, and answers with the same kind
// of report page. Same work as the server under test, on Node's usual stack.
//
//   PEER_TARGET_DIR  where files go (default: drop)
//   PEER_PORT        port on 127.0.0.1 (default 0: a free one)
// Prints "peer serving http://127.0.0.1:PORT/" once it listens; SIGTERM stops it.

import Fastify from 'fastify';
import multipart from '@fastify/multipart';
import { createHash } from 'node:crypto';
import { createReadStream, createWriteStream } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';

const target_dir = process.env.PEER_TARGET_DIR ?? 'drop';
const port = Number(process.env.PEER_PORT ?? 0);
// Read-back block size, as the server under test uses for its digest.
const read_block_bytes = 64 * 1024;

const extension_folder_name = (name) => {
    const dot = name.lastIndexOf('.');
    return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : 'noext';
};

const escape_html = (text) => text.replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

async function md5_of_file(file_path) {
    const hash = createHash('md5');
    for await (const chunk of createReadStream(file_path, { highWaterMark: read_block_bytes })) {
        hash.update(chunk);
    }
    return hash.digest('hex');
}

const app = Fastify({ logger: false });
// The benchmark sends single files of 1 GiB and 1,000 files in one body.
await app.register(multipart, {
    limits: { fileSize: Infinity, files: Infinity, parts: Infinity },
});

app.post('/upload', async (request, reply) => {
    const lines = [];
    for await (const part of request.files()) {
        const stored_name = path.basename(part.filename ?? '');
        if (part.fieldname !== 'files' || stored_name === '' || stored_name === '.' || stored_name === '..') {
            part.file.resume();
            continue;
        }
        const folder = path.join(target_dir, extension_folder_name(stored_name));
        await mkdir(folder, { recursive: true });
        const dest_path = path.join(folder, stored_name);
        await pipeline(part.file, createWriteStream(dest_path));
        const md5_hash = await md5_of_file(dest_path);
        lines.push(`SUCCESS: ${part.filename} → ${dest_path} (from ${request.ip}, MD5=${md5_hash})`);
    }
    reply.type('text/html; charset=utf-8');
    return '<html><body><h2>Upload Report</h2><ul>' +
        lines.map((line) => `<li>${escape_html(line)}</li>`).join('') +
        '</ul><p><a href="/">Back to upload</a></p></body></html>';
});

await app.listen({ host: '127.0.0.1', port });
console.log(`peer serving http://127.0.0.1:${app.server.address().port}/`);

process.on('SIGTERM', () => {
    app.close().then(() => process.exit(0), () => process.exit(1));
});
