// What can be told of a managed assembly from its file's headers alone, before
// any runtime starts: a managed binding checks Oskelin.dll and its bridge this
// way, so that a file that is no assembly at all (empty, text, truncated, a
// native library) fails the set-up as a missing one does, with nothing
// started. The check is plain C++ over a reader the binding supplies, so that
// every platform's binding shares it; it allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dunvarre::managed {

// Reads exactly `size` bytes at `offset` of `file` into `buffer`; false when
// the file cannot supply them.
using ReadAt = bool (*)(void *file, std::uint64_t offset, void *buffer, std::size_t size);

// A check of a file's bytes, of `fileSize` bytes read through `readAt`:
// hasAssemblyHeaders or isSoundAssembly below, or the bridge's own
// (own_bridge.h).
using FileCheck = bool (*)(void *file, std::uint64_t fileSize, ReadAt readAt);

// Whether the file of `fileSize` bytes that `readAt` reads has the headers of
// a managed assembly: a PE image (the DOS header, the PE signature, a COFF
// header of an executable image, a PE32 or PE32+ optional header) whose
// sections all lie within the file, aligned and in order in memory, with a
// CLI header (runtime 2 or later) whose metadata lies within one section and
// starts with the metadata signature. Enough for the runtime's own class
// library, installed with it.
[[nodiscard]] bool hasAssemblyHeaders(void *file, std::uint64_t fileSize, ReadAt readAt);

// Whether that file has those headers and sound metadata and code
// (assembly_metadata.h), as the service's assembly must, which the runtime
// would otherwise trust. Its cost grows with the file: about 0.2 ms for the
// stand-in Oskelin.dll (36 KB), 40 ms for Mono's mscorlib.dll (4 MB). What
// lies beyond (the contents of signatures, what the code means) is the
// runtime's to judge.
[[nodiscard]] bool isSoundAssembly(void *file, std::uint64_t fileSize, ReadAt readAt);

} // namespace dunvarre::managed
