// Test helpers of the configuration tests: a private folder with files and the fixture paths.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/TestRoot.h"
#include "util/String.h"

inline std::string fixture_dir() { return std::string(OX_SOURCE_DIR) + "/tests/fixtures/config"; }

// A folder under the test root that is removed with its files at the end of the test.
class TempDir {
public:
    TempDir() : path_(make_test_folder("oxcfgtest.")) {}
    ~TempDir() {
        for (const std::string& name : list()) std::remove((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes name with text and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out << text;
        return file(name);
    }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

private:
    std::string path_;
};
