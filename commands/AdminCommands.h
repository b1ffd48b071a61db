// The administrators' tools that read files or the configuration database rather than ask a daemon: the
// accounting summary, the account validation exit and the configuration database command.
#pragma once

#include <string>
#include <vector>

int oxsummary_main(int count, char** words);
int oxacctval_main(int count, char** words);
int oxconfig_main(int count, char** words);
// The -c words of oxconfig as keyword=value items; false when they do not split.
bool strings_convert(const std::vector<std::string>& words, std::vector<std::string>* items);
