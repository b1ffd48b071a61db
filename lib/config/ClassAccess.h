// Who may use a class: its stanza's include_users / exclude_users and include_groups / exclude_groups.
#pragma once

#include "util/String.h"

class OxConfig;

// Whether user (a user name) may use the class: the class's stanza (else the "default" class stanza) does
// not exclude it, and its include_users, when not empty, names it. Submission and the class change of a
// waiting step ask the same question.
bool parse_user_in_class(const string& user, const string& className, const OxConfig& config);
// The same for a group name (a step's group) and include_groups / exclude_groups.
bool parse_group_in_class(const string& group, const string& className, const OxConfig& config);
