// The message catalogue "oxbar.cat": opening by name and lookup with the default text as fallback.
#pragma once

#include <nl_types.h>

constexpr const char* kCatalogueName = "oxbar.cat";
const nl_catd kNoCatalogue = reinterpret_cast<nl_catd>(-1);

// Opens a catalogue. A name with a '/' is opened as it is; any other name through NLSPATH when that is set,
// then from the release directory (OX_RELEASE_DIR). Handles stay open for the life of the process and are
// shared per name and NLSPATH, so that a lookup never races with a close. kNoCatalogue when none is found.
nl_catd catalogue_open(const char* name);

// The text of (set, number), or dflt when catd is kNoCatalogue or lacks the set or the number.
const char* catalogue_text(nl_catd catd, int set, int number, const char* dflt);

// The release directory compiled into the library.
const char* ox_release_dir();
