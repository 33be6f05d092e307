/*
 * Play tab: the audio and video files that downloads produced, as tiles
 * sorted newest first, filtered by type and by a keyword. A click opens
 * the file with the system's default program.
 */

function PlayTab() {
    this.rowTemplate = $('#play_row_template').remove().removeAttr('id');
    this.library = document.getElementById('play_library');
    // Looked up inside the filter bar only: a search from #tab_play would
    // walk every tile, once per added item.
    this.filterBar = $('#tab_play .filters');
    this.redrawPending = false;
    this.renumberPending = false;
    // Tiles past this many are not shown (nor styled, nor laid out) until the
    // library is scrolled near its end: a library of thousands shows at once.
    this.shownTiles = PlayTab.tilesPerPage;
    this.pageRule = null;
    // Each shown item's tile, and each tile's item.
    this.tiles = new WeakMap();
    this.items = new WeakMap();
}

PlayTab.tilesPerPage = 120;

/* Shows `count` tiles from the top; the rest wait, with no layout cost. */
PlayTab.prototype.showTiles = function (count) {
    this.shownTiles = count;
    if (!this.pageRule) {
        this.pageRule = document.createElement('style');
        document.head.appendChild(this.pageRule);
    }
    this.pageRule.textContent = '#play_library > li.play-content-item:nth-child(n+' + (count + 1) + ') { display: none; }';
};

PlayTab.prototype.showMoreNearTheEnd = function () {
    var holder = document.getElementById('play_holder');
    if (holder && holder.scrollTop + holder.clientHeight >= holder.scrollHeight - 400 &&
            this.library.childElementCount > this.shownTiles) {
        this.showTiles(this.shownTiles + PlayTab.tilesPerPage);
    }
};

PlayTab.created = function (item) {
    var n = parseInt(item && item.created, 10);
    return isNaN(n) ? 0 : n;
};

PlayTab.text = function (v) {
    return v === undefined || v === null ? '' : String(v);
};

/* Both asked once per added item: read from the elements themselves. */
PlayTab.prototype.activeFilter = function () {
    var link = this.filterBar.length ? this.filterBar[0].querySelector('li.active a.filter') : null;
    var f = link ? link.getAttribute('filter') : null;
    return f === null ? 'All' : f;
};

PlayTab.prototype.keywordMatcher = function () {
    var field = document.getElementById('play_search');
    var keyword = field ? field.value : '';
    if (!keyword) {
        return function () { return true; };
    }
    keyword = keyword.toLowerCase();
    // Plain text: a keyword is what the user typed, never an expression
    // (one like "(l+)+x" could take the page down).
    return function (name) {
        return name.toLowerCase().indexOf(keyword) >= 0;
    };
};

PlayTab.prototype.isShown = function (item, filter, matcher) {
    if (filter !== 'All' && PlayTab.text(item.type).toLowerCase() !== filter.toLowerCase()) {
        return false;
    }
    return matcher(PlayTab.text(item.name));
};

/* Where a new item goes in the sorted list: after every item at least as
 * new, so items of the same time keep their order of arrival. */
PlayTab.prototype.insertionPoint = function (item) {
    var created = PlayTab.created(item);
    var low = 0;
    var high = UI.playList.length;
    while (low < high) {
        var mid = (low + high) >> 1;
        if (PlayTab.created(UI.playList[mid]) >= created) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
};

PlayTab.prototype.getItemPosition = function (file) {
    for (var i = 0; i < UI.playList.length; i++) {
        if (UI.playList[i].file === file) {
            return i;
        }
    }
    return -1;
};

/* Built with the DOM itself: a library of thousands arrives one item a
 * call at start, and jQuery's clone, find and per-tile handlers were most
 * of each call's time. A click is handled once for the whole library; the
 * template's pictures load lazily, so a tile out of view loads none. */
PlayTab.prototype.buildTile = function (item) {
    var type = PlayTab.text(item.type).toLowerCase() === 'video' ? 'video' : 'audio';
    var width = Number(item.thumbnailWidth) || 0;
    var height = Number(item.thumbnailHeight) || 0;
    var placeholder = !item.thumbnail || width === 0 || height === 0;
    var tile = this.tileTemplate(placeholder ? type : '').cloneNode(true);
    var part = function (selector) { return tile.querySelector(selector); };
    var name = UI.displayText(item.name);
    this.tiles.set(item, tile);
    this.items.set(tile, item);
    part('.open-file').setAttribute('title', name);
    part('.title').textContent = name;

    if (!placeholder) {
        var thumb = part('img.thumbnail');
        thumb.setAttribute('src', String(item.thumbnail));
        if (width < height) {
            part('.img-holder').className = 'img-holder-height';
        }
    }
    var length = PlayTab.text(item.length);
    part('.duration').textContent = 'duration: ' + (length === '' ? '?' : length);
    // The native side sends 0 for a file it could not open: unknown, not empty.
    var size = PlayTab.text(item.size);
    var sizeText = 'size: ' + (size === '' || Number(size) === 0 ? '?' : bytesToSize(item.size));
    var extension = PlayTab.text(item.extension);
    if (extension !== '') {
        sizeText += ' (.' + extension + ')';
    }
    part('.size').textContent = sizeText;
    return tile;
};

/* The tile to copy: with the placeholder picture of `type` ("audio",
 * "video") already set, or with none for a tile that gets its own. Setting
 * a picture's source on each copy took about half of a tile's time. */
PlayTab.prototype.tileTemplate = function (type) {
    if (!this.templates) {
        this.templates = {};
    }
    if (!this.templates[type]) {
        var template = this.rowTemplate[0].cloneNode(true);
        if (type) {
            template.querySelector('img.thumbnail').setAttribute('src', 'img/no-thumb-' + type + '.png');
        }
        this.templates[type] = template;
    }
    return this.templates[type];
};

/* Tile ids are list positions; an insert moves the later ones, so the
 * ids are set once after a run of inserts rather than after each. */
PlayTab.prototype.numberTiles = function () {
    var positions = new Map();
    for (var i = 0; i < UI.playList.length; i++) {
        if (!positions.has(UI.playList[i])) {
            positions.set(UI.playList[i], i);
        }
    }
    for (var tile = this.library.firstElementChild; tile; tile = tile.nextElementSibling) {
        var position = positions.get(this.items.get(tile));
        tile.id = 'play_' + (position === undefined ? -1 : position);
    }
};

/* Runs the method `name` 1 ms later (a zero-length timer), once however
 * often it is asked for in one script run; `flag` says one is waiting. */
PlayTab.prototype.soon = function (flag, name) {
    var self = this;
    if (this[flag]) {
        return;
    }
    this[flag] = true;
    setTimeout(function () {
        self[flag] = false;
        self[name]();
    }, 1);
};

PlayTab.prototype.numberTilesSoon = function () {
    this.soon('renumberPending', 'numberTiles');
};

PlayTab.prototype.updatePlayTab = function () {
    this.soon('redrawPending', 'redraw');
};

PlayTab.prototype.redraw = function () {
    $(this.library).empty();
    this.tiles = new WeakMap();
    this.items = new WeakMap();
    var filter = this.activeFilter();
    var matcher = this.keywordMatcher();
    var tiles = document.createDocumentFragment();
    var shown = 0;
    for (var i = 0; i < UI.playList.length; i++) {
        if (this.isShown(UI.playList[i], filter, matcher)) {
            var tile = this.buildTile(UI.playList[i]);
            tile.id = 'play_' + i;
            tiles.appendChild(tile);
            shown++;
        }
    }
    this.library.appendChild(tiles);
    // An empty library and a filter that leaves nothing are told apart.
    $('#no_playlist').text(UI.playList.length === 0 ? PlayTab.noFilesText : PlayTab.noMatchText).toggle(shown === 0);
};

PlayTab.noFilesText = 'No compatible media files found.';
PlayTab.noMatchText = 'No media files match the filter.';
// A pause in typing this long redraws the library with the keyword so far.
PlayTab.typingPauseMs = 150;

/* Puts the tile of a new item where a redraw would put it: before the tile
 * of the next item in the list that has one. */
PlayTab.prototype.insertPlaylistItem = function (item, position) {
    var tile = this.buildTile(item);
    if (position === undefined) {
        position = $.inArray(item, UI.playList);
    }
    var before = null;
    for (var i = position + 1; i < UI.playList.length && !before; i++) {
        before = this.tiles.get(UI.playList[i]) || null;
    }
    if (before && before.parentNode === this.library) {
        this.library.insertBefore(tile, before);
    } else {
        this.library.appendChild(tile);
    }
    this.numberTilesSoon();
};

PlayTab.prototype.playItemAdded = function (arg) {
    var item = UI.parseJson(arg);
    if (!UI.isObject(item)) {
        return;
    }
    var position = this.insertionPoint(item);
    UI.playList.splice(position, 0, item);
    if (this.isShown(item, this.activeFilter(), this.keywordMatcher())) {
        this.insertPlaylistItem(item, position);
        // Hidden without asking for its style, which would lay out the
        // page once per added item.
        var note = document.getElementById('no_playlist');
        if (note && note.style.display !== 'none') {
            note.style.display = 'none';
        }
    }
};

PlayTab.prototype.playItemUpdateThumbnail = function (arg) {
    var update = UI.parseJson(arg);
    if (!UI.isObject(update)) {
        return;
    }
    var i = this.getItemPosition(update.file);
    if (i < 0) {
        return;
    }
    var item = UI.playList[i];
    $.each(['length', 'thumbnail', 'size', 'thumbnailWidth', 'thumbnailHeight'], function (j, k) {
        if (Object.prototype.hasOwnProperty.call(update, k)) {
            item[k] = update[k];
        }
    });
    this.updatePlayTab();
};

PlayTab.prototype.playItemDeleted = function (file) {
    if (typeof file !== 'string' || this.getItemPosition(file) < 0) {
        return;
    }
    // The file is gone, so every tile of it goes.
    UI.playList = $.grep(UI.playList, function (item) { return item.file !== file; });
    this.updatePlayTab();
};

PlayTab.prototype.bind = function () {
    var self = this;
    this.showTiles(PlayTab.tilesPerPage);
    $('#play_holder').on('scroll', function () {
        self.showMoreNearTheEnd();
    });
    var field = $('#play_search');
    var clear = $('#clear_playlist_filter');
    $(this.library).on('click', 'li.play-content-item', function (e) {
        e.preventDefault();
        var item = self.items.get(this);
        if (item) {
            UI.callNative('OpenFileDefault', PlayTab.text(item.file));
        }
    });
    $('#tab_play a.filter').on('click', function (e) {
        e.preventDefault();
        self.filterResults($(this).attr('filter'));
    });
    UI.bindPlaceholder(field);
    field.on('keydown', function (e) {
        if (e.which === 13) {
            e.preventDefault();
            self.updatePlayTab();
        }
    });
    // The filter follows the typing, once per pause rather than per key.
    var typing = null;
    field.on('input', function () {
        clearTimeout(typing);
        typing = setTimeout(function () { self.updatePlayTab(); }, PlayTab.typingPauseMs);
    });
    field.on('keyup input', function () {
        clear.toggle(field.val() !== '');
    });
    clear.on('click', function (e) {
        e.preventDefault();
        field.val('');
        field.focus();
        $('#tab_play .filters li').removeClass('active');
        $('#tab_play a.filter[filter="All"]').parent().addClass('active');
        clear.hide();
        self.updatePlayTab();
    });
};

PlayTab.prototype.filterResults = function (name) {
    $('#tab_play .filters li').removeClass('active');
    $('#tab_play a.filter').filter(function () { return $(this).attr('filter') === name; })
        .parent().addClass('active');
    this.updatePlayTab();
};

function PlayItemAdded(arg) {
    tabPlay.playItemAdded(arg);
}

function PlayItemDeleted(file) {
    tabPlay.playItemDeleted(file);
}

function PlayItemUpdateThumbnail(arg) {
    tabPlay.playItemUpdateThumbnail(arg);
}
