// The administrators' tools that read files rather than ask a daemon: the accounting summary and the
// account validation exit.
#pragma once

int oxsummary_main(int count, char** words);
int oxacctval_main(int count, char** words);
