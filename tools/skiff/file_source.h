// A body source that streams a file from disk: the file is never read
// whole into memory.
#pragma once

#include <cstdint>
#include <string>

#include "skiff.h"

namespace skiff_cli {

// Opens path and returns a source over it (free it with Skiff_FreeSource,
// which closes the file), or NULL with *error set.  The length is the
// size fstat reports at opening; a file that shrinks while it is sent
// aborts the transfer, bytes it gains are not sent.
SkiffSource *openFileSource(const std::string &path, std::string *error);

// Bytes handed to the library so far (back to 0 after a rewind).
uint64_t fileSourcePosition(const SkiffSource *source);

} // namespace skiff_cli
