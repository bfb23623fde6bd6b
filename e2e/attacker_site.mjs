// The attacker's web site for the browser test: a small HTTP server on
// 127.0.0.1 (reached by the browser under a made-up name, or as another
// port of 127.0.0.1) that serves the pages the test puts in `pages` and
// keeps every report sent to /collect?from=LABEL, so that the test can see
// what a script of the attacker managed to take.

import http from 'node:http';

// Upper bound for a report that must arrive; a page's script sends it within milliseconds.
const report_timeout_ms = 15_000;

const blank_page = '<!DOCTYPE html><html><head><title>attacker</title></head><body></body></html>';

/// Starts the site; resolves with { port, pages, reports, wait_for, close }.
export async function start_attacker_site() {
    const pages = new Map();     // path → [media type, body]
    const reports = [];          // { from, body }, in order of arrival
    const waiting = new Map();   // label → resolve functions
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://site');
        if (url.pathname === '/collect') {
            const chunks = [];
            req.on('data', (chunk) => chunks.push(chunk));
            req.on('end', () => {
                const report = { from: url.searchParams.get('from'), body: Buffer.concat(chunks).toString('utf8') };
                reports.push(report);
                for (const resolve of waiting.get(report.from) ?? []) resolve(report);
                waiting.delete(report.from);
                res.writeHead(204).end();
            });
            return;
        }
        const [type, body] = pages.get(url.pathname) ?? ['text/html; charset=utf-8', blank_page];
        res.writeHead(200, { 'Content-Type': type }).end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

    /// Resolves with the first report from `label`, rejects when none comes in time.
    const wait_for = (label) => {
        const earlier = reports.find((report) => report.from === label);
        if (earlier) return Promise.resolve(earlier);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no report from ${label} within ${report_timeout_ms} ms`)),
                report_timeout_ms);
            waiting.set(label, [...(waiting.get(label) ?? []), (report) => { clearTimeout(timer); resolve(report); }]);
        });
    };
    const close = () => new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
    });
    return { port: server.address().port, pages, reports, wait_for, close };
}
