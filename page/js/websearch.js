/*
 * The web-search provider's widget. This runs in a sandboxed frame of its
 * own, with no window.external and no access to the page: the provider's
 * script is outside code. The page gets the results only as data (title and
 * address texts) through postMessage.
 */
(function () {
    'use strict';
    var control;

    function post(message) {
        window.parent.postMessage(message, '*');
    }

    function complete(searchControl, searcher) {
        try {
            if (searcher && typeof searcher.gotoPage === 'function' && searcher.cursor &&
                    searcher.cursor.currentPageIndex !== 0) {
                searcher.gotoPage(0);
            }
            var results = searcher && searcher.results instanceof Array ? searcher.results : [];
            var found = [];
            for (var i = 0; i < results.length; i++) {
                var w = results[i];
                var address = w && typeof w === 'object' ? (w.unescapedUrl || w.url) : undefined;
                if (address) {
                    found.push({ title: w.title === undefined || w.title === null ? '' : String(w.title),
                        url: String(address) });
                }
            }
            post({ type: 'results', results: found });
            searchControl.clearAllResults();
            searchControl.cancelSearch();
        } catch (e) {
            // No web results this time.
        }
    }

    function start(engineId) {
        try {
            var c = new google.search.CustomSearchControl(engineId);
            c.addSearcher(new google.search.WebSearch());
            c.setSearchCompleteCallback(this, complete);
            c.setResultSetSize(google.search.Search.FILTERED_CSE_RESULTSET);
            var options = new google.search.DrawOptions();
            options.enableSearchResultsOnly();
            c.draw(document.getElementById('web_search_control'), options);
            control = c;
            post({ type: 'ready' });
        } catch (e) {
            control = undefined;
        }
    }

    function load(loader, engineId) {
        var script = document.createElement('script');
        script.type = 'text/javascript';
        script.async = true;
        script.src = loader;
        script.onload = function () {
            try {
                if (typeof google !== 'undefined' && google && typeof google.load === 'function') {
                    google.load('search', '1', { callback: function () { start(engineId); } });
                }
            } catch (e) {
                control = undefined;
            }
        };
        document.getElementsByTagName('head')[0].appendChild(script);
    }

    var loading = false;
    window.addEventListener('message', function (e) {
        var m = e.data;
        if (e.source !== window.parent || !m || typeof m !== 'object') {
            return;
        }
        if (m.type === 'load' && !loading && typeof m.loader === 'string' && typeof m.engineId === 'string') {
            loading = true;
            load(m.loader, m.engineId);
        } else if (m.type === 'search' && control && typeof m.query === 'string') {
            try {
                control.execute(m.query);
            } catch (x) {
                // Web results are extra.
            }
        }
    });
})();
