// What can be told of a managed assembly's metadata (ECMA-335 partition II,
// 24) without running anything: that its streams lie within it and every
// reference in its tables stays within what it refers to. A runtime trusts
// these: given a string index past its heap or a row past its table, Mono
// stops the process on an assertion. assemblyPlatform's whole check
// (assembly_headers.h) checks them once it has found the metadata. Allocates
// nothing.
#pragma once

#include "assembly_headers.h"

#include <cstdint>

namespace dunvarre::managed {

// Whether the `size` bytes of metadata at `offset` of the file that `readAt`
// reads are sound: the metadata root and its stream headers within them; the
// streams #~ (the tables), #Strings, #Blob and #GUID, each once, besides at
// most #US and no stream the runtime does not know; the tables
// of ECMA-335 only, their rows within the stream; every cell's heap index
// within its heap (a blob with its length too) and every row index or coded
// index within its table; every field signature a field's.
//
// And every method with IL has a sound body (method_bodies.h), found through
// `locate`: the file offset of a relative virtual address in `sections`, and
// how many bytes of its section follow it; false when no section holds it.
using LocateRva = bool (*)(const void *sections, std::uint32_t rva, std::uint64_t &offset,
                           std::uint32_t &available);
[[nodiscard]] bool hasSoundMetadata(void *file, std::uint64_t offset, std::uint32_t size,
                                    ReadAt readAt, const void *sections, LocateRva locate);

} // namespace dunvarre::managed
