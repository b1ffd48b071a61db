// The Nimbex cluster file conversion.
#include "commands/ConfigConvert.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "commands/CommandFrame.h"
#include "log/Log.h"
#include "util/FileWrite.h"

namespace {

// Splits a cluster file into stanzas and sorts them into two temporary files. gen_tmp_configs
// reads all lines, lets is_label_line find where each stanza starts and split_label take its first
// line apart. Configuration stanzas are gathered in memory and written last, while region stanzas
// go straight to the administration file. The two paths can be registered in static buffers, which
// atexit_cleanup_tmp_config empties after removing the files.
bool blank_line(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

bool comment_line(const std::string& line) {
    const size_t b = line.find_first_not_of(" \t");
    return b != std::string::npos && line[b] == '#';
}

// Label and remainder of a label line.
void split_label(const std::string& line, std::string& label, std::string& rest) {
    // Expects a line that is_label_line accepted, so a first word and a colon exist. "ox-regions :
    // name" gives the label "ox-regions" and the rest " name", with its leading blank.
    const size_t b = line.find_first_not_of(" \t");
    size_t e = b;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ':') ++e;
    label = line.substr(b, e - b);
    const size_t colon = line.find(':', e);
    rest = colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

bool equals_nocase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Paths of the registered files, in fixed buffers so that a signal handler can remove them.
char g_config_path[4096];
char g_admin_path[4096];

void copy_path(char* dst, const std::string& src) {
    // strncpy writes no terminator when the source fills the count, hence the explicit one in the
    // last byte.
    std::strncpy(dst, src.c_str(), 4095);
    dst[4095] = '\0';
}

}  // namespace

int is_label_line(const std::string& line) {
    if (blank_line(line) || comment_line(line)) return 0;
    const size_t b = line.find_first_not_of(" \t");
    size_t e = b;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ':' && line[e] != '=') ++e;
    // A line that starts with ":" or "=" has no first word and is no label.
    if (e == b) return 0;
    const size_t next = line.find_first_not_of(" \t", e);
    // In "port = a:1" the first character after the word is "=", so the later colon does not
    // count.
    return next != std::string::npos && line[next] == ':' ? 1 : 0;
}

int gen_tmp_configs(const std::string& input, TempConfigFile& config, TempConfigFile& admin) {
    std::ifstream in(input);
    if (!in) return 0;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);

    std::string configText;
    // Setup stanzas are copied but not counted: one ox-config, one ox-setup and one ox-regions
    // stanza give 2.
    int count = 0;
    bool regionsWritten = false;
    size_t i = 0;
    while (i < lines.size() && !is_label_line(lines[i])) ++i;
    while (i < lines.size()) {
        std::string label, rest;
        split_label(lines[i], label, rest);
        size_t end = i + 1;
        while (end < lines.size() && !is_label_line(lines[end])) ++end;
        if (equals_nocase(label, "ox-config") || equals_nocase(label, "ox-setup")) {
            configText += "# Automatically generated from stanza " + label + " of file " + input + ".\n";
            // The label goes in as a comment, and text that followed it on the same line gets a
            // line of its own.
            configText += "# " + label + ":\n";
            if (!rest.empty()) configText += rest + "\n";
            for (size_t k = i + 1; k < end; ++k) configText += lines[k] + "\n";
            if (equals_nocase(label, "ox-config")) ++count;
        } else if (equals_nocase(label, "ox-regions")) {
            std::string text = "\n# Automatically generated from stanza " + label + " of file " + input + ".\n";
            text += label + ": ";
            if (!rest.empty()) text += rest;
            text += "\n";
            for (size_t k = i + 1; k < end; ++k) text += lines[k] + "\n";
            if (!write_all(admin.fd, text.data(), text.size())) {
                dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, admin.path.c_str());
                return count;
            }
            regionsWritten = true;
            ++count;
        }
        // A stanza with another label is passed over. Comments and blank lines are no labels, so
        // they go with the stanza above them.
        i = end;
    }
    // Known only after all stanzas are read, which is why the configuration text is written at the
    // end.
    if (regionsWritten) configText += "ADMIN_FILE = " + admin.path + "\n";
    if (!write_all(config.fd, configText.data(), configText.size()))
        dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, config.path.c_str());
    return count;
}

void register_tmp_config(const TempConfigFile& config, const TempConfigFile& admin) {
    copy_path(g_config_path, config.path);
    copy_path(g_admin_path, admin.path);
}

void atexit_cleanup_tmp_config() {
    for (char* p : {g_config_path, g_admin_path}) {
        // An empty buffer means nothing is registered. Emptying it after the unlink makes a second
        // call do nothing.
        if (p[0]) ::unlink(p);
        p[0] = '\0';
    }
}
