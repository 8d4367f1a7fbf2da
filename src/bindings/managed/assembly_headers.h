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

// The processes an assembly is built for, as its headers say (the COFF
// machine, PE32 or PE32+, the CLI header's flags): AnyCPU (PE32 for i386,
// IL only, no 32-bit requirement), x86 (PE32 for i386 that requires a 32-bit
// process or holds native code), x64 (PE32+ for AMD64), or another.
// `none`: not an assembly at all, or not a sound one.
enum class AssemblyPlatform { none, anyCpu, x86, x64, other };

// How much of an assembly assemblyPlatform checks. `headers`: a PE image (the
// DOS header, the PE signature, a COFF header of an executable image, a PE32
// or PE32+ optional header) whose sections all lie within the file, aligned
// and in order in memory, with a CLI header (runtime 2 or later) whose
// metadata lies within one section and starts with the metadata signature;
// enough for the runtime's own class library, installed with it. `whole`:
// those headers and sound metadata and code (assembly_metadata.h), as the
// service's assembly must have, which the runtime would otherwise trust. The
// whole check's cost grows with the file: about 0.2 ms for the stand-in
// Oskelin.dll (36 KB), 40 ms for Mono's mscorlib.dll (4 MB). What lies beyond
// (the contents of signatures, what the code means) is the runtime's to judge.
enum class AssemblyCheck { headers, whole };

// The platform of the file of `fileSize` bytes that `readAt` reads, when it
// passes `check`; `none` otherwise.
[[nodiscard]] AssemblyPlatform assemblyPlatform(void *file, std::uint64_t fileSize, ReadAt readAt,
                                                AssemblyCheck check = AssemblyCheck::headers);

// Whether the file has a managed assembly's headers, whatever its platform.
[[nodiscard]] inline bool hasAssemblyHeaders(void *file, std::uint64_t fileSize, ReadAt readAt)
{
    return assemblyPlatform(file, fileSize, readAt) != AssemblyPlatform::none;
}

// Whether the file is a sound assembly, whatever its platform.
[[nodiscard]] inline bool isSoundAssembly(void *file, std::uint64_t fileSize, ReadAt readAt)
{
    return assemblyPlatform(file, fileSize, readAt, AssemblyCheck::whole) != AssemblyPlatform::none;
}

} // namespace dunvarre::managed
