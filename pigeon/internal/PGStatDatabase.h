// The statistics database file, as the store and the online configuration's
// holder each open a connection to it, for their own code.
#pragma once

#include <functional>
#include <mutex>

struct sqlite3;

namespace pigeon {

// The store lock, "__PGSTAT_LOCK__": one process-wide recursive lock held
// around every statement on a connection to the file, the store's prepared
// statements, and the opening, moving and removal of the file.
std::recursive_mutex& pgstatStoreLock();

// Opens a new connection to the hidden database file in Documents, under the
// store lock. A file of the old name is moved to the hidden name first, with
// the journal files beside it; when the hidden file exists too,
// `deleteCurrent` runs before the move (it removes the hidden file), so the
// old file wins. nullptr when the file cannot be opened ("open sqlite db
// failed." when debugging).
sqlite3* pgstatOpenDatabase(const std::function<void()>& deleteCurrent);

}  // namespace pigeon
