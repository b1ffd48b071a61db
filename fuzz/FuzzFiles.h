// Files for the targets whose decoders read files: a private folder, and files read and written whole.
#pragma once

#include <string>
#include <string_view>

// A folder of the program's own, made on first use and removed with what it holds when the program ends. In
// memory when /dev/shm is there: on a disk a target runs several times slower.
const std::string& fuzz_dir();
// Removes everything in fuzz_dir (files and folders in it).
void fuzz_clear_dir();
// fuzz_dir() + "/" + name.
std::string fuzz_path(std::string_view name);
// The bytes of a file; empty when it cannot be read.
std::string fuzz_read_file(const std::string& path);
// Writes a file whole; a failure stops the run.
void fuzz_write_file(const std::string& path, std::string_view bytes);
