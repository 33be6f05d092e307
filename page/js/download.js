/*
 * Downloads tab: one row per torrent, updated in place every pass of the
 * native status loop, and the page's own download list ("torrents.json"),
 * which is re-added at every start.
 */

var UI = window.UI || {};

var OTHER_CATEGORY_SOURCES = ['', 'outside', 'startup', 'ondrop'];

function downloadedTorrent(item) {
    for (var k in item) {
        // A key named like a method must not replace it.
        if (Object.prototype.hasOwnProperty.call(item, k) && !(k in downloadedTorrent.prototype)) {
            this[k] = item[k];
        }
    }
}

function isFilled(v) {
    return v !== undefined && v !== null && v !== '';
}

downloadedTorrent.prototype.getSignal = function () {
    var seeders = Number(this.seeders) || 0;
    var leechers = Number(this.leechers) || 0;
    if (seeders <= 0) {
        return 0;
    }
    if (leechers >= seeders) {
        return 5;
    }
    return Math.floor(leechers / seeders * 5 + 0.5);
};

downloadedTorrent.prototype.getCategory = function () {
    var c = this.category;
    if (c === undefined || c === null || $.inArray(String(c), OTHER_CATEGORY_SOURCES) >= 0) {
        return 'Other';
    }
    return String(c);
};

downloadedTorrent.prototype.rowElement = function () {
    return document.getElementById('download_torrent_' + this.id);
};

downloadedTorrent.prototype.isDisplayed = function () {
    return this.rowElement() !== null;
};

downloadedTorrent.prototype.matches = function (entry) {
    if (!UI.isObject(entry)) {
        return false;
    }
    if (isFilled(this.key) && entry.key === this.key) {
        return true;
    }
    return isFilled(this.url) && entry.url === this.url;
};

/* The list's entries by key and by url, rebuilt when the list was replaced
 * or grew behind the index's back, so an item finds its entries without
 * walking the whole list. */
UI.downloadListIndex = null;

UI.indexDownloadEntry = function (index, entry) {
    index.length++;
    if (!UI.isObject(entry)) {
        return;
    }
    $.each([[index.byKey, entry.key], [index.byUrl, entry.url]], function (i, pair) {
        if (isFilled(pair[1])) {
            var k = String(pair[1]);
            (pair[0][k] = pair[0][k] || []).push(entry);
        }
    });
};

UI.getDownloadListIndex = function () {
    var index = UI.downloadListIndex;
    if (index && index.list === UI.downloadList && index.length === UI.downloadList.length) {
        return index;
    }
    index = { list: UI.downloadList, length: 0, byKey: Object.create(null), byUrl: Object.create(null) };
    for (var i = 0; i < UI.downloadList.length; i++) {
        UI.indexDownloadEntry(index, UI.downloadList[i]);
    }
    UI.downloadListIndex = index;
    return index;
};

downloadedTorrent.prototype.matchingEntries = function () {
    var self = this;
    var index = UI.getDownloadListIndex();
    var found = [];
    var take = function (entries) {
        for (var i = 0; entries && i < entries.length; i++) {
            if (self.matches(entries[i]) && $.inArray(entries[i], found) < 0) {
                found.push(entries[i]);
            }
        }
    };
    if (isFilled(this.key)) {
        take(index.byKey[String(this.key)]);
    }
    if (isFilled(this.url)) {
        take(index.byUrl[String(this.url)]);
    }
    return found;
};

downloadedTorrent.prototype.isInDownloadList = function () {
    return this.matchingEntries().length > 0;
};

downloadedTorrent.prototype.removeFromDownloadList = function () {
    var self = this;
    var before = UI.downloadList.length;
    UI.downloadList = $.grep(UI.downloadList, function (entry) { return !self.matches(entry); });
    return UI.downloadList.length !== before;
};

downloadedTorrent.prototype.addToDownloadList = function () {
    var index = UI.getDownloadListIndex();
    var entry = {
        key: this.key,
        name: this.name,
        category: this.getCategory(),
        file: this.file,
        url: this.url,
        folder: this.folder,
        containingFolder: this.containingFolder,
        paused: this.paused,
        badge_info: {}
    };
    // A first report may already be the final one (the data were there):
    // later passes then change nothing, so the entry takes its figure now.
    if (this.percent !== undefined) {
        entry.percent = this.percent;
    }
    UI.downloadList.push(entry);
    UI.indexDownloadEntry(index, entry);
};

/* Gives the entries of an add made here (search, featured content) what
 * the native side has learnt: the key above all. */
downloadedTorrent.prototype.updateHashKeyAndUrl = function () {
    var self = this;
    $.each(this.matchingEntries(), function (i, entry) {
        entry.key = self.key;
        entry.file = self.file;
        entry.url = self.url;
        entry.folder = self.folder;
        entry.containingFolder = self.containingFolder;
        entry.name = self.name;
    });
    // Keys and links changed under the index.
    UI.downloadListIndex = null;
};

downloadedTorrent.prototype.updatePercentPaused = function () {
    var self = this;
    var changed = false;
    if (!isFilled(this.key) || this.paused === undefined || this.percent === undefined) {
        return false;
    }
    $.each(this.matchingEntries(), function (i, entry) {
        var before = JSON.stringify(entry);
        entry.paused = self.paused;
        entry.percent = self.percent;
        $.each(['name', 'file', 'folder', 'containingFolder'], function (j, k) {
            if (!isFilled(entry[k]) && isFilled(self[k])) {
                entry[k] = self[k];
            }
        });
        if (JSON.stringify(entry) !== before) {
            changed = true;
        }
    });
    return changed;
};

/* Marks an unseen "added" or "completed" event; value 1 off the downloads
 * tab, 0 on it (the user sees it already). Returns whether any entry took it. */
downloadedTorrent.prototype.updateBadgedInfo = function (event, value) {
    var marked = false;
    $.each(this.matchingEntries(), function (i, entry) {
        if (!UI.isObject(entry.badge_info)) {
            entry.badge_info = {};
        }
        if (entry.badge_info[event] === undefined) {
            entry.badge_info[event] = value;
            marked = true;
        }
    });
    return marked;
};

function DownloadTab() {
    this.rowTemplate = $('#download_row_template').remove().removeAttr('id');
    this.items = {};
    // Each row's last item as text: an item that is the same again changes nothing.
    this.lastItemTexts = {};
    this.badgeTimer = null;
    // Rows the start paused again: until the engine reports them paused, an
    // earlier report of the same torrent must not take the pause back.
    this.pausedAtRestore = {};
    // The start's re-adds that have not reported yet (by row id), while the
    // list's write waits for them.
    this.restoreAwaiting = null;
    this.restoreAwaitingCount = 0;
    this.restoreTimer = null;
    this.bindDeleteDialog();
    this.bindRowButtons();
    this.bindHealthTooltip();
}

/* The health tooltip hangs below its row, or above it when the list's end
 * would cut it: it always shows whole. */
DownloadTab.prototype.bindHealthTooltip = function () {
    // Shown on focus as on hover: the ratio is nowhere else.
    $('#downloads > tbody').on('mouseenter focusin', 'tr.download .signal', function () {
        var list = document.getElementById('tab_download');
        var tip = this.querySelector('.tooltip');
        var row = $(this).closest('tr.download');
        if (!list || !tip) {
            return;
        }
        row.removeClass('tooltip-above');
        var below = this.getBoundingClientRect().bottom + (tip.offsetHeight || 80) + 8;
        row.toggleClass('tooltip-above', below > list.getBoundingClientRect().bottom);
    });
};

/* One handler per button for every row: binding four per row was a good
 * part of a seeder's first pass. */
DownloadTab.prototype.bindRowButtons = function () {
    var self = this;
    var on = function (button, act) {
        $('#downloads > tbody').on('click', 'tr.download ' + button, function (e) {
            e.preventDefault();
            var row = $(this).closest('tr.download');
            act(row, row[0].orvoId);
        });
    };
    on('.torrent-pause', function (row, id) {
        UI.callNative('StopTorrent', id);
        var focused = document.activeElement === row.find('.torrent-pause')[0];
        row.find('.torrent-pause').hide();
        DownloadTab.reveal(row.find('.torrent-start'));
        // A paused download moves no more: its speeds and time left go at
        // once, not at the next pass.
        var cells = DownloadTab.cellsOf(row);
        DownloadTab.setText(cells.eta, '');
        DownloadTab.setText(cells.down, bytesToSize(0) + '/s');
        DownloadTab.setText(cells.up, bytesToSize(0) + '/s');
        delete self.lastItemTexts[id];
        if (focused) {
            row.find('.torrent-start').focus();
        }
    });
    on('.torrent-start', function (row, id) {
        delete self.pausedAtRestore[id];
        UI.callNative('ResumeTorrent', id);
        var focused = document.activeElement === row.find('.torrent-start')[0];
        DownloadTab.reveal(row.find('.torrent-pause'));
        row.find('.torrent-start').hide();
        delete self.lastItemTexts[id];
        if (focused) {
            row.find('.torrent-pause').focus();
        }
    });
    on('.torrent-open', function (row, id) {
        var latest = self.items[id];
        if (latest && isFilled(latest.containingFolder)) {
            UI.callNative('OpenContainingFolder', String(latest.containingFolder));
        }
    });
    on('.torrent-delete', function (row, id) {
        self.askDelete(id);
    });
};

/* The row of an add the engine has not reported yet, with every key of the
 * engine's own items. */
DownloadTab.placeholderItem = function (id, category, url, name) {
    return {
        id: id, url: url, key: '', category: category, containingFolder: '', folder: '', file: '',
        percent: 0, size: '0', downSpeed: 0, upSpeed: 0, eta: '', peers: 0, seeders: 0, leechers: 0,
        ratio: '0.00', name: name, paused: false, error: ''
    };
};

/* The search results' links to `url` can be used again. */
DownloadTab.unmarkSearchLinks = function (url) {
    if (!isFilled(url)) {
        return;
    }
    $('[scope]').filter(function () {
        return $(this).attr('scope') === url && !$(this).is('tr.download');
    }).removeClass('downloaded').attr('title', 'Download torrent');
};

DownloadTab.text = function (v) {
    return v === undefined || v === null ? '' : String(v);
};

// A count of peers as a whole number; anything else (negative, not a number)
// shows as 0.
DownloadTab.count = function (v) {
    var n = Math.floor(Number(v));
    return isFinite(n) && n > 0 ? n : 0;
};

// The remaining time is the status loop's text; a number is taken as seconds,
// anything else shows nothing.
DownloadTab.eta = function (v) {
    if (typeof v === 'string') {
        return UI.displayText(v);
    }
    var s = Math.floor(Number(v));
    if (typeof v !== 'number' || !isFinite(s) || s < 0) {
        return '';
    }
    var h = Math.floor(s / 3600);
    var m = Math.floor(s % 3600 / 60);
    return (h > 0 ? h + 'h ' + m + 'm ' : m > 0 ? m + 'm ' : '') + s % 60 + 's';
};

DownloadTab.ratio = function (v) {
    if (typeof v === 'number') {
        return isFinite(v) ? v.toFixed(2) : '';
    }
    return typeof v === 'string' ? UI.displayText(v) : '';
};

// Shows an element with the style sheet's display (the action links are
// inline blocks), whatever it was when the row was cloned.
DownloadTab.reveal = function (el) {
    return el.css('display', '');
};

// Writes to the document only what differs, so an unchanged value costs no
// style or layout work.
DownloadTab.setText = function (el, text) {
    if (el.textContent !== text) {
        el.textContent = text;
    }
};

DownloadTab.setShown = function (el, shown) {
    var display = shown ? '' : 'none';
    if (el.style.display !== display) {
        el.style.display = display;
    }
};

DownloadTab.setClass = function (el, name, on) {
    if (el.classList.contains(name) !== on) {
        el.classList.toggle(name, on);
    }
};

DownloadTab.prototype.row = function (id) {
    return $(document.getElementById('download_torrent_' + id));
};

/* The elements of a row that updates write to, found once per row. */
DownloadTab.cellsOf = function (row) {
    var el = row[0];
    if (!el.orvoCells) {
        var find = function (selector) { return el.querySelector(selector); };
        el.orvoCells = {
            row: el, name: find('.torrent-name'), bar: find('.bar'), loaded: find('.loaded'),
            percentage: find('.percentage'), delete: find('.torrent-delete'),
            eta: find('.eta'), signal: find('.signal'), seeders: find('.seeders'), leechers: find('.leechers'),
            peers: find('.signal .peers'), ratio: find('.ratio'), size: find('.speeds .size'),
            down: find('.download-speed'), up: find('.upload-speed'), error: find('.torrent-error-message'),
            pause: find('.torrent-pause'), start: find('.torrent-start'), open: find('.torrent-open')
        };
    }
    return el.orvoCells;
};

DownloadTab.prototype.setSignal = function (cells, t) {
    var wanted = 'signal signal_' + t.getSignal();
    if (cells.signal.className !== wanted) {
        cells.signal.className = wanted;
    }
};

DownloadTab.prototype.setError = function (cells, t) {
    var failed = isFilled(t.error);
    // An add that failed has no torrent: nothing to pause, no progress.
    DownloadTab.setClass(cells.row, 'failed', DownloadTab.isFailedAdd(t));
    if (failed || cells.row.classList.contains('error')) {
        var message = failed ? UI.displayText(t.error) : '';
        DownloadTab.setText(cells.error, message);
        // A long message is cut at three lines; all of it shows on hover.
        if (cells.error.title !== message) {
            cells.error.title = message;
        }
        DownloadTab.setShown(cells.error, failed);
        DownloadTab.setClass(cells.row, 'error', failed);
    }
};

DownloadTab.isFailedAdd = function (t) {
    return isFilled(t.error) && !isFilled(t.key);
};

DownloadTab.prototype.setButtons = function (cells, t, completed) {
    if (completed) {
        DownloadTab.setClass(cells.row, 'completed', true);
    }
    var failed = DownloadTab.isFailedAdd(t);
    DownloadTab.setShown(cells.pause, !completed && !failed && t.paused !== true);
    DownloadTab.setShown(cells.start, !completed && !failed && t.paused === true);
    if (completed) {
        DownloadTab.setShown(cells.open, true);
    }
};

DownloadTab.prototype.setHealth = function (cells, t) {
    var seeders = DownloadTab.count(t.seeders);
    var leechers = DownloadTab.count(t.leechers);
    var eta = DownloadTab.eta(t.eta);
    // A download that is not moving has no time left to tell.
    DownloadTab.setText(cells.eta, eta === '' ? '' : 'ETA: ' + eta);
    DownloadTab.setText(cells.seeders, String(seeders));
    DownloadTab.setText(cells.leechers, String(leechers));
    DownloadTab.setText(cells.peers, String(seeders + leechers));
    DownloadTab.setText(cells.ratio, DownloadTab.ratio(t.ratio));
    this.setSignal(cells, t);
};

DownloadTab.prototype.setPercent = function (cells, percent) {
    DownloadTab.setText(cells.percentage, percent + '%');
    if (cells.loaded.style.width !== percent + '%') {
        cells.loaded.style.width = percent + '%';
        cells.bar.setAttribute('aria-valuenow', String(percent));
    }
};

DownloadTab.readPercent = function (v) {
    var p = Number(v);
    if (isNaN(p)) {
        return 0;
    }
    return Math.max(0, Math.min(100, p));
};

// The row's buttons, named for a screen reader with their torrent: the
// titles alone would be the same on every row.
DownloadTab.BUTTON_NAMES = [['pause', 'Pause download'], ['start', 'Start download'],
    ['open', 'Open torrent folder'], ['delete', 'Delete torrent']];

DownloadTab.prototype.setName = function (cells, name) {
    var shown = UI.displayText(name);
    DownloadTab.setText(cells.name, shown);
    if (cells.name.getAttribute('title') !== shown) {
        cells.name.setAttribute('title', shown);
        cells.row.setAttribute('aria-label', shown);
        cells.bar.setAttribute('aria-label', shown);
        $.each(DownloadTab.BUTTON_NAMES, function (i, pair) {
            cells[pair[0]].setAttribute('aria-label', pair[1] + ' ' + shown);
        });
    }
};

DownloadTab.prototype.setSpeeds = function (cells, t) {
    DownloadTab.setText(cells.up, bytesToSize(t.upSpeed) + '/s');
    DownloadTab.setText(cells.down, bytesToSize(t.downSpeed) + '/s');
};

/* While the downloads tab is shown, a row out of view is written to only
 * when it comes into view: a seeder's thousands of rows then cost what the
 * few in sight cost. Elsewhere the tab lays out nothing and rows are
 * written at once. */
DownloadTab.prototype.watchRows = function () {
    var self = this;
    var list = document.getElementById('tab_download');
    if (this.rowWatch !== undefined || typeof IntersectionObserver !== 'function' || !list) {
        return this.rowWatch;
    }
    this.rowWatch = new IntersectionObserver(function (entries) {
        $.each(entries, function (i, entry) {
            var el = entry.target;
            el.orvoInView = entry.isIntersecting;
            if (el.orvoInView && el.orvoPending) {
                var pending = el.orvoPending;
                el.orvoPending = undefined;
                self.updateRow($(el), pending);
            }
        });
    }, { root: list, rootMargin: '300px 0px' });
    return this.rowWatch;
};

DownloadTab.prototype.showInRow = function (row, t) {
    var el = row[0];
    if (el.orvoInView === false && UI.focusedTabDuringPass() === 'download') {
        el.orvoPending = t;
        return;
    }
    el.orvoPending = undefined;
    this.updateRow(row, t);
};

DownloadTab.prototype.updateRow = function (row, t) {
    var cells = DownloadTab.cellsOf(row);
    var shown = parseInt(cells.percentage.textContent, 10) || 0;
    var percent = DownloadTab.readPercent(t.percent);
    DownloadTab.setText(cells.size, bytesToSize(t.size));
    // A recheck can report less than before; the bar never goes back.
    if (percent > shown) {
        this.setPercent(cells, percent);
    }
    if (isFilled(t.name)) {
        this.setName(cells, String(t.name));
    }
    this.setHealth(cells, t);
    this.setSpeeds(cells, t);
    this.setButtons(cells, t, percent === 100 || shown === 100);
    this.setError(cells, t);
};

DownloadTab.prototype.createRow = function (t) {
    var text = DownloadTab.text;
    var id = text(t.id);
    var percent = DownloadTab.readPercent(t.percent);
    var el = this.rowTemplate[0].cloneNode(true);
    var row = $(el);
    var cells = DownloadTab.cellsOf(row);
    // What the row's buttons act on.
    el.orvoId = id;
    el.classList.add('download', UI.downloadTabRows % 2 === 1 ? 'odd' : 'even');
    UI.downloadTabRows++;
    el.id = 'download_torrent_' + id;
    el.setAttribute('scope', id);
    this.setName(cells, isFilled(t.name) ? String(t.name) : 'Retreiving metadata ...');
    this.setPercent(cells, percent);
    DownloadTab.setText(cells.size, bytesToSize(t.size));
    if (percent === 100) {
        DownloadTab.setText(cells.up, '0 B/s');
        DownloadTab.setText(cells.down, '0 B/s');
    } else {
        this.setSpeeds(cells, t);
    }

    this.setError(cells, t);
    this.setHealth(cells, t);
    this.setButtons(cells, t, percent === 100);
    var category = t.getCategory();
    $(el.querySelector('.torrent-type')).addClass(category).attr('title', category);
    // The list's body, found once: a search of the document per new row
    // would make the first pass grow with the square of the rows.
    if (!this.listBody) {
        this.listBody = document.querySelector('#downloads > tbody');
    }
    this.listBody.insertBefore(el, this.listBody.firstChild);
    if (this.watchRows()) {
        this.rowWatch.observe(el);
    }
    // Shown without asking for its style: that would lay out the page per row.
    el.style.display = '';
    return row;
};

DownloadTab.prototype.rowsWithScope = function (scope) {
    return $('#downloads tr.download').filter(function () { return $(this).attr('scope') === scope; });
};

DownloadTab.prototype.restripe = function () {
    $('#downloads tr.download:visible').each(function (i) {
        $(this).removeClass('odd even').addClass(i % 2 === 1 ? 'odd' : 'even');
    });
};

/* Whether the row of `id` already shows this very item (the same text as
 * the last pass gave it), with its entry stored and no request waiting for
 * its key: then the item changes nothing. */
DownloadTab.prototype.isShownAlready = function (id, itemText) {
    var shown = this.items[id];
    if (!shown || this.lastItemTexts[id] !== itemText || this.pausedAtRestore[id] ||
            $.inArray(id, UI.updateHashKeyList) >= 0) {
        return false;
    }
    var el = document.getElementById('download_torrent_' + id);
    return el !== null && !el.classList.contains('deleted') && shown.isInDownloadList();
};

DownloadTab.prototype.addTorrent = function (item) {
    if (!UI.isObject(item) || !isFilled(item.id)) {
        return;
    }
    // Most of a seeder's rows are the same pass after pass: such a row and
    // its entry are left alone (what they would be set to, they already are),
    // before anything is built for them.
    var itemText = JSON.stringify(item);
    if (this.isShownAlready(String(item.id), itemText)) {
        return;
    }
    if (item.duplicate === true) {
        this.showDuplicate(String(item.id), DownloadTab.text(item.key));
        return;
    }
    var t = new downloadedTorrent(item);
    t.id = String(t.id);
    var id = t.id;
    if (this.pausedAtRestore[id]) {
        if (t.paused === true) {
            delete this.pausedAtRestore[id];
        } else {
            t.paused = true;
        }
    }
    // An add that failed: its row says why, and nothing of it is kept.
    var failed = isFilled(t.error) && !isFilled(t.key);
    var row = this.row(id);
    // A deleted row stays hidden; late reports of its torrent must not
    // put it back into the stored list.
    if (row.length && row.hasClass('deleted')) {
        return;
    }
    this.items[id] = t;
    this.lastItemTexts[id] = itemText;
    var note = document.getElementById('no_downloads');
    if (note && note.style.display !== 'none') {
        $(note).hide();
    }

    if (row.length) {
        this.showInRow(row, t);
    } else {
        row = this.createRow(t);
    }
    if (isFilled(t.key) && row.attr('scope') !== String(t.key)) {
        row.attr('scope', String(t.key));
    }

    var saveNeeded = false;
    var waiting = $.inArray(id, UI.updateHashKeyList);
    if (failed) {
        if (waiting >= 0) {
            UI.updateHashKeyList.splice(waiting, 1);
        }
        saveNeeded = t.removeFromDownloadList();
        DownloadTab.unmarkSearchLinks(t.url);
    } else if (waiting >= 0 && t.isInDownloadList()) {
        t.updateHashKeyAndUrl();
        t.updatePercentPaused();
        if (isFilled(t.key)) {
            var same = this.rowsWithScope(String(t.key));
            if (same.length > 1) {
                UI.flushDuplicateTorrentsList();
                same.each(function () {
                    var other = $(this);
                    if (other[0] === row[0] || other.hasClass('deleted')) {
                        return;
                    }
                    other.remove();
                    UI.downloadTabRows--;
                    UI.callNative('RemoveTorrent', other.attr('id'), 'false');
                });
                this.restripe();
            }
            // The entry now has its key; the request stops waiting for it.
            UI.updateHashKeyList.splice($.inArray(id, UI.updateHashKeyList), 1);
        }
        saveNeeded = true;
    } else if (t.isInDownloadList()) {
        saveNeeded = t.updatePercentPaused();
    } else {
        t.addToDownloadList();
        saveNeeded = true;
        if (isFilled(t.key) && waiting >= 0) {
            UI.updateHashKeyList.splice(waiting, 1);
        }
    }

    var percent = DownloadTab.readPercent(t.percent);
    if (percent === 100 && isFilled(t.key)) {
        $.each(UI.getDownloadListIndex().byKey[String(t.key)] || [], function (i, entry) {
            if (entry.key === t.key && entry.containingFolder !== t.containingFolder) {
                entry.containingFolder = t.containingFolder;
                saveNeeded = true;
            }
        });
    }

    var event = percent === 100 ? 'completed' : 'added';
    if (UI.focusedTabDuringPass() !== 'download') {
        if (t.updateBadgedInfo(event, 1)) {
            row.addClass('badged');
            this.badgeCountStale = true;
            saveNeeded = true;
        }
    } else if (t.updateBadgedInfo(event, 0)) {
        saveNeeded = true;
    }

    if (saveNeeded) {
        UI.saveTorrentList();
    }
    if (this.badgeCountStale && UI.listSaveBatches === 0) {
        this.badgeCountStale = false;
        this.updateBadge();
    }
};

/* The engine's answer to an add of a torrent the list already has: the
 * add's own row and entry (an add from a search result or featured content
 * made them before the answer) go, and the row that holds the torrent is
 * brought into view with a word to the user. */
DownloadTab.prototype.showDuplicate = function (id, key) {
    var own = this.row(id);
    var placeholder = this.items[id];
    var waiting = $.inArray(id, UI.updateHashKeyList);
    if (waiting >= 0) {
        UI.updateHashKeyList.splice(waiting, 1);
    }
    if (placeholder && isFilled(placeholder.url)) {
        var before = UI.downloadList.length;
        UI.downloadList = $.grep(UI.downloadList, function (entry) {
            return !(UI.isObject(entry) && entry.url === placeholder.url && !isFilled(entry.key));
        });
        if (UI.downloadList.length !== before) {
            UI.saveTorrentList();
        }
    }
    if (own.length && !own.hasClass('deleted')) {
        own.remove();
        UI.downloadTabRows = Math.max(UI.downloadTabRows - 1, 0);
        this.restripe();
    }
    delete this.items[id];
    delete this.lastItemTexts[id];
    var existing = isFilled(key) ? this.rowsWithScope(key).not('.deleted').first() : $();
    var name = existing.length ? existing.find('.torrent-name').text() : placeholder ? UI.displayText(placeholder.name) : '';
    UI.showTab('download');
    if (existing.length) {
        existing[0].scrollIntoView({ block: 'nearest' });
        existing.addClass('badged');
        setTimeout(function () { existing.removeClass('badged'); }, 2000);
    }
    // Once told, the user is at the row that holds it.
    if (existing.length) {
        document.getElementById('alert').orvoReturnTo = DownloadTab.cellsOf(existing).delete;
    }
    ShowMessageBox({ text: 'This torrent is already in the download list' + (name !== '' ? ': ' + name : '.'),
        type: 'info' });
};

DownloadTab.prototype.updateBadge = function () {
    var count = 0;
    $.each(UI.downloadList, function (i, entry) {
        var b = UI.isObject(entry) ? entry.badge_info : null;
        if (UI.isObject(b) && (b.completed === 1 || b.added === 1)) {
            count++;
        }
    });
    if (count > 0) {
        $('#tabs a.tab[tab="download"] span.badge').text(count).show();
    }
};

DownloadTab.prototype.clearBadge = function () {
    $.each(UI.downloadList, function (i, entry) {
        var b = UI.isObject(entry) ? entry.badge_info : null;
        if (UI.isObject(b)) {
            if (b.completed) {
                b.completed = 0;
            }
            if (b.added) {
                b.added = 0;
            }
        }
    });
    UI.saveTorrentList();
    $('#tabs a.tab[tab="download"] span.badge').empty().hide();
    setTimeout(function () {
        $('#downloads tr.download').removeClass('badged');
    }, 2000);
};

DownloadTab.prototype.bindDeleteDialog = function () {
    var self = this;
    var dialog = $('#delete_alert');
    dialog.find('.yes').on('click', function (e) {
        e.preventDefault();
        self.confirmDelete();
    });
    dialog.find('.no').on('click', function (e) {
        e.preventDefault();
        self.pendingDelete = undefined;
        dialog.hide();
    });
};

DownloadTab.prototype.askDelete = function (id) {
    var dialog = $('#delete_alert');
    // One question at a time: another row's button cannot retarget it.
    if (this.pendingDelete !== undefined && dialog.is(':visible')) {
        return;
    }
    this.pendingDelete = id;
    var t = this.items[id];
    var name = t && isFilled(t.name) ? String(t.name) : $(this.row(id)[0]).find('.torrent-name').text();
    dialog.find('.target').text(UI.displayText(name));
    dialog.css('display', 'table-row');
    dialog.find('.no').focus();
};

DownloadTab.prototype.confirmDelete = function () {
    var id = this.pendingDelete;
    var dialog = $('#delete_alert');
    this.pendingDelete = undefined;
    dialog.hide();
    if (id === undefined) {
        return;
    }
    var row = this.row(id);
    if (!row.length || row.hasClass('deleted')) {
        return;
    }
    var t = this.items[id] || new downloadedTorrent({ id: id });
    DownloadTab.unmarkSearchLinks(t.url);
    if (t.removeFromDownloadList()) {
        UI.saveTorrentList();
    }
    UI.downloadTabRows--;
    if (UI.downloadTabRows <= 0) {
        UI.downloadTabRows = 0;
        $('#no_downloads').show();
    }
    UI.callNative('RemoveTorrent', id, $('#remove_from_computer').prop('checked') ? 'true' : 'false');
    row.hide().addClass('deleted');
    this.restripe();
};

DownloadTab.prototype.restore = function () {
    var self = this;
    UI.downloadList = UI.getTorrentList();
    // One entry per torrent: a list written before adds were checked for
    // duplicates may hold the same key twice.
    var keys = Object.create(null);
    var kept = $.grep(UI.downloadList, function (entry) {
        if (!UI.isObject(entry) || !isFilled(entry.key) || keys[String(entry.key)]) {
            return false;
        }
        keys[String(entry.key)] = true;
        return true;
    });
    if (kept.length !== UI.downloadList.length) {
        UI.downloadList = kept;
        UI.saveTorrentList();
    }
    var items = [];
    // Each re-add's first report may correct its entry (its folder, its
    // badge): the list is written once for all of them, when every re-add
    // has reported or the hold's bound has passed, not once per entry.
    var awaiting = {};
    var awaitingCount = 0;
    UI.listSaveHeld = true;
    $.each(UI.downloadList, function (i, entry) {
        var percent = entry.percent === undefined ? 0 : entry.percent;
        var item = {
            percent: percent, size: 0, upSpeed: 0, category: entry.category, downSpeed: 0, eta: '',
            seeders: 0, leechers: 0, peers: 0, ratio: '0.00',
            folder: isFilled(entry.folder) ? entry.folder : '',
            containingFolder: isFilled(entry.containingFolder) ? entry.containingFolder : '',
            url: entry.url, key: entry.key, file: entry.file, name: entry.name,
            paused: entry.paused === undefined ? false : entry.paused
        };
        // A magnet link stored before its metadata came has no file yet;
        // its link adds it again instead of losing it.
        var source = isFilled(entry.file) ? entry.file : entry.url;
        var number = UI.callNative('AddTorrent', JSON.stringify({
            id: DownloadTab.text(source),
            category: DownloadTab.text(entry.category),
            folder: DownloadTab.text(entry.folder),
            completedAtInit: Number(percent) === 100
        }));
        // A refused add has no number: the entry stays stored, but no row
        // can be tied to it in this run.
        if (number === undefined || number === null || number === '') {
            return;
        }
        if (entry.paused === true) {
            UI.callNative('StopTorrent', String(number));
            self.pausedAtRestore[String(number)] = true;
        }
        item.id = String(number);
        items.push(item);
        if (!awaiting[item.id]) {
            awaiting[item.id] = true;
            awaitingCount++;
        }
    });
    this.updateBadge();
    ShowDownload(JSON.stringify(items));
    this.restoreAwaiting = awaitingCount > 0 ? awaiting : null;
    this.restoreAwaitingCount = awaitingCount;
    if (awaitingCount > 0) {
        this.restoreTimer = setTimeout(function () { self.endRestoreHold(); }, UI.restoreHoldMs);
    } else {
        this.endRestoreHold();
    }
};

// How long the start's re-adds may hold the list's write at most: an add
// that never reports (a torrent listed twice) holds it no longer.
UI.restoreHoldMs = 30000;

/* A report of a download the start re-added: the last one ends the hold. */
DownloadTab.prototype.restoreReported = function (id) {
    if (!this.restoreAwaiting || !this.restoreAwaiting[id]) {
        return;
    }
    delete this.restoreAwaiting[id];
    this.restoreAwaitingCount--;
};

DownloadTab.prototype.endRestoreHoldIfDone = function () {
    if (this.restoreAwaiting && this.restoreAwaitingCount <= 0) {
        this.endRestoreHold();
    }
};

DownloadTab.prototype.endRestoreHold = function () {
    this.restoreAwaiting = null;
    if (this.restoreTimer) {
        clearTimeout(this.restoreTimer);
        this.restoreTimer = null;
    }
    if (!UI.listSaveHeld) {
        return;
    }
    UI.listSaveHeld = false;
    if (UI.listSaveWaiting && UI.listSaveBatches === 0) {
        UI.listSaveWaiting = false;
        UI.saveTorrentList();
    }
};

// While a status pass runs, saves wait for its end: the native side writes
// the whole file (atomically, synced) each time.
UI.listSaveBatches = 0;
UI.listSaveWaiting = false;
// While the start's re-adds report, saves wait for the last of them.
UI.listSaveHeld = false;
// The text last stored; the same text is not written again.
UI.savedListText = undefined;

UI.saveTorrentList = function () {
    if (UI.listSaveBatches > 0 || UI.listSaveHeld) {
        UI.listSaveWaiting = true;
        return 1;
    }
    try {
        var text = JSON.stringify(UI.downloadList);
        if (text !== UI.savedListText) {
            var answer = window.external.SetTorrentsList(text);
            // Not remembered unless stored: the next save tries again.
            UI.savedListText = answer === 'saved' ? text : undefined;
            if (answer !== 'saved') {
                debug('the download list was not saved');
            }
        }
    } catch (e) {
        debug(e && e.message ? e.message : e);
    }
    return 1;
};

/* The focused tab, asked of the document once per status pass. */
UI.focusedTabDuringPass = function () {
    if (UI.listSaveBatches === 0) {
        return UI.getFocusedTab();
    }
    if (UI.passFocusedTab === undefined) {
        UI.passFocusedTab = UI.getFocusedTab() || '';
    }
    return UI.passFocusedTab;
};

/* Runs fn with the list's saves held back, then saves once if any was asked. */
UI.withOneListSave = function (fn) {
    UI.listSaveBatches++;
    try {
        fn();
    } finally {
        UI.listSaveBatches--;
        if (UI.listSaveBatches === 0) {
            UI.passFocusedTab = undefined;
            if (tabDownload && tabDownload.badgeCountStale) {
                tabDownload.badgeCountStale = false;
                tabDownload.updateBadge();
            }
            if (UI.listSaveWaiting && !UI.listSaveHeld) {
                UI.listSaveWaiting = false;
                UI.saveTorrentList();
            }
        }
    }
};

UI.getTorrentList = function () {
    var list = UI.parseJson(UI.callNative('GetTorrentsList'));
    return list instanceof Array ? list : [];
};

UI.flushDuplicateTorrentsList = function () {
    var seen = {};
    UI.downloadList = $.grep(UI.downloadList, function (entry) {
        if (!UI.isObject(entry) || !isFilled(entry.url)) {
            return true;
        }
        if (Object.prototype.hasOwnProperty.call(seen, entry.url)) {
            return false;
        }
        seen[entry.url] = true;
        return true;
    });
};

function ShowDownload(text) {
    var items = UI.parseJson(text);
    if (!(items instanceof Array) || items.length === 0) {
        return;
    }
    UI.withOneListSave(function () {
        for (var i = 0; i < items.length; i++) {
            try {
                tabDownload.addTorrent(items[i]);
            } catch (e) {
                debug('download item not shown: ' + (e && e.message ? e.message : e));
            }
            if (UI.isObject(items[i]) && isFilled(items[i].id)) {
                tabDownload.restoreReported(String(items[i].id));
            }
        }
    });
    tabDownload.endRestoreHoldIfDone();
}

function ShowTotalSpeeds(text) {
    var speeds = UI.parseJson(text);
    if (!UI.isObject(speeds)) {
        return;
    }
    DownloadTab.setText(document.getElementById('total_download'), bytesToSize(speeds.totalDownloadSpeed) + '/s');
    DownloadTab.setText(document.getElementById('total_upload'), bytesToSize(speeds.totalUploadSpeed) + '/s');
}
