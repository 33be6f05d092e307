'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Session, screenshot, outsideWindow } = require('./harness');

let session;
before(async () => { session = await new Session().start(); });
after(async () => { await session.stop(); });

const ENGINE = { id: 'e1', name: 'Archive', favicon: 'http://icons.example/e1.png' };

function answer(ts, results, extra) {
    return JSON.stringify(Object.assign({ timestamp: ts, searchResults: Object.assign({}, ENGINE, { results }) }, extra));
}

async function startSearch(page, keyword = 'test') {
    await page.click('#tabs a[tab="search"]');
    await page.fill('#torrent_search', keyword);
    await page.press('#torrent_search', 'Enter');
    return page.evaluate(() => UI.searchTimestamp);
}

const shown = page => page.evaluate(() => $('#search_results tr').map((i, r) => $(r).find('.torrent-name').text()).get());

test('an answer with an old timestamp changes nothing', async () => {
    const { page, calls } = await session.open();
    const first = await startSearch(page, 'first');
    await page.waitForTimeout(5);
    const second = await startSearch(page, 'second');
    assert.notEqual(first, second);
    assert.equal((await calls('Search')).length, 2);
    await page.evaluate(t => ShowResult(t), answer(first, [{ n: 'Old', r: 0.9 }]));
    assert.deepEqual(await shown(page), []);
    assert.equal(await page.evaluate(() => tabFind.results_received), 0);
    assert.equal(await page.evaluate(() => UI.searchResults.length), 0);
    await page.evaluate(t => ShowResult(t), answer(second, [{ n: 'New', r: 0.9 }]));
    assert.deepEqual(await shown(page), ['New']);
    await page.context().close();
});

test('the fourth answer or an empty "engines" ends the spinner', async () => {
    const { page } = await session.open();
    let ts = await startSearch(page);
    const spinning = () => page.evaluate(() => $('#tab_search .quick-search').hasClass('searching'));
    assert.ok(await spinning());
    for (let i = 0; i < 3; i++) {
        await page.evaluate(t => ShowResult(t), JSON.stringify({ timestamp: ts, searchResults: '' }));
        assert.ok(await spinning(), 'still searching after answer ' + (i + 1));
    }
    assert.ok(await page.isVisible('#is_searching'));
    assert.ok(!(await page.isVisible('#no_results')));
    await page.evaluate(t => ShowResult(t), JSON.stringify({ timestamp: ts, searchResults: '' }));
    assert.ok(!(await spinning()));
    assert.ok(!(await page.isVisible('#is_searching')));
    assert.ok(await page.isVisible('#no_results'), 'nothing drawn: "No results found"');

    for (const engines of ['""', '[]']) {
        ts = await startSearch(page, 'again ' + engines);
        assert.ok(!(await page.isVisible('#no_results')));
        await page.evaluate(t => ShowResult(t), `{"engines":${engines},"searchResults":"","timestamp":"${ts}"}\n`);
        assert.ok(!(await spinning()));
        assert.ok(await page.isVisible('#no_results'));
        await page.waitForTimeout(5);
    }
    await page.context().close();
});

test('the search ends with "No results found" after as many answers as there are engines', async () => {
    const { page } = await session.open();
    const spinning = () => page.evaluate(() => $('#tab_search .quick-search').hasClass('searching'));
    for (const count of [1, 2, 3, 4, 6]) {
        const ts = await startSearch(page, 'engines ' + count);
        await page.evaluate(a => ShowResult(a), `{"engines":${count},"searchResults":"","timestamp":"${ts}"}\n`);
        for (let i = 0; i < count; i++) {
            assert.ok(await spinning(), `${count} engines: still searching before answer ${i + 1}`);
            await page.evaluate(t => ShowResult(t), JSON.stringify({ timestamp: ts, searchResults: '' }));
        }
        assert.ok(!(await spinning()), `${count} engines: the search did not end`);
        assert.ok(await page.isVisible('#no_results'), `${count} engines: no "No results found"`);
        await page.waitForTimeout(5);
    }
    await page.context().close();
});

test('25 results: the top 20 by rank, and the filter counts against the cap', async () => {
    const { page } = await session.open();
    const ts = await startSearch(page);
    // r from 0.01 to 0.25; every third one audio.
    const results = [];
    for (let i = 1; i <= 25; i++) results.push({ n: 'R' + i, r: i / 100, c: i % 3 === 0 ? 'audio' : 'video', dl: 'http://t/' + i });
    await page.evaluate(t => ShowResult(t), answer(ts, results));
    const all = await shown(page);
    assert.equal(all.length, 20);
    assert.deepEqual(all, Array.from({ length: 20 }, (_, k) => 'R' + (25 - k)));
    await page.click('#tab_search a.filter[filter="Audio"]');
    // Audio among the top 20 (R25..R6): 24, 21, 18, 15, 12, 9, 6; R3 lies beyond the cap.
    assert.deepEqual(await shown(page), ['R24', 'R21', 'R18', 'R15', 'R12', 'R9', 'R6']);
    assert.deepEqual(await page.evaluate(() => $('#search_results tr').map((i, r) => r.id + ' ' + r.className).get()).then(x => x.slice(0, 2)),
        ['result_0 result odd', 'result_1 result even']);
    await page.click('#tab_search a.filter[filter="Docs"]');
    assert.deepEqual(await shown(page), []);
    // Other engines may still answer: no "No results found" yet.
    assert.ok(!(await page.isVisible('#no_results')));
    await page.context().close();
});

test('rank classes, "--" for negative counts, category table', async () => {
    const { page } = await session.open();
    const ts = await startSearch(page);
    const rows = [
        { n: 'a', r: 0.5, s: -1, p: 7, l: '700 MB', d: '2 days', c: 'movies' },
        { n: 'b', r: 0.09, s: 3, p: -1, l: -1, c: 'texts' },
        { n: 'c', s: 0, c: 'text' },
        { n: 'd', r: 1, c: 'software' },
        { n: 'e', r: 0.3, c: 'AUDIO' },
    ];
    await page.evaluate(t => ShowResult(t), answer(ts, rows));
    const got = await page.evaluate(() => $('#search_results tr').map((i, r) => ({
        n: $(r).find('.torrent-name').text(), rank: /rank_(\d)/.exec($(r).find('.signal').attr('class'))[1],
        seeds: $(r).find('.seeds').text(), peers: $(r).find('.peers').text(), size: $(r).find('.size').text(),
        source: $(r).find('.source').text(),
    })).get());
    assert.deepEqual(got.map(g => g.n), ['d', 'a', 'e', 'b', 'c']);
    assert.deepEqual(got.map(g => g.rank), ['5', '3', '2', '0', '0']);
    const a = got[1];
    assert.deepEqual([a.seeds, a.peers, a.size, a.source], ['--', '7', '700 MB', 'Archive']);
    assert.deepEqual([got[3].peers, got[3].size], ['--', '--']);
    assert.deepEqual(await page.evaluate(() => UI.searchResults.map(r => r.getCategory())), ['Other', 'Video', 'Audio', 'Docs', 'Docs']);
    await page.context().close();
});

test('Download adds once, puts a placeholder row; a known link only gets marked', async () => {
    const { page, calls } = await session.open();
    const ts = await startSearch(page);
    const evil = '<img src=x onerror="window.__xss.push(1)">Song';
    await page.evaluate(t => ShowResult(t), answer(ts, [
        { n: evil, r: 0.8, c: 'audio', dl: 'http://t/song.torrent', cdp: 'http://t/song' },
        { n: 'Known', r: 0.4, c: 'video', dl: 'http://t/known.torrent', cdp: 'http://t/known' },
        { n: 'Local', r: 0.2, c: 'video', dl: 'http://t/local.torrent', cdp: 'file:///etc/passwd' },
        { n: 'Path', r: 0.1, c: 'video', dl: 'http://t/path.torrent', cdp: '/usr/bin/xterm' },
    ]));
    await page.evaluate(() => UI.downloadList.push({ key: 'kk', url: 'http://t/known.torrent', name: 'Known' }));
    await page.evaluate(() => tabFind.updateResultsTable());
    assert.ok(await page.evaluate(() => $('#result_1 .download-link').hasClass('downloaded')));
    assert.equal(await page.getAttribute('#result_1 .download-link', 'title'), 'Torrent added');

    await page.click('#result_0 .download-link');
    const adds = await calls('AddTorrent');
    assert.equal(adds.length, 1);
    assert.deepEqual(JSON.parse(adds[0].args[0]), { id: 'http://t/song.torrent', category: 'Audio', folder: '' });
    assert.ok(await page.isVisible('#result_0 .added'));
    assert.equal(await page.getAttribute('#result_0 .download-link', 'scope'), 'http://t/song.torrent');
    assert.equal(await page.textContent('#download_torrent_0 .torrent-name'), evil);
    assert.deepEqual(await page.evaluate(() => UI.updateHashKeyList), ['0']);
    await screenshot(page, 'search-added');
    await page.waitForFunction(() => !$('#result_0 .added').is(':visible'), null, { timeout: 3000 });

    await page.click('#result_1 .download-link');
    await page.click('#result_0 .download-link');
    assert.equal((await calls('AddTorrent')).length, 1, 'links already in the list add nothing');
    await page.click('#result_1 .details-link');
    // Details pages from the service open only as web pages.
    await page.click('#result_2 .details-link');
    await page.click('#result_3 .details-link');
    assert.deepEqual((await calls('OpenFileDefault')).map(c => c.args[0]), ['http://t/known']);
    assert.deepEqual(await page.evaluate(() => window.__xss), []);

    // Deleting the download gives the search link back.
    await page.click('#tabs a[tab="download"]');
    await page.click('#download_torrent_0 .torrent-delete');
    await page.click('#delete_alert .yes');
    await page.click('#tabs a[tab="search"]');
    assert.ok(!(await page.evaluate(() => $('#result_0 .download-link').hasClass('downloaded'))));
    assert.equal(await page.getAttribute('#result_0 .download-link', 'title'), 'Download torrent');
    await page.context().close();
});

// A stand-in for the provider's loader, served in place of the remote script:
// each search answers `repeats` times with `count` results.
function webLoader(count, repeats) {
    return `
        window.google = { load: function (m, v, o) { setTimeout(o.callback, 0); },
          search: {
            Search: { FILTERED_CSE_RESULTSET: 'filtered' },
            WebSearch: function () {}, DrawOptions: function () { this.enableSearchResultsOnly = function () {}; },
            CustomSearchControl: function (id) {
              window.__engineId = id; var self = this;
              this.addSearcher = function (s) { self.searcher = s; };
              this.setSearchCompleteCallback = function (ctx, fn) { self.done = fn; };
              this.setResultSetSize = function () {}; this.draw = function () {};
              this.clearAllResults = function () { window.__cleared = true; }; this.cancelSearch = function () {};
              this.execute = function (q) {
                window.__query = q;
                for (var k = 0; k < ${repeats}; k++) setTimeout(function () {
                  var r = [];
                  for (var i = 0; i < ${count}; i++) r.push({ title: '<b>Web</b> &amp; page ' + i + '<img src=x onerror="window.__xss.push(1)">', unescapedUrl: i === 1 ? 'file:///etc/passwd' : 'http://web/' + i });
                  self.searcher.results = r;
                  self.done(self, self.searcher);
                }, 10 * k);
              };
            } } };`;
}

test('web results from the provider widget: capped at 10, titles as plain text', async () => {
    const loader = webLoader(12, 1);
    const { page, calls } = await session.open({ fakes: [{ match: /google\.com\/jsapi/, contentType: 'text/javascript', body: loader }] });
    await page.waitForFunction(() => UI.searchControl !== undefined);
    // The provider's script runs in its own sandboxed frame, not in the page.
    assert.equal(await page.evaluate(() => typeof window.google), 'undefined');
    const frame = page.frame({ url: /\/html\/websearch\.html$/ });
    assert.equal(await frame.evaluate(() => window.__engineId), '402917365508184236071:qm4tra7ozek');
    const ts = await startSearch(page, 'ubuntu');
    await frame.waitForFunction(() => window.__query !== undefined);
    assert.equal(await frame.evaluate(() => window.__query), 'ubuntu torrent');
    await page.waitForFunction(() => $('#search_results tr.google').length > 0);
    await page.evaluate(t => ShowResult(t), answer(ts, [{ n: 'Torrent', r: 0.2, dl: 'http://t/x' }]));
    const names = await shown(page);
    assert.equal(names[0], 'Torrent');
    assert.equal(names.length, 11);
    assert.equal(names[1], 'Web & page 0');
    assert.equal(await page.textContent('#search_results tr.google .download-link >> nth=0'), 'Open url');
    await page.click('#search_results tr.google .download-link >> nth=0');
    await page.click('#search_results tr.google .download-link >> nth=1');
    assert.deepEqual((await calls('OpenFileDefault')).map(c => c.args[0]), ['http://web/0']);
    assert.equal((await calls('AddTorrent')).length, 0);
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    assert.ok(await frame.evaluate(() => window.__cleared));
    await page.context().close();
});

test('bad answers are ignored; clear button empties the field and picks All', async () => {
    const { page, errors } = await session.open();
    const ts = await startSearch(page, 'x');
    await page.evaluate(t => {
        ShowResult('');
        ShowResult('{oops');
        ShowResult(JSON.stringify({ timestamp: t, searchResults: { name: 'E', results: 'nope' } }));
        ShowResult(JSON.stringify({ timestamp: t, searchResults: { name: 'E', results: [null, 3, { n: 'ok', r: 'high' }] } }));
    }, ts);
    assert.deepEqual(await shown(page), ['ok']);
    await page.click('#tab_search a.filter[filter="Video"]');
    await page.click('#clear_results_search');
    assert.equal(await page.inputValue('#torrent_search'), '');
    assert.equal(await page.getAttribute('#tab_search .filters li.active a', 'filter'), 'All');
    assert.ok(!(await page.isVisible('#clear_results_search')));
    assert.deepEqual(errors, []);
    await page.context().close();
});

test('result keys named like methods stay data: the search keeps drawing', async () => {
    const { page, errors } = await session.open();
    const ts = await startSearch(page, 'x');
    // Keys of the service's answer that collide with the result's methods.
    const odd = '{"timestamp":"' + ts + '","searchResults":{"name":"E","getSource":1,"results":[' +
        '{"n":"rank","r":0.9,"getRank":3,"rankValue":"no"},' +
        '{"n":"proto","r":0.5,"c":"audio","__proto__":{"x":1},"category_":"Video"},' +
        '{"n":"known","r":0.1,"isInDownloadList":true,"link":"no","dl":"http://t/k"}]}}';
    await page.evaluate(t => ShowResult(t), odd);
    await page.evaluate(t => ShowResult(t), answer(ts, [{ n: 'later', r: 0.7 }]));
    assert.deepEqual(await shown(page), ['rank', 'later', 'proto', 'known']);
    assert.deepEqual(await page.evaluate(() => $('#search_results tr .source').map((i, e) => $(e).text()).get()),
        ['E', 'Archive', 'E', 'E']);
    await page.click('#tab_search a.filter[filter="Audio"]');
    assert.deepEqual(await shown(page), ['proto']);
    await page.click('#tab_search a.filter[filter="All"]');
    await page.click('#result_3 .download-link');
    assert.deepEqual(JSON.parse((await page.evaluate(() => window.__calls.filter(c => c.name === 'AddTorrent')))[0].args[0]),
        { id: 'http://t/k', category: 'Other', folder: '' });
    assert.deepEqual(errors, []);
    await page.context().close();
});

test('search tab with sample results', async () => {
    const { page } = await session.open();
    const ts = await startSearch(page, 'creative commons');
    const sample = [
        { n: 'Creative Commons Music Collection 2024 (FLAC)', r: 0.92, s: 1520, p: 310, l: '1.2 GB', d: '3 days', c: 'audio', dl: 'http://t/1' },
        { n: 'Sintel (2010) 4K open movie', r: 0.81, s: 845, p: 120, l: '4.3 GB', d: '1 year', c: 'movies', dl: 'http://t/2' },
        { n: 'Public Domain Classics - 100 eBooks', r: 0.55, s: 96, p: 14, l: '230 MB', d: '2 months', c: 'texts', dl: 'http://t/3' },
        { n: 'Open Source Game Assets Pack', r: 0.34, s: 12, p: 5, l: '780 MB', d: '6 days', c: 'software', dl: 'http://t/4' },
        { n: 'Elephants Dream (2006) open movie', r: 0.18, s: -1, p: -1, l: '-1', d: '5 years', c: 'video', dl: 'http://t/5' },
    ];
    await page.evaluate(t => ShowResult(t), answer(ts, sample));
    await page.hover('#result_0 .signal');
    await screenshot(page, 'search');
    // What the picture shows: ranked rows with their texts, the first one's
    // tooltip open, every Download link in the window.
    const rows = await page.evaluate(() => $('#search_results tr.result:visible').map((i, r) => [
        $(r).find('.torrent-name').text(), $(r).find('.size').text(), $(r).find('.seeds').text(),
        /rank_\d/.exec($(r).find('.signal').attr('class'))[0]].join('|')).get());
    assert.deepEqual(rows, [
        'Creative Commons Music Collection 2024 (FLAC)|1.2 GB|1520|rank_5',
        'Sintel (2010) 4K open movie|4.3 GB|845|rank_4',
        'Public Domain Classics - 100 eBooks|230 MB|96|rank_3',
        'Open Source Game Assets Pack|780 MB|12|rank_2',
        'Elephants Dream (2006) open movie|--|--|rank_1',
    ]);
    assert.ok(await page.isVisible('#result_0 .tooltip'));
    assert.ok(!(await page.isVisible('#result_1 .tooltip')));
    assert.deepEqual(await outsideWindow(page, '#search_results a.download-link, #result_0 .tooltip'), []);
    await page.context().close();
});

test('a result link that is neither a web address nor a magnet link is refused with a message', async () => {
    const { page, calls } = await session.open();
    const ts = await startSearch(page);
    const refused = ['/tmp/fifo', 'file:///etc/passwd', 'ftp://t/x.torrent', 'magnet:', ' http://t/x.torrent'];
    const results = refused.map((dl, i) => ({ n: 'R' + i, r: 0.9 - i / 10, c: 'video', dl, cdp: 'http://t/d' }));
    results.push({ n: 'Magnet', r: 0.1, c: 'video', dl: 'magnet:?xt=urn:btih:abc', cdp: 'http://t/m' });
    await page.evaluate(t => ShowResult(t), answer(ts, results));
    for (let i = 0; i < refused.length; i++) {
        await page.click('#result_' + i + ' .download-link');
        assert.ok(await page.isVisible('#alert'), refused[i]);
        assert.match(await page.textContent('#alert .message'), /only web \(http, https\) and magnet links/);
        assert.ok(!(await page.evaluate(n => $('#result_' + n + ' .download-link').hasClass('downloaded'), i)));
        await page.click('#alert .ok');
    }
    assert.equal((await calls('AddTorrent')).length, 0);
    await page.click('#result_' + refused.length + ' .download-link');
    const adds = await calls('AddTorrent');
    assert.deepEqual(adds.map(c => JSON.parse(c.args[0]).id), ['magnet:?xt=urn:btih:abc']);
    await page.context().close();
});

test('the provider widget gets one bounded answer per search and none between searches', async () => {
    const { page } = await session.open({ fakes: [{ match: /google\.com\/jsapi/, contentType: 'text/javascript',
        body: webLoader(5000, 5) }] });
    await page.waitForFunction(() => UI.searchControl !== undefined);
    const frame = page.frame({ url: /\/html\/websearch\.html$/ });
    // Posted before any search: dropped.
    await frame.evaluate(() => window.parent.postMessage({ type: 'results', results: [{ title: 'early', url: 'http://e/' }] }, '*'));
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => UI.searchResults.length), 0);
    await startSearch(page, 'flood');
    await frame.waitForFunction(() => window.__query !== undefined);
    await page.waitForFunction(() => UI.searchResults.length > 0);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => UI.searchResults.length), 20);
    assert.equal(await page.locator('#search_results tr.google').count(), 10);
    await page.context().close();
});
