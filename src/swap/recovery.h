// Recovery of a swap a dead run left behind (the order of its writes:
// swap/replacement.h; the journal: swap/journal.h).
//
// The commit point: the journal rewritten with "committed": true, after every
// rename, the folders' syncs and the registry's new text are on the disk. From
// then on the new version counts as installed: a repair always completes the
// swap (the registry's new text written again, every old copy deleted,
// whatever state the deletion left it in); before it, a repair always undoes
// it (each new entry back to its staged path, each old one back to its place,
// the registry's old text). Both are idempotent and may be cut anywhere: the
// journal goes last. A journal of an earlier installer (no "committed")
// counts as committed when the registry already holds its new text (that
// installer wrote the registry before deleting anything).
//
// recover_installation(places): with the installation lock held, before the
// run reads the feed:
//   1. The journal, when there is one, is read as input from disk: a plain
//      file of ours (core/own_file.h) of at most MAX_JOURNAL_BYTES, that
//      parses, that names only paths the installer owns
//      (swap/journal_guard.h), and whose commit mark agrees with the disk
//      (a committed swap has every new entry in place). Otherwise it is
//      logged at warn ("refusing the installation journal {}: {}") and moved
//      aside to "installer-journal.json.refused" (kept for a bug report;
//      an earlier one there is replaced), and nothing it names is touched.
//   2. An accepted journal is completed or undone as above, logged at warn
//      ("found the journal of an installation that did not end ({} entries);
//      {}", then "completed/rolled back the unfinished installation"). A step
//      that fails (a rename refused, the registry that cannot be written)
//      keeps the journal and every copy it needs for the next run, and the
//      call fails: "Could not repair the unfinished installation: {}".
//   3. The sweep: in the bundle's folder (the bundle's name only; through a
//      link, as the installation goes) and in the components folder (any
//      name; never through a link), every ".<name>.staging-*" entry is
//      removed; of the ".<name>.previous-*" entries, when nothing is at
//      <name> the newest (last status change) is moved back there
//      ("moving {} back to {}"), and the others are removed; in the data
//      folder, the temporaries of the journal's and the registry's writes
//      (".installer-journal.json.tmp-*", ".componments.json.tmp-*") are
//      removed. Each removal is logged at warn. Skipped when step 2 failed.
//
// Thread: the installation run's thread, with the installation lock held.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "swap/journal.h"

namespace larkwell::swap {

inline constexpr std::string_view REFUSED_JOURNAL_SUFFIX = ".refused";

// The undo and the completion of a journal's swap, as a repair makes them
// and as a live run makes its own. Each is idempotent and decides from what
// is on disk. Errors (ErrorKind::disk): undo_swap's first step that failed
// (every step is still tried), complete_swap's registry write (an old copy
// that cannot be deleted is only logged), "<reason>: <path>"; the caller
// keeps the journal then.
Result<> undo_swap(const Journal& journal);
Result<> complete_swap(const Journal& journal);

struct RecoveryPlaces {
    std::filesystem::path journal_file;    // <data>/installer-journal.json
    std::filesystem::path registry_file;   // <data>/componments.json
    std::filesystem::path bundle;          // <user applications>/<name>.app
    std::filesystem::path components_dir;  // <data>/<appId>
};

Result<> recover_installation(const RecoveryPlaces& places);

}  // namespace larkwell::swap
