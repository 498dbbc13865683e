#pragma once
// The version record of our programs: a block in the ELF section
// ".vantreo_version" that GetFileVersionString and GetVersionInfoString read
// back from the file. A program embeds its record once, in one source file:
//
//   VANTREO_VERSION_RECORD("1.2.0.7",
//       VANTREO_VERSION_STRING("ProductName", "Vantreo")
//       VANTREO_VERSION_STRING("FileDescription", "Certificate deployment"));
//
// Layout: the magic text, a NUL, the product version "a.b.c.d" (each part
// 0 to 65535), a NUL, then key NUL value NUL pairs (UTF-8), ended by an empty
// key.
#define VANTREO_VERSION_MAGIC "VANTREO-VERSION"
#define VANTREO_VERSION_SECTION ".vantreo_version"

#define VANTREO_VERSION_STRING(key, value) key "\0" value "\0"

#define VANTREO_VERSION_RECORD(version, strings)                                                    \
    [[gnu::used, gnu::section(VANTREO_VERSION_SECTION)]] static const char vantreo_version_record_[] = \
        VANTREO_VERSION_MAGIC "\0" version "\0" strings
