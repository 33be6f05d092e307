// The store as the truth about what was added: a torrent whose copy is in
// the store but whose entry never reached the page's list (the program ended
// between the two) is put back into the list at start, and an entry whose
// torrent file is gone finds the store's copy wherever the store was before.
#pragma once

#include <string>

// Adds an entry to the list at `listPath` (the page's "torrents.json") for
// every torrent copy in `storeFolder` (UTF-8, ends in '/') that no entry
// names by its key, points every entry whose torrent file is missing at the
// store's copy of the same file name (else of the entry's key), writes the
// list once when it changed, and deletes the resume files of torrents that
// have neither a copy nor an entry. A list that is there but is no JSON
// array is left alone, and so is everything else. Returns the number of
// entries added or corrected, or -1 when the list could not be read or written.
int RelistStoredTorrents(const std::wstring& listPath, const std::string& storeFolder);
