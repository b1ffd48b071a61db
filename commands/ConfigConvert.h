// The conversion of a Nimbex cluster configuration file for oxconfig -t: its ox-config and ox-setup stanzas
// become a configuration file, its ox-regions stanzas an administration file.
#pragma once

#include <string>

// A temporary file made by mkstemp: its descriptor (written through, never reopened by name) and its path.
struct TempConfigFile {
    int fd = -1;
    std::string path;
};

// Converts input into the two files; the count of ox-config and ox-regions stanzas written (0 when the input
// cannot be opened or holds none). The configuration file ends with ADMIN_FILE naming the administration
// file exactly when an ox-regions stanza was written. A file that cannot be written prints 2512-409.
int gen_tmp_configs(const std::string& input, TempConfigFile& config, TempConfigFile& admin);

// 1 for a label line: not a comment or blank line, and its first word is followed by ":" with no "=" before
// it ("ox-config:", "ox-regions : name"); a value holding ":" (a time, host:port) is no label.
int is_label_line(const std::string& line);

// Removes the temporary files registered with register_tmp_config (also from a signal handler).
void atexit_cleanup_tmp_config();
void register_tmp_config(const TempConfigFile& config, const TempConfigFile& admin);
