// The independent property-list reader and writer for tests: Debian's Python
// and its plistlib module, run in a subprocess. Both sides print values in one
// canonical text so that they can be compared:
//   b:0 b:1  i:<decimal>  r:<IEEE bits, hex>  s:<UTF-8, hex>  d:<hex>
//   t:<microseconds since the reference date>  u:<uid>  n (null)
//   [a,b,...]  {<key, UTF-8 hex>=v,...} with keys in byte order
#pragma once

#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "tests/support/Subprocess.h"

namespace testsupport {

inline constexpr const char* kPython = "/usr/bin/python3";

// Whether the interpreter and plistlib are there.
bool pythonPlistAvailable();

std::string canonical(const platform::Value& value);

// Python source defining canon(v), the same text for plistlib's values
// (a one-entry {CF$UID: n} dictionary counts as a uid), and the imports
// plistlib, struct, datetime, sys.
extern const char* const kPythonCanon;

// Python source defining unarchive(data): the root of a keyed archive (its
// bytes) whose objects are dictionaries, dates and plain values, as
// plistlib's values; uses the imports of kPythonCanon.
extern const char* const kPythonUnarchiveDictionaries;

// Runs the script (after kPythonCanon) with the arguments.
ProcessResult runPython(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace testsupport
