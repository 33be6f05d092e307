'use strict';
// Texts from outside that try to break the page, and the page's boxes at the
// window's usual and smallest widths.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Session, item, outsideWindow } = require('./harness');

let session;
before(async () => { session = await new Session().start(); });
after(async () => { await session.stop(); });

const LONG = 'x'.repeat(3000);
const RLO = '\u202Egpj.exe';

test('hostile and out-of-range texts are shown sanely and keep every row\'s buttons in the window', async () => {
    for (const width of [800, 700]) {
        const { page, errors } = await session.open();
        await page.setViewportSize({ width, height: 610 });
        await page.click('#tabs a[tab="download"]');
        // [item fields, selector in its row, text shown]
        const cases = [
            [{ name: RLO }, '.torrent-name', 'gpj.exe'],
            [{ name: '\u2067abc\u2069\u202Bdef\u202C' }, '.torrent-name', 'abcdef'],
            [{ name: LONG }, '.torrent-name', LONG],
            [{ error: 'E'.repeat(3000) }, '.torrent-error-message', 'E'.repeat(3000)],
            [{ error: RLO }, '.torrent-error-message', 'gpj.exe'],
            [{ size: 1e308 }, '.speeds .size', '8388608 TB'],
            [{ size: '1e308' }, '.speeds .size', '8388608 TB'],
            [{ size: -5, downSpeed: 'fast' }, '.speeds', '0 B0 B/s0 B/s'],
            [{ seeders: -4, leechers: -1 }, '.signal .peers', '0'],
            [{ seeders: -4, leechers: 2.5 }, '.leechers', '2'],
            // No rate, no time: nothing rather than "ETA: 0s".
            [{ eta: '' }, '.eta', ''],
            [{ eta: { h: 1 } }, '.eta', ''],
            [{ eta: 3725 }, '.eta', 'ETA: 1h 2m 5s'],
            [{ eta: 'E'.repeat(500) }, '.eta', 'ETA: ' + 'E'.repeat(500)],
            [{ ratio: 1e308 }, '.ratio', '1e+308'],
        ];
        await page.evaluate(t => ShowDownload(t), JSON.stringify(cases.map(([fields], i) =>
            item(Object.assign({ id: String(i), key: 'k' + i }, fields)))));
        const shown = await page.evaluate(cs => cs.map(([, sel], i) =>
            document.querySelector(`#download_torrent_${i} ${sel}`).textContent), cases);
        assert.deepEqual(shown, cases.map(c => c[2]));
        // The stored list keeps the names as they came.
        const saved = (await page.evaluate(() => window.__calls.filter(c => c.name === 'SetTorrentsList'))).pop();
        assert.equal(JSON.parse(saved.args[0])[0].name, RLO);
        // Long texts are cut or wrapped inside their rows.
        assert.deepEqual(await outsideWindow(page,
            '#downloads tr.download a, #downloads .percentage, #downloads .torrent-name, #downloads .torrent-error-message', true), [], `width ${width}`);
        const errorBox = await page.evaluate(() => document.querySelector('#download_torrent_3 .torrent-error-message').getBoundingClientRect().height);
        assert.ok(errorBox < 60, `a long error is cut at three lines, not ${errorBox} px`);

        // A search answer with the same tricks.
        await page.click('#tabs a[tab="search"]');
        await page.fill('#torrent_search', 'x');
        await page.press('#torrent_search', 'Enter');
        const ts = await page.evaluate(() => UI.searchTimestamp);
        await page.evaluate(a => ShowResult(a), JSON.stringify({ timestamp: ts, searchResults: { id: 'e', name: 'E', results: [
            { n: RLO, r: 0.5, s: 1, p: 1, l: '1 MB', d: '1 day', c: 'video', dl: 'http://t/1' },
            { n: LONG, r: 0.4, s: 1, p: 1, l: 'S'.repeat(2000), d: '1 day', c: 'video', dl: 'http://t/2' },
        ] } }));
        assert.deepEqual(await page.evaluate(() => $('#search_results tr.result .torrent-name').map((i, e) => e.textContent.length).get()), [7, 3000]);
        assert.equal(await page.textContent('#result_0 .torrent-name'), 'gpj.exe');
        assert.deepEqual(await outsideWindow(page, '#search_results a.download-link, #search_results .size', true), [], `width ${width}`);

        // A long message keeps its OK in sight, and OK closes it.
        await page.evaluate(t => ShowMessageBox({ text: t, type: 'error' }), 'word '.repeat(2000) + LONG);
        assert.deepEqual(await outsideWindow(page, '#alert .dialog-box, #alert .ok'), []);
        await page.click('#alert .ok');
        assert.ok(!(await page.isVisible('#alert')));
        assert.deepEqual(errors, []);
        await page.context().close();
    }
});

test('at 800 and at the 700-pixel minimum: header, home, badge, settings and bundles in their places', async () => {
    for (const width of [800, 700]) {
        const { page } = await session.open();
        await page.setViewportSize({ width, height: 610 });
        const bundles = Array.from({ length: 14 }, (_, i) => ({ id: i, images_base_url: 'http://img.example', large_image_name: i + '.jpg',
            name: 'Bundle ' + i, description: 'd', torrent_url: 'http://t/' + i, landing_page: 'http://l/' + i, content_type: 'Video' }));
        await page.evaluate(b => UI.drawFeaturedContent({ result: b }), bundles);
        assert.deepEqual(await outsideWindow(page, '.header a, #tabs li, #field_search_home, #filters_input, #home_page_find, .bottom-status-bar span'), []);
        // The bundles overflow the home tab, which scrolls to show them all.
        const home = await page.evaluate(() => {
            const tab = document.getElementById('tab_home');
            tab.scrollTop = tab.scrollHeight;
            const rows = [...document.querySelectorAll('#featured_content_bundles li.featured-row')].map(r => r.getBoundingClientRect());
            const tops = [...new Set(rows.map(r => Math.round(r.top)))];
            const last = rows[rows.length - 1];
            return { scrolled: tab.scrollTop > 0, lastInView: last.bottom <= tab.getBoundingClientRect().bottom,
                rightmost: Math.max(...rows.map(r => r.right)), gap: tops[1] - Math.round(rows[0].bottom) };
        });
        assert.ok(home.scrolled && home.lastInView, JSON.stringify(home));
        assert.ok(home.rightmost <= width, JSON.stringify(home));
        assert.ok(home.gap >= 8, `featured rows have a gap: ${JSON.stringify(home)}`);

        // The download badge stands clear of the word.
        await page.evaluate(() => $('#tabs a.tab[tab="download"] span.badge').text('12').show());
        const overlap = await page.evaluate(() => {
            const link = document.querySelector('#tabs a.tab[tab="download"]');
            const range = document.createRange();
            range.selectNodeContents(link.firstChild);
            const word = range.getBoundingClientRect();
            const badge = link.querySelector('.badge').getBoundingClientRect();
            return !(badge.right <= word.left || badge.left >= word.right || badge.bottom <= word.top || badge.top >= word.bottom);
        });
        assert.equal(overlap, false);

        // The folder icon lies inside its field.
        await page.click('a.tab.settings');
        const folder = await page.evaluate(() => {
            const field = document.getElementById('download_folder');
            const [x, y] = getComputedStyle(field).backgroundPosition.split(' ').map(parseFloat);
            // The folder is the sprite's 16 x 14 pixels at (0, 80).
            return { left: x, top: y + 80, right: x + 16, bottom: y + 80 + 14, width: field.clientWidth, height: field.clientHeight };
        });
        assert.ok(folder.left >= 0 && folder.top >= 0 && folder.right <= folder.width && folder.bottom <= folder.height &&
            Math.abs(folder.top - (folder.height - folder.bottom)) <= 1, JSON.stringify(folder));
        assert.deepEqual(await outsideWindow(page, '.settings-content input, .settings-content label, .settings-content a'), []);
        await page.context().close();
    }
});

test('at 700, 800 and 1920 pixels: the list ends at the status bar, bars reach their percentage, tooltips and focus show', async () => {
    for (const width of [700, 800, 1920]) {
        const { page, errors } = await session.open();
        await page.setViewportSize({ width, height: 610 });
        await page.click('#tabs a[tab="download"]');
        await page.evaluate(t => ShowDownload(t), JSON.stringify(Array.from({ length: 30 }, (_, i) =>
            item({ id: String(i), key: 'k' + i, name: 'Row ' + i, percent: 50, seeders: 3, leechers: 2, ratio: '1.25' }))));
        const list = await page.evaluate(() => {
            const tab = document.getElementById('tab_download');
            tab.scrollTop = tab.scrollHeight;
            const rows = document.querySelectorAll('#downloads tr.download');
            const bar = document.getElementById('total_speeds').getBoundingClientRect().top;
            const row = rows[rows.length - 1];
            return { tabBottom: tab.getBoundingClientRect().bottom, bar, lastRowBottom: row.getBoundingClientRect().bottom,
                barRight: row.querySelector('.bar').getBoundingClientRect().right,
                percentLeft: row.querySelector('td.torrent-percentage').getBoundingClientRect().left };
        });
        assert.ok(Math.abs(list.tabBottom - list.bar) <= 1 && list.lastRowBottom <= list.bar + 0.5, `width ${width}: ${JSON.stringify(list)}`);
        assert.ok(list.percentLeft - list.barRight <= 20, `the bar reaches its percentage at ${width}: ${JSON.stringify(list)}`);

        // The health tooltip shows whole, on top, for the first row in view and the last.
        for (const which of ['first', 'last']) {
            const id = await page.evaluate(w => {
                const tab = document.getElementById('tab_download');
                tab.scrollTop = w === 'first' ? 0 : tab.scrollHeight;
                const inView = [...document.querySelectorAll('#downloads tr.download')].filter(r => {
                    const b = r.getBoundingClientRect();
                    return b.top >= tab.getBoundingClientRect().top && b.bottom <= tab.getBoundingClientRect().bottom;
                });
                return inView[w === 'first' ? 0 : inView.length - 1].id;
            }, which);
            await page.hover(`#${id} .signal`);
            const tip = await page.evaluate(rowId => {
                const t = document.querySelector(`#${rowId} .signal .tooltip`);
                const b = t.getBoundingClientRect();
                const list = document.getElementById('tab_download').getBoundingClientRect();
                const hits = [[b.left + 4, b.top + 4], [b.right - 4, b.bottom - 4], [(b.left + b.right) / 2, (b.top + b.bottom) / 2]]
                    .map(([x, y]) => t.contains(document.elementFromPoint(x, y)));
                return { inside: b.top >= list.top && b.bottom <= list.bottom && b.left >= 0 && b.right <= innerWidth,
                    hits, text: t.textContent, box: [b.left, b.top, b.right, b.bottom].map(Math.round) };
            }, id);
            assert.ok(tip.inside && tip.hits.every(Boolean), `${which} row at ${width}: ${JSON.stringify(tip)}`);
            assert.equal(tip.text, 'Seeders: 3Leechers: 2Peers: 5Ratio: 1.25');
        }

        // From the keyboard every control shows its focus, and Enter acts.
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        const unseen = [];
        let onPlay = false;
        for (let i = 0; i < 40 && !onPlay; i++) {
            await page.keyboard.press('Tab');
            const focus = await page.evaluate(() => {
                const el = document.activeElement;
                const style = getComputedStyle(el);
                const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1) || style.boxShadow !== 'none';
                return { name: el.id || el.className || el.tagName, ring, play: el.matches('#tabs a[tab="play"]') };
            });
            if (!focus.ring) unseen.push(focus.name);
            onPlay = focus.play;
        }
        assert.deepEqual(unseen, [], `width ${width}`);
        assert.ok(onPlay, 'Tab reaches the play tab');
        await page.keyboard.press('Enter');
        assert.ok(await page.isVisible('#tab_play'));
        assert.deepEqual(errors, []);
        await page.context().close();
    }
});

test('home tab scrolled: the social icons stay clear of the bundles, a long description can be read whole', async () => {
    for (const width of [700, 1920]) {
        const { page } = await session.open();
        await page.setViewportSize({ width, height: 610 });
        const long = 'A long description. '.repeat(200);
        const bundles = Array.from({ length: 14 }, (_, i) => ({ id: i, images_base_url: 'http://img.example', large_image_name: i + '.jpg',
            name: 'Bundle ' + i, description: long, torrent_url: 'http://t/' + i, landing_page: 'http://l/' + i, content_type: 'Video' }));
        await page.evaluate(b => UI.drawFeaturedContent({ result: b }), bundles);
        const overlaps = await page.evaluate(() => {
            const tab = document.getElementById('tab_home');
            const found = [];
            for (const top of [0, tab.scrollHeight]) {
                tab.scrollTop = top;
                const icons = [...document.querySelectorAll('.social a')].map(a => a.getBoundingClientRect());
                const rows = [...document.querySelectorAll('#featured_content_container')].map(r => r.getBoundingClientRect());
                for (const a of icons) for (const r of rows) {
                    if (!(a.right <= r.left || a.left >= r.right || a.bottom <= r.top || a.top >= r.bottom)) found.push(top);
                }
            }
            return found;
        });
        assert.deepEqual(overlaps, [], `width ${width}`);
        await page.evaluate(() => document.getElementById('tab_home').scrollTop = 0);
        await page.click('#featured_content_bundles li.featured-row:not(#featured_content_template) .bundle-image-link');
        const text = await page.evaluate(() => {
            const d = [...document.querySelectorAll('.bundle-description')].find(e => e.offsetParent !== null);
            const before = d.scrollTop;
            d.scrollTop = d.scrollHeight;
            const b = d.getBoundingClientRect();
            return { scrolls: d.scrollTop > before, whole: d.scrollTop + d.clientHeight >= d.scrollHeight - 1,
                inside: b.top >= 0 && b.bottom <= innerHeight };
        });
        assert.deepEqual(text, { scrolls: true, whole: true, inside: true }, `width ${width}`);
        await page.context().close();
    }
});
