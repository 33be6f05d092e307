/*
 * Search tab: sends the keyword to the native meta-search, gathers one
 * answer per search engine (only those of the latest search), adds the
 * hosted web-search results, and shows them ranked, capped per source and
 * filtered by category.
 */

// At most this many results of each source are considered per redraw.
var engines = {
    'meta_search': 20,
    'google': 10
};

var categories = {
    'audio': 'Audio',
    'video': 'Video',
    'movies': 'Video',
    'texts': 'Docs',
    'text': 'Docs'
};

function Result(fields) {
    for (var k in fields) {
        // The service's keys are data: one named like a method ("getRank",
        // "__proto__") must not replace it and break every redraw.
        if (Object.prototype.hasOwnProperty.call(fields, k) && !(k in Result.prototype)) {
            this[k] = fields[k];
        }
    }
}

Result.dash = function (v) {
    if (v === undefined || v === null || v === '') {
        return '--';
    }
    var n = Number(v);
    if (!isNaN(n) && n < 0) {
        return '--';
    }
    return String(v);
};

Result.prototype.getSeeds = function () { return Result.dash(this.s); };
Result.prototype.getPeers = function () { return Result.dash(this.p); };
Result.prototype.getSize = function () { return Result.dash(this.l); };

Result.prototype.getSource = function () {
    return this.name === undefined || this.name === null ? '' : String(this.name);
};

Result.prototype.getRank = function () {
    var r = Number(this.r);
    if (this.r === undefined || this.r === null || isNaN(r)) {
        return 0;
    }
    var rank = Math.floor(r * 5 + 0.5);
    return Math.max(0, Math.min(5, rank));
};

// Set by getCategory; declared here so that no result key can preset it.
Result.prototype.category_ = undefined;

Result.prototype.getCategory = function () {
    if (this.category_ === undefined) {
        var c = this.c === undefined || this.c === null ? '' : String(this.c).toLowerCase();
        this.category_ = Object.prototype.hasOwnProperty.call(categories, c) ? categories[c] : 'Other';
    }
    return this.category_;
};

Result.prototype.rankValue = function () {
    var r = Number(this.r);
    return isNaN(r) ? 0 : r;
};

Result.prototype.link = function () {
    return this.dl === undefined || this.dl === null ? '' : String(this.dl);
};

Result.prototype.isInDownloadList = function () {
    var dl = this.link();
    if (dl === '') {
        return false;
    }
    for (var i = 0; i < UI.downloadList.length; i++) {
        if (UI.downloadList[i] && UI.downloadList[i].url === dl) {
            return true;
        }
    }
    return false;
};

function FindTab() {
    this.rowTemplate = $('#search_row_template').remove().removeAttr('id');
    this.results_received = 0;
}

FindTab.prototype.activeFilter = function () {
    var f = $('#tab_search .filters li.active a.filter').attr('filter');
    return f === undefined ? 'All' : f;
};

FindTab.prototype.bindFilters = function () {
    var self = this;
    $('#tab_search a.filter').on('click', function (e) {
        e.preventDefault();
        self.filterResults($(this).attr('filter'));
    });
    $('#clear_results_search').on('click', function (e) {
        e.preventDefault();
        var field = $('#torrent_search');
        field.val('');
        field.focus();
        $('#tab_search .filters li').removeClass('active');
        $('#tab_search a.filter[filter="All"]').parent().addClass('active');
        $(this).hide();
    });
};

FindTab.prototype.filterResults = function (name) {
    $('#tab_search .filters li').removeClass('active');
    $('#tab_search a.filter').filter(function () { return $(this).attr('filter') === name; })
        .parent().addClass('active');
    this.updateResultsTable();
};

FindTab.prototype.isSearching = function () {
    return $('#tab_search .quick-search').hasClass('searching');
};

FindTab.prototype.getResults = function (keyword) {
    keyword = $.trim(keyword === undefined || keyword === null ? '' : String(keyword));
    if (keyword === '') {
        return;
    }
    UI.searchTimestamp = String(new Date().getTime());
    UI.searchResults = [];
    UI.callNative('Search', JSON.stringify({ keyword: keyword, timestamp: UI.searchTimestamp }));
    this.runWebSearch();
    $('#no_results').hide();
    $('#tab_search .quick-search').addClass('searching');
    $('#search_results > tbody > tr').remove();
    $('#is_searching').show();
    this.results_received = 0;
    // Until the native side says how many engines answer.
    this.expectedAnswers = 4;
};

FindTab.prototype.runWebSearch = function () {
    UI.webResultsAwaited = false;
    if (!UI.searchControl) {
        return;
    }
    try {
        UI.webResultsAwaited = true;
        UI.searchControl.execute($('#torrent_search').val() + ' torrent');
    } catch (e) {
        // Web results are extra; the torrent search goes on without them.
    }
};

FindTab.prototype.endSearching = function () {
    $('#tab_search .quick-search').removeClass('searching');
    $('#is_searching').hide();
    this.results_received = 0;
};

FindTab.prototype.addResults = function (searchResults) {
    this.results_received++;
    if (this.results_received >= (this.expectedAnswers || 4)) {
        this.endSearching();
    }
    if (!UI.isObject(searchResults)) {
        this.updateResultsTable();
        return;
    }
    var engine = {};
    for (var k in searchResults) {
        if (k !== 'results' && Object.prototype.hasOwnProperty.call(searchResults, k)) {
            engine[k] = searchResults[k];
        }
    }
    engine.source = 'meta_search';
    var list = searchResults.results instanceof Array ? searchResults.results : [];
    var added = 0;
    for (var i = 0; i < list.length; i++) {
        if (!UI.isObject(list[i])) {
            continue;
        }
        var r = new Result(list[i]);
        for (var e in engine) {
            if (Object.prototype.hasOwnProperty.call(engine, e) && !(e in Result.prototype)) {
                r[e] = engine[e];
            }
        }
        UI.searchResults.push(r);
        added++;
    }
    if (added > 0) {
        $('#is_searching').hide();
    }
    this.sortResults();
    this.updateResultsTable();
};

FindTab.prototype.sortResults = function () {
    // Highest "r" first; results of equal rank keep their arrival order.
    var indexed = $.map(UI.searchResults, function (r, i) { return { r: r, i: i }; });
    indexed.sort(function (a, b) {
        var d = b.r.rankValue() - a.r.rankValue();
        return d !== 0 ? d : a.i - b.i;
    });
    UI.searchResults = $.map(indexed, function (x) { return x.r; });
};

FindTab.prototype.markDownloaded = function (link, dl) {
    link.addClass('downloaded').attr('title', 'Torrent added').attr('scope', dl);
};

FindTab.prototype.buildRow = function (result, t) {
    var self = this;
    var row = this.rowTemplate.clone();
    var name = result.n === undefined || result.n === null ? '' : String(result.n);
    var source = result.getSource();
    row.addClass(t % 2 === 0 ? 'odd' : 'even').attr('id', 'result_' + t);
    var icon = row.find('.torrent-type img');
    if (result.favicon) {
        icon.attr('src', String(result.favicon));
    } else {
        icon.remove();
    }
    row.find('.torrent-type').attr('title', source);
    icon.attr('title', source);
    row.find('.signal').addClass('rank_' + result.getRank());
    name = UI.displayText(name);
    row.find('.torrent-name').text(name).attr('title', name);
    var size = UI.displayText(result.getSize());
    row.find('.size').text(size).attr('title', size);
    row.find('.seeds').text(result.getSeeds());
    row.find('.peers').text(result.getPeers());
    row.find('.age').text(result.d === undefined || result.d === null ? '' : String(result.d));
    row.find('.source').text(source);

    var link = row.find('.download-link');
    var dl = result.link();
    if (result.id === 'google') {
        row.addClass('google');
        link.text('Open url').attr('title', 'External link').on('click', function (e) {
            e.preventDefault();
            if (UI.isWebAddress(dl)) {
                UI.callNative('OpenFileDefault', dl);
            }
        });
        row.find('.torrent-external-details').hide();
    } else {
        row.find('.details-link').on('click', function (e) {
            e.preventDefault();
            if (UI.isWebAddress(result.cdp)) {
                UI.callNative('OpenFileDefault', result.cdp);
            }
        });
        link.attr('title', 'Download torrent').attr('aria-label', 'Download ' + name).on('click', function (e) {
            e.preventDefault();
            if (dl !== '' && !UI.isTorrentAddress(dl)) {
                ShowMessageBox({ text: UI.refusedAddressText, type: 'error' });
                return;
            }
            self.markDownloaded(link, dl);
            if (result.isInDownloadList() || dl === '') {
                return;
            }
            var category = result.getCategory();
            var number = UI.callNative('AddTorrent', JSON.stringify({ id: dl, category: category, folder: '' }));
            if (number === undefined || number === null || number === '') {
                return;
            }
            number = String(number);
            UI.updateHashKeyList.push(number);
            ShowDownload(JSON.stringify([DownloadTab.placeholderItem(number, category, dl, name)]));
            $(document.getElementById('download_torrent_' + number)).show();
            var added = row.find('.added').show();
            setTimeout(function () { added.hide(); }, 1500);
        });
        if (result.isInDownloadList()) {
            this.markDownloaded(link, dl);
        }
    }
    return row;
};

FindTab.prototype.updateResultsTable = function () {
    var body = $('#search_results > tbody');
    body.children('tr').remove();
    var caps = $.extend({}, engines);
    var filter = this.activeFilter();
    var t = 0;
    for (var i = 0; i < UI.searchResults.length; i++) {
        var result = UI.searchResults[i];
        var source = result.source;
        if (!Object.prototype.hasOwnProperty.call(caps, source) || caps[source] <= 0) {
            continue;
        }
        if (filter !== 'All' && filter !== result.getCategory()) {
            caps[source]--;
            continue;
        }
        caps[source]--;
        body.append(this.buildRow(result, t));
        t++;
    }
    $('#no_results').toggle(!this.isSearching() && t === 0);
};

function ShowResult(answer) {
    answer = UI.parseJson(answer);
    if (!UI.isObject(answer)) {
        return;
    }
    if (String(answer.timestamp) !== String(UI.searchTimestamp) || UI.searchTimestamp === '') {
        return;
    }
    if (typeof answer.engines === 'number' && answer.engines > 0) {
        // How many engine answers end this search.
        tabFind.expectedAnswers = answer.engines;
        if (tabFind.results_received >= answer.engines) {
            tabFind.endSearching();
            tabFind.updateResultsTable();
        }
        return;
    }
    if ('engines' in answer && (answer.engines === '' || answer.engines === null ||
            (answer.engines instanceof Array && answer.engines.length === 0))) {
        tabFind.results_received = 4;
        tabFind.expectedAnswers = 4;
    }
    tabFind.addResults(answer.searchResults);
}

/* ----------------------------------------------------------- web search */

FindTab.stripMarkup = function (html) {
    // Parsed in a document that is never shown, so nothing in it loads or runs.
    try {
        var doc = document.implementation.createHTMLDocument('');
        doc.body.innerHTML = String(html);
        return doc.body.textContent || '';
    } catch (e) {
        return String(html).replace(/<[^>]*>/g, '');
    }
};

/* The most web results one search takes from the provider. */
FindTab.MAX_WEB_RESULTS = 20;

/* Web results from the provider's frame: plain {title, url} texts. */
FindTab.addWebResults = function (results) {
    try {
        var added = 0;
        for (var i = 0; i < results.length; i++) {
            var w = results[i];
            if (!UI.isObject(w) || typeof w.url !== 'string' || w.url === '') {
                continue;
            }
            UI.searchResults.push(new Result({
                favicon: ORVO_CONFIG.webSearchIcon,
                n: FindTab.stripMarkup(typeof w.title === 'string' ? w.title : ''),
                name: 'Google',
                id: 'google',
                source: 'google',
                r: 0,
                dl: w.url
            }));
            added++;
        }
        if (added > 0) {
            $('#is_searching').hide();
        }
        tabFind.sortResults();
        tabFind.updateResultsTable();
    } catch (e) {
        debug('web results not shown: ' + (e && e.message ? e.message : e));
    }
};
