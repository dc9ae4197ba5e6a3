// The one source of the precompiled headers' owner targets (tovaran_pch,
// tovaran_pch_fuzzed in cmake/Tovaran.cmake): a target needs a source for its
// precompiled header to be made. It compiles to an empty object.
