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

// The processes an assembly is built for, as its headers say (the COFF
// machine, PE32 or PE32+, the CLI header's flags): AnyCPU (PE32 for i386,
// IL only, no 32-bit requirement), x86 (PE32 for i386 that requires a 32-bit
// process or holds native code), x64 (PE32+ for AMD64), or another.
// `none`: not an assembly's headers at all.
enum class AssemblyPlatform { none, anyCpu, x86, x64, other };

// The platform of the file of `fileSize` bytes that `readAt` reads, when it
// has the headers of a managed assembly: a PE image (the DOS header, the PE
// signature, a COFF header of an executable image, a PE32 or PE32+ optional
// header) whose sections all lie within the file, with a CLI header (runtime
// 2 or later) whose metadata starts with the metadata signature; `none`
// otherwise. What lies beyond the headers (the metadata tables, the code) is
// the runtime's to judge.
[[nodiscard]] AssemblyPlatform assemblyPlatform(void *file, std::uint64_t fileSize, ReadAt readAt);

// Whether the file has a managed assembly's headers, whatever its platform.
[[nodiscard]] inline bool hasAssemblyHeaders(void *file, std::uint64_t fileSize, ReadAt readAt)
{
    return assemblyPlatform(file, fileSize, readAt) != AssemblyPlatform::none;
}

} // namespace dunvarre::managed
