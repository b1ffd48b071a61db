// Catalogue calls written in every shape the gatherer must read; built into the tests and gathered into
// sample.cat at build time.
#pragma once

#include <vector>

#include "util/String.h"

struct SampleText {
    int set;
    int number;
    const char* text;
};

// Raw catalogue texts, each gathered from its OX_CATMSG.
std::vector<SampleText> sample_texts();
// The (set, number) pairs of the formatted calls below.
std::vector<SampleText> sample_formatted_pairs();
// The formatted calls, in the order of sample_formatted_pairs.
std::vector<string> sample_formatted();
// Calls the gatherer must skip (sets 5).
void sample_not_gathered(const char* text);
// The two texts of set 14 number 184, which stay out of the catalogue.
const char* sample_shared_pair(bool first);
