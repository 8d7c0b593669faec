// SPDX-License-Identifier: MIT
// Symbols of the shared object are hidden unless marked; the functions that
// make up the library's named interface, public or internal, carry this mark.
#ifndef KAVRO_EXPORT_H
#define KAVRO_EXPORT_H
#define KAVRO_EXPORT __attribute__((visibility("default")))
#endif
