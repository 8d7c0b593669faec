// SPDX-License-Identifier: MIT
// Symbols of the shared object are hidden unless marked; the functions that
// make up the library's named interface, public or internal, carry this mark.
#ifndef KAVRO_EXPORT_H
#define KAVRO_EXPORT_H
#define KAVRO_EXPORT __attribute__((visibility("default")))

// The versions of a named internal function, written once after its
// definition in the source file that defines it. The shared object exports
// it as name@@KAVRO_INTERNAL_1, a version node apart from the public
// interface (cmake/kavroclient.map); up to 1.0.0 it was exported under
// KAVRO_1, and programs linked then ask for name@KAVRO_1, so that version is
// defined too, as an alias that new links never pick. The static archive
// keeps both inside. The alias, not an assembler .set, so that the compiler
// marks it as it marks the function (a Thumb function on 32-bit ARM).
#define KAVRO_INTERNAL_VERSIONS(name)                                                                \
    extern "C" decltype(name) kavro_1_0_##name __attribute__((alias(#name), visibility("default"))); \
    __asm__(".symver " #name ", " #name "@@@KAVRO_INTERNAL_1\n\t.symver kavro_1_0_" #name ", " #name "@KAVRO_1")
#endif
