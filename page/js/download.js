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

downloadedTorrent.prototype.matchingEntries = function () {
    var self = this;
    return $.grep(UI.downloadList, function (entry) { return self.matches(entry); });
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
    UI.downloadList.push({
        key: this.key,
        name: this.name,
        category: this.getCategory(),
        file: this.file,
        url: this.url,
        folder: this.folder,
        containingFolder: this.containingFolder,
        paused: this.paused,
        badge_info: {}
    });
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
    this.badgeTimer = null;
    this.bindDeleteDialog();
}

DownloadTab.placeholderItem = function (id, category, url, name) {
    return {
        id: id, percent: 0, size: 0, upSpeed: 0, downSpeed: 0, eta: '0s',
        seeders: 0, leechers: 0, peers: 0, ratio: '0.00', folder: '', containingFolder: '',
        category: category, url: url, name: name
    };
};

DownloadTab.text = function (v) {
    return v === undefined || v === null ? '' : String(v);
};

// Shows an element with the style sheet's display (the action links are
// inline blocks), whatever it was when the row was cloned.
DownloadTab.reveal = function (el) {
    return el.css('display', '');
};

DownloadTab.prototype.row = function (id) {
    return $(document.getElementById('download_torrent_' + id));
};

DownloadTab.prototype.setSignal = function (row, t) {
    var signal = row.find('.signal');
    signal.removeClass(function (i, cls) {
        return $.grep(cls.split(/\s+/), function (c) { return c.indexOf('signal_') === 0; }).join(' ');
    });
    signal.addClass('signal_' + t.getSignal());
};

DownloadTab.prototype.setError = function (row, t) {
    var message = row.find('.torrent-error-message');
    if (isFilled(t.error)) {
        message.text(String(t.error)).show();
        row.addClass('error');
    } else if (row.hasClass('error')) {
        message.text('').hide();
        row.removeClass('error');
    }
};

DownloadTab.prototype.setButtons = function (row, t, completed) {
    if (completed) {
        row.addClass('completed');
        row.find('.torrent-pause, .torrent-start').hide();
        DownloadTab.reveal(row.find('.torrent-open'));
    } else if (t.paused === true) {
        row.find('.torrent-pause').hide();
        DownloadTab.reveal(row.find('.torrent-start'));
    } else {
        DownloadTab.reveal(row.find('.torrent-pause'));
        row.find('.torrent-start').hide();
    }
};

DownloadTab.prototype.setHealth = function (row, t) {
    var text = DownloadTab.text;
    row.find('.eta').text('ETA: ' + text(t.eta));
    row.find('.seeders').text(text(t.seeders));
    row.find('.leechers').text(text(t.leechers));
    row.find('.peers').text((Number(t.seeders) || 0) + (Number(t.leechers) || 0));
    row.find('.ratio').text(text(t.ratio));
    this.setSignal(row, t);
};

DownloadTab.prototype.setPercent = function (row, percent) {
    row.find('.percentage').text(percent + '%');
    row.find('.loaded').css('width', percent + '%');
};

DownloadTab.readPercent = function (v) {
    var p = Number(v);
    if (isNaN(p)) {
        return 0;
    }
    return Math.max(0, Math.min(100, p));
};

DownloadTab.prototype.updateRow = function (row, t) {
    var shown = parseInt(row.find('.percentage').text(), 10) || 0;
    var percent = DownloadTab.readPercent(t.percent);
    row.find('.speeds .size').text(bytesToSize(t.size));
    // A recheck can report less than before; the bar never goes back.
    if (percent > shown) {
        this.setPercent(row, percent);
    }
    if (isFilled(t.name)) {
        row.find('.torrent-name').text(String(t.name)).attr('title', String(t.name));
    }
    this.setHealth(row, t);
    row.find('.upload-speed').text(bytesToSize(t.upSpeed) + '/s');
    row.find('.download-speed').text(bytesToSize(t.downSpeed) + '/s');
    this.setButtons(row, t, percent === 100 || shown === 100);
    this.setError(row, t);
};

DownloadTab.prototype.createRow = function (t) {
    var self = this;
    var text = DownloadTab.text;
    var id = text(t.id);
    var percent = DownloadTab.readPercent(t.percent);
    var row = this.rowTemplate.clone();
    row.addClass('download').addClass(UI.downloadTabRows % 2 === 1 ? 'odd' : 'even');
    UI.downloadTabRows++;
    row.attr('id', 'download_torrent_' + id).attr('scope', id);
    var name = isFilled(t.name) ? String(t.name) : 'Retreiving metadata ...';
    row.find('.torrent-name').text(name).attr('title', name);
    this.setPercent(row, percent);
    row.find('.speeds .size').text(bytesToSize(t.size));
    if (percent === 100) {
        row.find('.upload-speed, .download-speed').text('0 B/s');
    } else {
        row.find('.upload-speed').text(bytesToSize(t.upSpeed) + '/s');
        row.find('.download-speed').text(bytesToSize(t.downSpeed) + '/s');
    }
    row.find('.eta').text('ETA: ' + text(t.eta));

    row.find('.torrent-pause').on('click', function (e) {
        e.preventDefault();
        UI.callNative('StopTorrent', id);
        row.find('.torrent-pause').hide();
        DownloadTab.reveal(row.find('.torrent-start'));
    });
    row.find('.torrent-start').on('click', function (e) {
        e.preventDefault();
        UI.callNative('ResumeTorrent', id);
        DownloadTab.reveal(row.find('.torrent-pause'));
        row.find('.torrent-start').hide();
    });
    row.find('.torrent-open').on('click', function (e) {
        e.preventDefault();
        var latest = self.items[id] || t;
        if (isFilled(latest.containingFolder)) {
            UI.callNative('OpenContainingFolder', String(latest.containingFolder));
        }
    });
    row.find('.torrent-delete').on('click', function (e) {
        e.preventDefault();
        self.askDelete(id);
    });

    this.setError(row, t);
    this.setHealth(row, t);
    this.setButtons(row, t, percent === 100);
    var category = t.getCategory();
    row.find('.torrent-type').addClass(category).attr('title', category);
    $('#downloads > tbody').prepend(row);
    row.show();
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

DownloadTab.prototype.addTorrent = function (item) {
    if (!UI.isObject(item) || !isFilled(item.id)) {
        return;
    }
    var t = new downloadedTorrent(item);
    t.id = String(t.id);
    var id = t.id;
    var row = this.row(id);
    // A deleted row stays hidden; late reports of its torrent must not
    // put it back into the stored list.
    if (row.length && row.hasClass('deleted')) {
        return;
    }
    this.items[id] = t;
    $('#no_downloads').hide();

    if (row.length) {
        this.updateRow(row, t);
    } else {
        row = this.createRow(t);
    }
    if (isFilled(t.key)) {
        row.attr('scope', String(t.key));
    }

    var saveNeeded = false;
    var waiting = $.inArray(id, UI.updateHashKeyList);
    if (waiting >= 0 && t.isInDownloadList()) {
        t.updateHashKeyAndUrl();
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
        $.each(UI.downloadList, function (i, entry) {
            if (UI.isObject(entry) && entry.key === t.key && entry.containingFolder !== t.containingFolder) {
                entry.containingFolder = t.containingFolder;
                saveNeeded = true;
            }
        });
    }

    var event = percent === 100 ? 'completed' : 'added';
    if (UI.getFocusedTab() !== 'download') {
        if (t.updateBadgedInfo(event, 1)) {
            row.addClass('badged');
            this.updateBadge();
            saveNeeded = true;
        }
    } else if (t.updateBadgedInfo(event, 0)) {
        saveNeeded = true;
    }

    if (saveNeeded) {
        UI.saveTorrentList();
    }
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
    this.pendingDelete = id;
    $('#delete_alert').css('display', 'table-row');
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
    if (isFilled(t.url)) {
        $('[scope]').filter(function () {
            return $(this).attr('scope') === t.url && !$(this).is('tr.download');
        }).removeClass('downloaded').attr('title', 'Download torrent');
    }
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
    UI.downloadList = UI.getTorrentList();
    var kept = $.grep(UI.downloadList, function (entry) { return UI.isObject(entry) && isFilled(entry.key); });
    if (kept.length !== UI.downloadList.length) {
        UI.downloadList = kept;
        UI.saveTorrentList();
    }
    var items = [];
    $.each(UI.downloadList, function (i, entry) {
        var percent = entry.percent === undefined ? 0 : entry.percent;
        var item = {
            percent: percent, size: 0, upSpeed: 0, category: entry.category, downSpeed: 0, eta: '0s',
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
        }
        item.id = String(number);
        items.push(item);
    });
    this.updateBadge();
    ShowDownload(JSON.stringify(items));
};

UI.saveTorrentList = function () {
    try {
        window.external.SetTorrentsList(JSON.stringify(UI.downloadList));
    } catch (e) {
        debug(e && e.message ? e.message : e);
    }
    return 1;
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
    for (var i = 0; i < items.length; i++) {
        try {
            tabDownload.addTorrent(items[i]);
        } catch (e) {
            debug('download item not shown: ' + (e && e.message ? e.message : e));
        }
    }
}

function ShowTotalSpeeds(text) {
    var speeds = UI.parseJson(text);
    if (!UI.isObject(speeds)) {
        return;
    }
    $('#total_download').text(bytesToSize(speeds.totalDownloadSpeed) + '/s');
    $('#total_upload').text(bytesToSize(speeds.totalUploadSpeed) + '/s');
}
